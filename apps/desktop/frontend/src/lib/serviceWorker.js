import { isDesktop } from "./bridge.js";

// The public website's service worker, in a browser only: the program's
// windows are served by the program itself.
export function registerServiceWorker(nav = navigator) {
  if (!nav.serviceWorker || isDesktop()) return;
  nav.serviceWorker.register("/sw.js").catch(() => {});
}
