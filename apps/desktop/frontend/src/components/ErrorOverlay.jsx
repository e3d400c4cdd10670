import { useEffect, useRef, useState } from "react";
import { isDesktop } from "../lib/bridge.js";
import { createErrorGate } from "../lib/backgroundErrors.js";
import { useFocusReturn, useFocusTrap } from "../lib/focusKeeper.js";

// Uncaught errors and unhandled rejections, one at a time.
export function ErrorOverlay() {
  const [queue, setQueue] = useState([]);
  const gate = useRef(null);
  useEffect(() => {
    gate.current = createErrorGate(location.origin);
    const show = (error) => {
      if (gate.current(error)) setQueue((q) => [...q, error]);
    };
    const onError = (e) => show(e.error ?? { message: e.message });
    const onRejection = (e) => show(e.reason);
    window.addEventListener("error", onError);
    window.addEventListener("unhandledrejection", onRejection);
    return () => {
      window.removeEventListener("error", onError);
      window.removeEventListener("unhandledrejection", onRejection);
    };
  }, []);
  return queue.length ? <BackgroundFailure onBack={() => setQueue((q) => q.slice(1))} /> : null;
}

function BackgroundFailure({ onBack }) {
  useFocusReturn();
  const box = useRef(null);
  // Drawn above every other overlay: it keeps the keyboard over one opened after it.
  useFocusTrap(box, null, { above: true });
  const desktop = isDesktop();
  return (
    <div ref={box} role="dialog" aria-modal="true" aria-label="A background task failed" className="error-overlay">
      <p>A background task in Brisvander failed. The fault is in the app, not in anything you did.</p>
      <p>
        {desktop
          ? "You can go back to the app: anything that was running is still running. If things look wrong, reload the window."
          : "You can go back to the page. If things look wrong, reload it."}
      </p>
      <button onClick={onBack}>{desktop ? "Back to the app" : "Back to the page"}</button>
    </div>
  );
}
