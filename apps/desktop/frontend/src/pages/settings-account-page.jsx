// Account: who is signed in, signing out, and the sign-in methods that only
// an online account has.
import { useState } from "react";
import { signOut as signOutOfAccount } from "../lib/session.js";
import { navigate } from "../lib/navigation.js";
import { Failure, Section, failText, useAccountKind, useProfile } from "../components/settings/common.jsx";
import { ErrorMessage } from "../components/ErrorMessage.jsx";

const text = (v) => (typeof v === "string" && v.trim() ? v.trim() : null);

export function SettingsAccountPage({ signOut = signOutOfAccount }) {
  const profile = useProfile();
  const kind = useAccountKind();
  const [leaving, setLeaving] = useState(false);
  const [error, setError] = useState(null);
  const user = profile.data && profile.data.user;
  const workspace = profile.data && profile.data.workspace;
  return (
    <>
      <Section id="profile" title="Profile">
        {profile.status === "error" ? <Failure what="Couldn't load your profile" error={profile.error} /> : null}
        {profile.status === "pending" ? <p role="status">Loading...</p> : null}
        {user ? (
          <ul className="rows" aria-label="Profile">
            {[
              ["Name", text(user.name) ?? "No name given"],
              // An account without an e-mail (the one on this computer has none) shows no row of "None".
              ...(text(user.email) ? [["E-mail", text(user.email)]] : []),
              ...(workspace ? [["Workspace", text(workspace.name) ?? "Your workspace"]] : []),
            ].map(([label, value]) => (
              <li className="row-item" key={label}>
                <span className="row-label">
                  {label}
                  <span className="visually-hidden">: </span>
                </span>
                <span className="row-value">{value}</span>
              </li>
            ))}
          </ul>
        ) : null}
        {kind === "built-in" ? <p>This account lives on this computer only. Nothing of it is sent anywhere.</p> : null}
      </Section>
      {kind === "remote" ? (
        <Section id="sign-in-methods" title="Password, passkeys and two-factor authentication">
          <p>Your password, passkeys and two-factor authentication are managed by your online Brisvander account. Change them where you manage that account.</p>
        </Section>
      ) : null}
      <Section id="sign-out" title="Sign out">
        <ul className="rows" aria-label="Sign out">
          <li className="row-item">
            <span className="row-label">{user && (text(user.name) ?? text(user.email)) ? `Signed in as ${text(user.name) ?? text(user.email)}` : "Signed in"}</span>
            <span className="row-action">
              <button
                disabled={leaving}
                onClick={async () => {
                  setLeaving(true);
                  setError(null);
                  try {
                    // Stays signed in where the user chose to, over what the sign-out would lose.
                    if ((await signOut()) === false) setLeaving(false);
                    else navigate("/signin", { replace: true });
                  } catch (e) {
                    setError(failText(e));
                    setLeaving(false);
                  }
                }}
              >
                {leaving ? "Signing out..." : "Sign out"}
              </button>
            </span>
            {error ? <ErrorMessage>{`Couldn't sign out: ${error}`}</ErrorMessage> : null}
          </li>
        </ul>
      </Section>
    </>
  );
}
