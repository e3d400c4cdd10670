// "/signin": the reason a user was signed out, and on the desktop sign-in
// with a code approved on a phone or browser. Password and passkey forms
// are not part of this build, and a browser says so.
import { useEffect, useRef, useState } from "react";
import { QrCode } from "../components/QrCode.jsx";
import { api, isBuiltInAccount } from "../lib/accountService.js";
import { isDesktop } from "../lib/bridge.js";
import { CODE_TEXTS, completedRecords, startCodeSignIn } from "../lib/deviceSignIn.js";
import { deviceKey } from "../lib/islands.js";
import { isPhone } from "../lib/platform.js";
import { readEnrollment, retrySignOut, saveEnrollment, saveSession, signInKept, SIGN_OUT_NOT_KEPT, subscribeSession, takeSignInNotice } from "../lib/session.js";
import { landingDestination, reasonText, safeNext } from "../lib/signinRules.js";
import { useSession } from "../lib/useSession.js";
import { navigate } from "../lib/navigation.js";
import { ErrorMessage } from "../components/ErrorMessage.jsx";
import { KeyringLocked } from "../components/KeyringLocked.jsx";

// Where a signed-in visitor of this page goes: a safe next, else the landing;
// only once the sign-in is kept, so one who quits at once is still signed in
// at the next start.
async function destination(search, session) {
  await signInKept();
  const next = safeNext(new URLSearchParams(search).get("next"));
  if (next) return next;
  return landingDestination({
    desktop: isDesktop(),
    phone: !isDesktop() && isPhone(),
    enrollment: readEnrollment(),
    accessToken: session && session.accessToken,
    request: api,
  });
}

// builtIn: the account on this computer approves the code itself at once,
// so there is no phone or browser to ask and no code to show meanwhile.
export function DeviceCodeSignIn({ request = api, builtIn = false }) {
  const [state, setState] = useState(null);
  const flow = useRef(null);
  const begin = () => {
    if (flow.current) flow.current.stop();
    flow.current = startCodeSignIn({
      request,
      onState: (s) => {
        if (s.phase === "completed") {
          const { session, enrollment } = completedRecords(s.answer);
          // The enrollment goes first: the landing asks whether this computer is connected.
          const saved = enrollment ? saveEnrollment(enrollment) : Promise.resolve();
          saveSession(session);
          saved.catch(() => undefined);
        }
        setState(s);
      },
    });
  };
  useEffect(() => () => flow.current && flow.current.stop(), []);
  const reset = async () => {
    try {
      await deviceKey.reset();
      begin();
    } catch (failure) {
      setState({ phase: "failed", message: String((failure && failure.message) || failure || CODE_TEXTS.startFailed) });
    }
  };

  if (!state)
    return (
      <button className="primary" onClick={begin}>
        {builtIn ? "Sign in" : "Sign in with your phone or browser"}
      </button>
    );
  switch (state.phase) {
    case "starting":
      return <p>{builtIn ? "Signing in..." : CODE_TEXTS.getting}</p>;
    case "waiting":
      if (builtIn) return <p role="status">Signing in...</p>;
      return (
        <div className="sign-in-code">
          <QrCode value={state.uri} label="Sign-in code" />
          <p className="sign-in-link">
            <a href={state.uri} target="_blank" rel="noreferrer">
              {state.uri}
            </a>
          </p>
          <p>{CODE_TEXTS.scan}</p>
          <p role="status">{CODE_TEXTS.waiting}</p>
        </div>
      );
    case "completed":
      return <p role="status">Signed in.</p>;
    case "denied":
      return (
        <div>
          <ErrorMessage>{CODE_TEXTS.denied}</ErrorMessage>
          <button onClick={begin}>{CODE_TEXTS.newCode}</button>
        </div>
      );
    case "expired":
      return (
        <div>
          <ErrorMessage>{CODE_TEXTS.expired}</ErrorMessage>
          <button onClick={begin}>{CODE_TEXTS.newCode}</button>
        </div>
      );
    case "key":
      if (state.kind === "key_denied") return <KeyringLocked onTryAgain={begin}>{state.message}</KeyringLocked>;
      return (
        <div>
          <ErrorMessage>{state.message}</ErrorMessage>
          {state.kind === "key_unreadable" ? <button onClick={reset}>{CODE_TEXTS.resetKey}</button> : null}
          {state.kind === "key_missing" ? <button onClick={begin}>{CODE_TEXTS.newCode}</button> : null}
        </div>
      );
    default:
      return (
        <div>
          <ErrorMessage>{state.message}</ErrorMessage>
          <button onClick={begin}>{CODE_TEXTS.newCode}</button>
        </div>
      );
  }
}

export const BUILT_IN_LINE = "Your account lives on this computer and nothing leaves it, so signing in needs no phone or browser.";

// Whether the pages sign in to the account on this computer; null until known.
function useBuiltIn() {
  const [builtIn, setBuiltIn] = useState(null);
  useEffect(() => {
    if (!isDesktop()) return undefined;
    let live = true;
    isBuiltInAccount().then(
      (b) => live && setBuiltIn(b),
      () => live && setBuiltIn(false),
    );
    return () => {
      live = false;
    };
  }, []);
  return builtIn;
}

export function SignInPage({ loc }) {
  const { session } = useSession();
  const builtIn = useBuiltIn();
  const [notice, setNotice] = useState(() => takeSignInNotice());
  // One that comes while the page shows (a sign-out still answering) is shown too.
  useEffect(() => {
    const take = () => {
      const text = takeSignInNotice();
      if (text) setNotice(text);
    };
    take();
    const stop = subscribeSession(take);
    return () => {
      stop();
    };
  }, []);
  const reason = reasonText(new URLSearchParams(loc.search).get("reason"));
  useEffect(() => {
    if (!session) return undefined;
    let live = true;
    destination(loc.search, session).then((to) => live && navigate(to, { replace: true }));
    return () => {
      live = false;
    };
  }, [session, loc.search]);

  const body = (
    <>
      <h1>Sign in to Brisvander</h1>
      {reason ? <ErrorMessage>{reason}</ErrorMessage> : null}
      {notice === SIGN_OUT_NOT_KEPT ? (
        <KeyringLocked onTryAgain={async () => (await retrySignOut()) && setNotice(null)}>{notice}</KeyringLocked>
      ) : notice ? (
        <ErrorMessage>{notice}</ErrorMessage>
      ) : null}
      {builtIn ? <p className="signin-built-in">{BUILT_IN_LINE}</p> : null}
      {/* On the desktop the button waits until it is known who approves the code. */}
      {isDesktop() ? builtIn === null ? null : <DeviceCodeSignIn builtIn={builtIn} /> : <p>Signing in with a password or a passkey isn't available in this version yet.</p>}
    </>
  );
  if (isDesktop()) {
    return (
      <main className="signin-desktop">
        <section className="card">
          {body}
        </section>
      </main>
    );
  }
  return <main className="public-layout">{body}</main>;
}
