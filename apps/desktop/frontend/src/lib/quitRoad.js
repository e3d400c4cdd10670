// Quitting while a live session runs. Every way out of the program asks the
// main window's page first ("desktop-quit-request"), and the page ends the
// session as End session does (a session still in its start's checks is
// cancelled, one in its steps is let start first), carries out what its
// summary still owes (the ticked delete after an objection; a private
// session is kept in History) and says each step back through desktop_quit,
// which bounds how long the program waits. Where the way out asks (Ctrl+Q,
// the account menu's Quit, the window's close that quits), a running session
// ends only once the user says so, and while a private session's save is
// still owed the user is asked whether to quit all the same (also where it
// became owed while the quit went on: the session's end failed to save it,
// after its question was put or reworded). While the user
// is asked of a running session, the program says whether it still runs
// ("desktop-quit-question"): one that ends meanwhile (from the tray, the
// phone, for inactivity) leaves a plain quit to answer.
import { invoke } from "./bridge.js";
import { listenWhileMounted } from "./bindings/signedIn.js";

export const QUIT_REQUEST_EVENT = "desktop-quit-request";
export const QUIT_QUESTION_EVENT = "desktop-quit-question";

// The live controller of the program's life, once the live page made it.
let live = null;
export function endsOnQuit(controller) {
  live = controller;
}

// The question a quit asks first while a private session's save is owed
// (`owed`: why it failed, and whether its record keeps it for the next start).
// A sign-out asks the same of the same owed save.
export const QUIT_UNSAVED_TITLE = "This session isn't saved yet. Quit anyway?";
export const SIGN_OUT_UNSAVED_TITLE = "This session isn't saved yet. Sign out anyway?";
export function quitUnsavedText(owed, way = "quit") {
  const why = owed && typeof owed.why === "string" ? owed.why : "this computer couldn't save it";
  return owed && owed.kept
    ? `It couldn't be saved in History: ${why}. Brisvander tries again while it runs. If you ${way} now, the next start puts it in History as far as it was kept, once it can be saved.`
    : `It couldn't be saved in History: ${why}, and nothing of it is kept on this computer. If you ${way} now, it's lost.`;
}

// The question a quit asks first while a delete the user asked for could
// not be done (`owed.why`: what the page said of it).
export const QUIT_UNDELETED_TITLE = "This session isn't deleted yet. Quit anyway?";
export function quitUndeletedText(owed) {
  const why = owed && typeof owed.why === "string" ? owed.why : "Couldn't delete this session.";
  return `${why} If you quit now, it stays: delete it in History after the next start.`;
}

// How the signed-in window asks before a sign-out over an owed save:
// confirm(owed, until) resolves to true (sign out all the same) or false
// (stay); over a save still under way ({saving: true, kept}) it closes by
// itself once `until` settles, resolving to "saved".
let signOutConfirm = null;
export function asksBeforeSignOut(confirm) {
  signOutConfirm = confirm;
  return () => {
    if (signOutConfirm === confirm) signOutConfirm = null;
  };
}

// The user's answer to a sign-out over `owed` (true, false, or "saved"
// once the save it waited for answered), or null with no window to ask.
export function confirmSignOut(owed, until = null) {
  return signOutConfirm ? Promise.resolve(signOutConfirm(owed, until)).then((yes) => (yes === "saved" ? yes : yes === true)) : Promise.resolve(null);
}

const say = (step) => invoke("desktop_quit", { step }).catch(() => null);
// The answer of a question a way out that does not ask took away: the quit
// goes on as far as the program waits for it.
const TOLD = "told";

// The save still owed, as the live controller says it ({why, kept}), or null.
export function liveOwedSave() {
  return live && typeof live.owedSave === "function" ? live.owedSave() : null;
}

// The delete still owed, as the live controller says it ({why}), or null.
export function liveOwedDelete() {
  return live && typeof live.owedDelete === "function" ? live.owedDelete() : null;
}

// What a quit that asks asks first: "session" while a session runs,
// "unsaved" while a private session's save is owed, "undeleted" while a
// delete asked for could not be done, or null.
// The first owed question not in `asked`.
function owedNow(asked = new Set()) {
  const owed = [
    ["unsaved", liveOwedSave],
    ["undeleted", liveOwedDelete],
  ].find(([question, read]) => !asked.has(question) && read());
  return owed ? owed[0] : null;
}
// The save still under way ({kept, done}), or null.
export function liveSaving() {
  return live && typeof live.savingNow === "function" ? live.savingNow() : null;
}

function questionNow() {
  if (!live) return null;
  if (live.getState().active) return "session";
  if (liveSaving()) return "saving";
  return owedNow();
}

// How long a save may take before a quit that asks says it waits for it:
// one that answers at once is no question.
export const SAVE_WORD_AFTER_MS = 1000;

// Resolves to whether `done` settled within `ms`.
function settledWithin(done, ms) {
  return new Promise((resolve) => {
    const t = setTimeout(() => resolve(false), ms);
    done.then(() => {
      clearTimeout(t);
      resolve(true);
    });
  });
}

