// What a page says where the login keyring stayed locked (its unlock prompt
// cancelled): what needs it, and a "Try again" that has the keyring asked
// once more before `onTryAgain` runs what needed it.
import { useState } from "react";
import { keychain } from "../lib/islands.js";
import { ErrorMessage } from "./ErrorMessage.jsx";

export const TRY_AGAIN = "Try again";

export function KeyringLocked({ children, onTryAgain, tryAgain = keychain.tryAgain }) {
  const [busy, setBusy] = useState(false);
  const again = async () => {
    setBusy(true);
    try {
      await tryAgain();
      await onTryAgain();
    } finally {
      setBusy(false);
    }
  };
  return (
    <div className="keyring-locked">
      <ErrorMessage>{children}</ErrorMessage>
      <button onClick={again} disabled={busy}>
        {TRY_AGAIN}
      </button>
    </div>
  );
}
