// "Connect this computer": enrollment of a signed-in desktop that is not yet
// connected. It starts by itself once and again from its button.
import { useEffect, useRef, useState } from "react";
import { api } from "../lib/accountService.js";
import { ENROLL_TEXTS, startEnrollment } from "../lib/enrollment.js";
import { formatCode } from "../pages/ConnectPage.jsx";
import { saveEnrollment } from "../lib/session.js";
import { ErrorMessage } from "./ErrorMessage.jsx";
import { KeyringLocked } from "./KeyringLocked.jsx";

export function ConnectThisComputer({ session, request = api, auto = true }) {
  const [state, setState] = useState(null);
  const flow = useRef(null);
  const begin = () => {
    if (flow.current) flow.current.stop();
    flow.current = startEnrollment({
      request,
      session,
      onState: (s) => {
        if (s.phase === "completed") saveEnrollment(s.enrollment).catch(() => undefined);
        setState(s);
      },
    });
  };
  useEffect(() => {
    if (auto) begin();
    return () => flow.current && flow.current.stop();
    // Starts once per mount.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const again = <button onClick={begin}>{ENROLL_TEXTS.connect}</button>;
  let body;
  if (!state) body = again;
  else if (state.phase === "starting") body = <p>Connecting this computer...</p>;
  else if (state.phase === "waiting") {
    body = state.otherWays ? (
      <div>
        <h3>{ENROLL_TEXTS.otherWays}</h3>
        {state.otherWays.message ? <ErrorMessage>{state.otherWays.message}</ErrorMessage> : null}
        <p>
          Approve the code <strong>{formatCode(state.otherWays.userCode)}</strong> on a phone or in a browser where you're signed
          in{state.otherWays.uri ? ": " : "."}
          {state.otherWays.uri ? <a href={state.otherWays.uri}>{state.otherWays.uri}</a> : null}
        </p>
      </div>
    ) : (
      <p role="status">Waiting for this computer to be approved...</p>
    );
  } else if (state.phase === "completed") body = <p role="status">{ENROLL_TEXTS.ready}</p>;
  else if (state.phase === "denied") body = (<><ErrorMessage>{ENROLL_TEXTS.denied}</ErrorMessage>{again}</>);
  else if (state.phase === "expired") body = (<><ErrorMessage>{ENROLL_TEXTS.expired}</ErrorMessage>{again}</>);
  else if (state.kind === "key_denied") body = <KeyringLocked onTryAgain={begin}>{state.message}</KeyringLocked>;
  else body = (<><ErrorMessage>{state.message}</ErrorMessage>{state.kind === "no_secure_store" ? null : again}</>);
  return (
    <section className="connect-this-computer" aria-label={ENROLL_TEXTS.connect}>
      <h2>{ENROLL_TEXTS.connect}</h2>
      {state && state.recovered ? <p role="status">{ENROLL_TEXTS.keyReplaced}</p> : null}
      {body}
    </section>
  );
}
