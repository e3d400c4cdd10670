// "/connect" on a phone or browser: approve the sign-in code that a
// computer shows, or refuse it.
import { useEffect, useState } from "react";
import { api, bearer } from "../lib/accountService.js";
import { failureMessage } from "../lib/deviceSignIn.js";
import { useSession } from "../lib/useSession.js";
import { ErrorMessage } from "../components/ErrorMessage.jsx";

// Codes read as two groups of four characters joined by a hyphen.
export function formatCode(code) {
  const plain = String(code || "").replace(/[^0-9a-z]/gi, "").toUpperCase();
  return plain.length === 8 ? `${plain.slice(0, 4)}-${plain.slice(4)}` : plain;
}

export function ConnectPage({ loc, request = api }) {
  const { session } = useSession();
  const code = formatCode(new URLSearchParams(loc.search).get("code"));
  const [state, setState] = useState({ phase: code ? "loading" : "no-code" });
  useEffect(() => {
    if (!code) return undefined;
    let live = true;
    request("/auth/device/pending", { method: "POST", body: { userCode: code }, headers: bearer(session) }).then(
      (pending) => live && setState({ phase: "pending", pending: pending || {} }),
      (failure) => live && setState({ phase: "failed", message: failureMessage(failure, "Couldn't find this sign-in request.") }),
    );
    return () => {
      live = false;
    };
    // The request is read once per code; a refreshed access token does not ask again.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [code]);
  const approve = async () => {
    setState((s) => ({ ...s, phase: "approving" }));
    try {
      await request("/auth/device/approve", { method: "POST", body: { userCode: code }, headers: bearer(session) });
      setState({ phase: "approved" });
    } catch (failure) {
      setState({ phase: "failed", message: failureMessage(failure, "Couldn't approve this sign-in.") });
    }
  };
  let body;
  if (state.phase === "no-code") body = <p>Open the link that your computer shows, or scan its code.</p>;
  else if (state.phase === "loading") body = <p>Looking up the sign-in request...</p>;
  else if (state.phase === "approved") body = <p role="status">Your computer is signed in. You can close this page.</p>;
  else if (state.phase === "refused") body = <p role="status">Nothing was approved. You can close this page.</p>;
  else if (state.phase === "failed") body = <ErrorMessage>{state.message}</ErrorMessage>;
  else {
    const p = state.pending;
    body = (
      <>
        <p>
          {`A computer${p.hostname ? ` named ${p.hostname}` : ""} asks to sign in to your Brisvander account with the code `}
          <strong>{code}</strong>.
        </p>
        <p>Approve only if you started this sign-in on your own computer.</p>
        <button onClick={approve} disabled={state.phase === "approving"}>
          Approve
        </button>
        <button onClick={() => setState({ phase: "refused" })}>Not me</button>
      </>
    );
  }
  return (
    <main>
      <h1>Sign in on your computer</h1>
      {body}
    </main>
  );
}
