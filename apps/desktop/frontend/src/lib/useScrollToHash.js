// A page opened at "#id" scrolls to that part once it is drawn: the router
// changes the address without the browser's own jump, and a section that
// waits for its data appears only later.
import { useEffect } from "react";

const WAIT_MS = 10_000;

export function useScrollToHash() {
  useEffect(() => {
    const id = typeof location !== "undefined" ? decodeURIComponent(location.hash.slice(1)) : "";
    if (!id || typeof document === "undefined") return undefined;
    const reach = () => {
      const el = document.getElementById(id);
      if (!el) return false;
      if (el.scrollIntoView) el.scrollIntoView({ block: "start" });
      if (el.hasAttribute("tabindex")) el.focus({ preventScroll: true });
      return true;
    };
    if (reach()) return undefined;
    const watch = new MutationObserver(() => {
      if (reach()) stop();
    });
    const timer = setTimeout(() => stop(), WAIT_MS);
    function stop() {
      watch.disconnect();
      clearTimeout(timer);
    }
    watch.observe(document.body, { childList: true, subtree: true });
    return stop;
  }, []);
}
