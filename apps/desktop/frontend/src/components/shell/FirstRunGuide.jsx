// The first-run guide: a dialog of steps with a link each.
import { useRef, useState } from "react";
import { guideSteps } from "../../lib/guide.js";
import { AppLink } from "./AppLink.jsx";
import { useFocusReturn, useFocusTrap } from "../../lib/focusKeeper.js";

export function FirstRunGuide({ desktop, connected = false, onClose, here = typeof location === "undefined" ? "" : location.pathname }) {
  useFocusReturn();
  const box = useRef(null);
  useFocusTrap(box);
  const steps = guideSteps(desktop, { connected });
  const [at, setI] = useState(0);
  const i = Math.min(at, steps.length - 1);
  const step = steps[i];
  const last = i === steps.length - 1;
  return (
    <div className="dialog-backdrop">
      <div ref={box} role="dialog" aria-modal="true" aria-labelledby="guide-title" className="dialog guide">
        <div className="guide-body">
          <p className="guide-count">{`Step ${i + 1} of ${steps.length}`}</p>
          <h2 id="guide-title">
            {step.title}
            {step.done ? <span className="badge success">Done</span> : null}
          </h2>
          <p>{step.text}</p>
          {/* A link to the page already open would lead nowhere. */}
          {step.link && step.link.to !== here ? (
            <p>
              <AppLink to={step.link.to} onNavigate={onClose}>
                {step.link.label}
              </AppLink>
            </p>
          ) : null}
        </div>
        {/* Next and Done keep their place at the right whatever the step says. */}
        <div className="dialog-buttons guide-buttons">
          {last ? null : (
            <button className="guide-skip" onClick={onClose}>
              Skip the guide
            </button>
          )}
          {i > 0 ? <button onClick={() => setI(i - 1)}>Back</button> : null}
          {last ? (
            <button className="primary" onClick={onClose}>
              Done
            </button>
          ) : (
            <button className="primary" onClick={() => setI(i + 1)}>
              Next
            </button>
          )}
        </div>
      </div>
    </div>
  );
}
