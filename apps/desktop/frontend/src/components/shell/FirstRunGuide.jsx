// The first-run guide: a dialog of steps with a link each.
import { useEffect, useState } from "react";
import { isBuiltInAccount } from "../../lib/accountService.js";
import { guideSteps } from "../../lib/guide.js";
import { AppLink } from "./AppLink.jsx";

export function FirstRunGuide({ desktop, onClose, here = typeof location === "undefined" ? "" : location.pathname }) {
  // The account on this computer can't be followed from a phone.
  const [builtIn, setBuiltIn] = useState(false);
  useEffect(() => {
    if (!desktop) return undefined;
    let live = true;
    isBuiltInAccount().then(
      (b) => live && setBuiltIn(b),
      () => {},
    );
    return () => {
      live = false;
    };
  }, [desktop]);
  const steps = guideSteps(desktop, { phone: !builtIn });
  const [at, setI] = useState(0);
  const i = Math.min(at, steps.length - 1);
  const step = steps[i];
  const last = i === steps.length - 1;
  return (
    <div className="dialog-backdrop">
      <div role="dialog" aria-modal="true" aria-labelledby="guide-title" className="guide">
        <p>{`Step ${i + 1} of ${steps.length}`}</p>
        <h2 id="guide-title">{step.title}</h2>
        <p>{step.text}</p>
        {/* A link to the page already open would lead nowhere. */}
        {step.link && step.link.to !== here ? (
          <AppLink to={step.link.to} onNavigate={onClose}>
            {step.link.label}
          </AppLink>
        ) : null}
        <div className="dialog-buttons">
          <button onClick={onClose}>Skip the guide</button>
          {i > 0 ? <button onClick={() => setI(i - 1)}>Back</button> : null}
          {last ? <button onClick={onClose}>Done</button> : <button onClick={() => setI(i + 1)}>Next</button>}
        </div>
      </div>
    </div>
  );
}
