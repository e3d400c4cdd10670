import { afterEach, describe, expect, it, vi } from "vitest";
import { liveFlowTests, runningSession } from "../../lib/live/liveHarness.js";
import { byText, click, mount, queryByText, unmountAll, until } from "../../testing/render.jsx";
import { SummaryView } from "./SummaryView.jsx";

liveFlowTests({ fakeClock: true });
afterEach(unmountAll);

// A session whose conversation kept on this computer was refused at every
// save, ended; its summary on the page.
async function endedRefusing(refusal, more = {}) {
  localStorage.setItem("brisvander-keep-conversations:ws1", "on");
  const h = await runningSession({ keepForNotes: false }, {
    script: {
      kept_put: () => {
        throw refusal;
      },
      ...more,
    },
  });
  await h.live.typed("What is a lock?");
  await vi.advanceTimersByTimeAsync(3000);
  const ending = h.live.end("user");
  await vi.advanceTimersByTimeAsync(0);
  await ending;
  vi.useRealTimers();
  const { el } = await mount(<SummaryView summary={h.state().summary} live={h.live} />);
  return { el, h };
}

describe("a summary whose conversation couldn't be kept", () => {
  it("for the keyring's missing key offers to remove what can't be opened, and says once it is done", async () => {
    const why = "This computer's keyring no longer holds the key your kept conversations were sealed with. Restore the keyring, or remove what can't be opened.";
    const counts = { notes: 0, conversations: 2, screenshots: 0, records: 0 };
    const { el, h } = await endedRefusing(`key_changed: ${why}`, { sealed_elsewhere: counts, sealed_elsewhere_remove: counts });
    expect(el.textContent).toContain(`This conversation couldn't be kept on this computer. ${why}`);
    await click(byText(el, "button", "Remove what can't be opened"));
    const dialog = () => document.querySelector('[role="alertdialog"]');
    await until(() => expect(dialog()).not.toBeNull());
    expect([...dialog().querySelectorAll("li")].map((li) => li.textContent)).toEqual(["2 kept conversations"]);
    await click(byText(dialog(), "button", "Remove"));
    expect(h.bridge.called("sealed_elsewhere_remove")).toEqual([{ workspaceId: "ws1" }]);
    await until(() => expect(el.querySelector('[role="status"].remove-cant-be-opened')).not.toBeNull());
    expect(queryByText(el, "button", "Remove what can't be opened")).toBeNull();
  });

  it("for a full disk offers no removal", async () => {
    const { el } = await endedRefusing("disk_full: No space left on device");
    expect(el.textContent).toContain("This conversation couldn't be kept on this computer.");
    expect(queryByText(el, "button", "Remove what can't be opened")).toBeNull();
  });
});

describe("a private session's questions in its summary", () => {
  it("name the file each answer came from, as its card did, and keep that line in the record", async () => {
    const beaver = { text: "The beaver kickoff is held in Cairo.", passage: "The beaver kickoff is held in Cairo.", relativePath: "beaver.txt", contextHeader: "", page: null };
    const h = await runningSession({ answerSource: "private" }, { script: { local_best_passage: beaver } });
    await h.live.typed("Where is the beaver kickoff held?");
    h.bridge.answer("local_best_passage", { ...beaver, closestOnly: true });
    await h.live.typed("Who won the football match yesterday?");
    const ending = h.live.end("user");
    await vi.advanceTimersByTimeAsync(0);
    await ending;
    vi.useRealTimers();
    const { el } = await mount(<SummaryView summary={h.state().summary} live={h.live} />);
    const shown = [...el.querySelectorAll(".live-summary-questions li")].map((li) => [...li.querySelectorAll("p")].map((p) => p.textContent));
    expect(shown).toEqual([
      ["Where is the beaver kickoff held?", "The beaver kickoff is held in Cairo.", "From beaver.txt"],
      ["Who won the football match yesterday?", "No answer"],
    ]);
    const [{ session }] = h.bridge.called("private_session_save");
    expect(session.items.map((i) => i.source ?? null)).toEqual(["From \u2068beaver.txt\u2069", null]);
  });
});
