// The secure-storage step's screens, drawn before the application.
import { TEXTS } from "../lib/secureStorage.js";

export function StartScreen({ screen }) {
  if (!screen) return <div className="boot-mark" aria-label="Brisvander is starting" />;
  if (screen.kind === "heads-up") {
    return (
      <main className="start-screen">
        <h1>{TEXTS.headsUpTitle}</h1>
        <p>{TEXTS.headsUpBody(screen.prompts)}</p>
        <button onClick={screen.onContinue}>Continue</button>
      </main>
    );
  }
  if (screen.kind === "keyring-locked") {
    return (
      <main className="start-screen">
        <h1>{TEXTS.waitingTitle}</h1>
        <p>{TEXTS.keyringLocked}</p>
        <button onClick={screen.onRetry}>Try again</button>
        <button onClick={screen.onSignInAgain}>Sign in again</button>
      </main>
    );
  }
  if (screen.kind === "timed-out") {
    return (
      <main className="start-screen">
        <h1>{TEXTS.waitingTitle}</h1>
        <p>{TEXTS.timedOut}</p>
        <button onClick={screen.onRetry}>Try again</button>
        <button onClick={screen.onSignInAgain}>Sign in again</button>
      </main>
    );
  }
  return (
    <main className="start-screen" aria-busy="true">
      <h1>{TEXTS.waitingTitle}</h1>
      <p>{TEXTS.waitingBody}</p>
      {screen.onRetry && <button onClick={screen.onRetry}>Try again</button>}
    </main>
  );
}
