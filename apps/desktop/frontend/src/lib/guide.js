// The first-run guide: its steps and the rule of when it opens by itself.
export const GUIDE_SEEN_PREFIX = "brisvander.guide.seen.";
export const GUIDE_OPEN_EVENT = "brisvander:guide-open";

// No phone can sign in to this version, so the guide promises no second
// screen. connected: this computer is connected already, so that step says
// it is done instead of asking for it. A step with `done` has nothing to do.
export function guideSteps(desktop, { connected = false } = {}) {
  const steps = [
    {
      title: "What Brisvander does",
      text: "During a call, an interview or a meeting, Brisvander listens for questions and shows short answers from your own material.",
      link: null,
    },
    {
      title: "Add your notes or code",
      text: "Keep a folder of notes, documents or code. Answers come from what you keep, and it stays on this computer.",
      link: { to: "/knowledge", label: "Go to Knowledge" },
    },
    {
      title: "Try a practice session",
      text: "Practise with questions made from your material, and see what your answers covered.",
      link: { to: "/practice", label: "Go to Practice" },
    },
    desktop && connected
      ? {
          title: "Connect this computer",
          text: "This computer is connected to your account: live sessions can run here.",
          link: null,
          done: true,
        }
      : desktop
      ? {
          title: "Connect this computer",
          text: "Connect this computer to your account so live sessions can run here.",
          link: { to: "/home", label: "Go to Home" },
        }
      : {
          title: "Get the desktop app",
          text: "Live sessions run in the Brisvander desktop app, which listens to your calls on your own computer.",
          link: { to: "/home", label: "Go to Home" },
        },
    {
      title: "Start a live session",
      text: "When you're ready, start a live session before your next call.",
      link: { to: "/live", label: "Go to Live" },
    },
  ];
  return steps;
}

export function guideSeen(workspaceId, storage = localStorage) {
  try {
    return storage.getItem(GUIDE_SEEN_PREFIX + (workspaceId ?? "")) === "1";
  } catch {
    return false;
  }
}

export function markGuideSeen(workspaceId, storage = localStorage) {
  try {
    storage.setItem(GUIDE_SEEN_PREFIX + (workspaceId ?? ""), "1");
  } catch {
    // Storage refused: the guide may show again next time, nothing else.
  }
}

// The shell opens the guide where a new user lands once the set-up checklist
// has loaded with at most one item done, unless it was seen for this
// workspace.
export function guideOpensByItself({ checklistLoaded, doneCount, seen }) {
  return checklistLoaded && doneCount <= 1 && !seen;
}

export function openGuide() {
  window.dispatchEvent(new Event(GUIDE_OPEN_EVENT));
}
