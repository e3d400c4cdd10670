// A page opened at "#id" scrolls to that part once it is drawn: the router
// changes the address without the browser's own jump, and a section that
// waits for its data appears only later. Sections above it that fill in
// afterwards would move it away (or under the bar at the top), so it is
// brought back into place as the page grows or shrinks, until the user
// scrolls, types or clicks, or the page has had its time to settle.
import { useEffect } from "react";

const WAIT_MS = 10_000;
const USER_INPUT = ["wheel", "touchstart", "keydown", "pointerdown"];

export function useScrollToHash() {
  useEffect(() => {
    const id = typeof location !== "undefined" ? decodeURIComponent(location.hash.slice(1)) : "";
    if (!id || typeof document === "undefined") return undefined;
    let target = null;
    let layout = null;
    const place = () => {
      if (target && target.isConnected && target.scrollIntoView) target.scrollIntoView({ block: "start" });
    };
    const reach = () => {
      const el = document.getElementById(id);
      if (!el) return false;
      target = el;
      place();
      if (el.hasAttribute("tabindex")) el.focus({ preventScroll: true });
      if (typeof ResizeObserver !== "undefined") {
        layout = new ResizeObserver(place);
        layout.observe(document.body);
      }
      return true;
    };
    const watch = new MutationObserver(() => {
      if (!target && reach()) watch.disconnect();
    });
    const timer = setTimeout(() => stop(), WAIT_MS);
    function stop() {
      watch.disconnect();
      if (layout) layout.disconnect();
      layout = null;
      clearTimeout(timer);
      for (const name of USER_INPUT) window.removeEventListener(name, stop, true);
    }
    for (const name of USER_INPUT) window.addEventListener(name, stop, { capture: true, passive: true });
    if (!reach()) watch.observe(document.body, { childList: true, subtree: true });
    return stop;
  }, []);
}
