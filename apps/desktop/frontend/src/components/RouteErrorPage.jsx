// The page drawn when a page fails to draw: what happened, what to try, and
// the technical details for support.
import { isDesktop } from "../lib/bridge.js";
import { navigate } from "../lib/navigation.js";

export function errorDetails(error, path = location.pathname) {
  const line = String((error && error.message) || "")
    .split("\n")[0]
    .slice(0, 300)
    .replace(/(https?:\/\/[^\s?#]*)[?#]\S*/g, "$1");
  return `${(error && error.name) || "Error"}: ${line}\n${path}`;
}

export function RouteErrorPage({ error, reset }) {
  const desktop = isDesktop();
  return (
    <main className="error-page">
      <h1>Something went wrong</h1>
      <p>Brisvander couldn't show this page. That is a fault in the app, not something you did.</p>
      <p>
        {desktop
          ? "Try again, or go back to Home. If it keeps happening, close and reopen Brisvander."
          : "Try again, or go back to the home page. If it keeps happening, reload the page."}
      </p>
      <div className="button-row">
        <button className="primary" onClick={() => reset()}>Try again</button>
        <button onClick={() => { reset(); navigate(desktop ? "/home" : "/"); }}>{desktop ? "Go to Home" : "Go to the home page"}</button>
        <button onClick={() => location.reload()}>{desktop ? "Reload the window" : "Reload the page"}</button>
      </div>
      <details>
        <summary>Technical details</summary>
        <p>For support. Only you see this unless you copy it.</p>
        <pre>{errorDetails(error)}</pre>
      </details>
    </main>
  );
}
