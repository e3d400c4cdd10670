// Quitting while a live session runs. Every way out of the program asks the
// main window's page first ("desktop-quit-request"), and the page ends the
// session as End session does (a session still in its start's checks is
// cancelled, one in its steps is let start first), carries out what its
// summary still owes (the ticked delete after an objection; a private
// session is kept in History) and says each step back through desktop_quit,
// which bounds how long the program waits. Where the way out asks (Ctrl+Q,
// the account menu's Quit), a running session ends only once the user says so.
// While the user is asked, the program says whether the session still runs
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

const say = (step) => invoke("desktop_quit", { step }).catch(() => null);

// Answers the program's quit requests while the page holds it. confirm(done)
// shows the question and calls done(true) to end the session and quit,
// done(false) to keep it; it returns { close, reword }: close takes the
// question away, reword(session) puts it as the session's (true) or as a
// plain quit (false). Gives the stop.
export function listenForQuit(confirm) {
  // While the user is asked: takes the question away and answers it.
  let asking = null;
  let reword = null;
  const onRequest = async (payload) => {
    const ask = !!payload && payload.ask === true;
    if (asking) {
      // A way out that does not ask (the tray, a log-out) goes on without the answer.
      if (!ask) asking(true);
      return;
    }
    if (ask && live && live.getState().active) {
      const answer = new Promise((resolve) => {
        const question = confirm(resolve);
        reword = question.reword;
        asking = (yes) => {
          question.close();
          resolve(yes);
        };
      });
      await say("asking");
      const yes = await answer;
      asking = null;
      reword = null;
      if (!yes) return say("kept");
      await say("ending");
    }
    // Whatever the end meets, the program quits.
    if (live) await live.endForQuit().catch(() => {});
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
