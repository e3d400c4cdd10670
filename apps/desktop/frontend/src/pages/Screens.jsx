import { isDesktop } from "../lib/bridge.js";

export function BootFailure() {
  if (isDesktop()) {
    return (
      <main>
        <h1>Brisvander didn't start</h1>
        <p>The app's files couldn't load. Reload the window, or quit Brisvander and open it again.</p>
        <button onClick={() => location.reload()}>Reload the window</button>
      </main>
    );
  }
  return (
    <main>
      <h1>Brisvander didn't start</h1>
      <p>The app's files couldn't load, most often after an update or a dropped connection. Reload the page to try again.</p>
      <button onClick={() => location.reload()}>Reload the page</button> <a href="/">Go to the home page</a>
    </main>
  );
}

// A page the window opens is never a dead end: it leads back to the application.
function BackToApp() {
  return <a href="/">{isDesktop() ? "Back to Brisvander" : "Go to the home page"}</a>;
}

export function NotFound() {
  return (
    <main className="error-page">
      <p>Error 404</p>
      <h1>Page not found</h1>
      <p>The link may be out of date, or the address mistyped.</p>
      <BackToApp />
    </main>
  );
}

// Pages whose back end is not in this build say so plainly.
export function Unavailable({ title }) {
  return (
    <main className="error-page">
      <h1>{title}</h1>
      <p>This part of Brisvander isn't available in this version yet.</p>
      <BackToApp />
    </main>
  );
}