// The save the quit's own end left under way, once the end's other steps
// are done: {kept, done}, or null once the end finished without one.
function saveLeftBy(ended) {
  return new Promise((resolve) => {
    let stop = () => {};
    const check = () => {
      const saving = live && !live.getState().active ? liveSaving() : null;
      if (!saving) return;
      stop();
      resolve(saving);
    };
    // Looked at once the change's step is through: the summary shows, then its save begins.
    const look = () => queueMicrotask(check);
    if (live && typeof live.subscribe === "function") stop = live.subscribe(look);
    ended.then(() => {
      stop();
      resolve(null);
    });
    look();
  });
}

// The question a quit that asks puts while a private session's save waits
// on the data folder's drive: it goes on by itself once the save answers.
export const QUIT_SAVING_TITLE = "Saving this session...";
export function quitSavingText(saving, way = "quit") {
  const [goes, go] = way === "sign out" ? ["signs out", "sign out"] : ["quits", "quit"];
  return saving && saving.kept
    ? `Brisvander is saving this session in History and waits for the drive of its data folder to answer. It ${goes} as soon as the session is saved. If you ${go} now, the next start puts it in History as far as it was kept.`
    : `Brisvander is saving this session in History and waits for the drive of its data folder to answer. It ${goes} as soon as the session is saved. If you ${go} now, it's lost.`;
}

// Answers the program's quit requests while the page holds it.
// confirm(done, question) shows the question (questionNow's) and calls
// done(true) to go on and quit, done(false) to stay; it returns { close,
// reword }: close takes the question away, reword(session) puts the
// session's question as the session's (true) or as a plain quit (false).
// Gives the stop.
export function listenForQuit(confirm) {
  // While the user is asked: takes the question away and answers it.
  let asking = null;
  let reword = null;
  // Puts one question and gives the user's answer (TOLD: a way out that
  // does not ask came meanwhile); `until`, once settled,
  // answers it as "saved" (what it waited for came) while it is still open.
  const put = async (question, until = null) => {
    const answer = new Promise((resolve) => {
      const shown = confirm(resolve, question);
      // Only the session's question follows the session.
      reword = question === "session" ? shown.reword : null;
      const ask = (yes) => {
        shown.close();
        resolve(yes);
      };
      asking = ask;
      if (until)
        until.then(() => {
          if (asking === ask) ask("saved");
        });
    });
    await say("asking");
    const yes = await answer;
    asking = null;
    reword = null;
    return yes;
  };
  const onRequest = async (payload) => {
    const ask = !!payload && payload.ask === true;
    if (asking) {
      // A way out that does not ask (the tray, a log-out) goes on without the answer.
      if (!ask) asking(TOLD);
      return;
    }
    // Whether the user may still be asked: a way out that does not ask,
    // coming meanwhile, asks nothing more.
    let asks = ask;
    const putAsking = async (q, until) => {
      const yes = await put(q, until);
      if (yes === TOLD) asks = false;
      return yes;
    };
    let question = ask ? questionNow() : null;
    // A save that answers within a moment is asked of as what it came to.
    if (question === "saving" && (await settledWithin(liveSaving().done, SAVE_WORD_AFTER_MS))) question = questionNow();
    if (question === "saving") {
      const saving = liveSaving();
      const yes = await putAsking(question, saving ? saving.done : null);
      if (!yes) return say("kept");
      // Quit anyway: the program goes without waiting for the drive.
      if (yes === true) return say("ended");
      await say("ending");
    } else if (question) {
      if (!(await putAsking(question))) return say("kept");
      await say("ending");
    }
    // Whatever the end meets, the program quits; where the user was asked,
    // a save the end leaves waiting on the drive is said while it waits.
    if (live) {
      const ended = live.endForQuit().catch(() => {});
      const saving = question === "session" && asks ? await saveLeftBy(ended) : null;
      const until = saving ? Promise.race([saving.done, ended]) : null;
      if (until && !(await settledWithin(until, SAVE_WORD_AFTER_MS))) {
        const yes = await putAsking("saving", until);
        if (!yes) return say("kept");
        if (yes === true) return say("ended");
        await say("ending");
      }
      await ended;
    }
    // What became owed meanwhile (the session's end, or one already under
    // way, couldn't save it; the summary's ticked delete, carried out for the
    // quit, couldn't be done) is asked of before the program goes, unless
    // the user already chose to quit over it.
    const asked = new Set([question]);
    for (let owed = asks ? owedNow(asked) : null; owed; owed = asks ? owedNow(asked) : null) {
      asked.add(owed);
      if (!(await putAsking(owed))) return say("kept");
    }
    await say("ended");
  };
  const stop = listenWhileMounted(QUIT_REQUEST_EVENT, (payload) => {
    onRequest(payload).catch(() => {});
  });
  // Only a question still open is reworded: one answered meanwhile is over.
  const stopQuestion = listenWhileMounted(QUIT_QUESTION_EVENT, (payload) => {
    if (reword && payload && typeof payload.session === "boolean") reword(payload.session);
  });
  // A page that goes (a sign-in that ran out) with the question open keeps
  // the session, so the program stops holding its window above the others.
  return () => {
    stop();
    stopQuestion();
    if (asking) asking(false);
  };
}
