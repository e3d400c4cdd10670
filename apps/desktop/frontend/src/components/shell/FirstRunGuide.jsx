// The first-run guide: a dialog of steps with a link each.
import { useState } from "react";
import { guideSteps } from "../../lib/guide.js";
import { AppLink } from "./AppLink.jsx";

export function FirstRunGuide({ desktop, onClose }) {
  const steps = guideSteps(desktop);
  const [i, setI] = useState(0);
  const step = steps[i];
  const last = i === steps.length - 1;
  return (
    <div className="dialog-backdrop">
      <div role="dialog" aria-modal="true" aria-labelledby="guide-title" className="guide">
        <p>{`Step ${i + 1} of ${steps.length}`}</p>
        <h2 id="guide-title">{step.title}</h2>
        <p>{step.text}</p>
        {step.link ? (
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
