import { useEffect, useState } from "react";
import { isDesktop, listen } from "../lib/bridge.js";
import { compactWindow } from "../lib/compactWindow.js";
import { desktopLimits, keepOnTopUnavailableText } from "../lib/bindings/desktopLimits.js";
import { TEXT } from "../lib/live/texts.js";
import { closestText } from "../lib/live/verdict.js";

const EMPTY = { active: true, clickThroughKey: null, privateSession: false, answers: [] };

export function LiveCompactPage() {
  const desktop = isDesktop();
  const [state, setState] = useState(EMPTY);
  const [onTop, setOnTop] = useState(false);
  const [clickThrough, setClickThrough] = useState(false);
  // What the desktop cannot do here: no switch is offered that cannot work.
  const [limits, setLimits] = useState(null);

  useEffect(() => {
    if (!desktop) return undefined;
    let gone = false;
    const unlisteners = [];
    desktopLimits().then((l) => {
      if (!gone) setLimits(l);
    });
    compactWindow.state()
      .then((s) => {
        if (!gone && s) setState(s);
      })
      .catch(() => {});
    listen("live-compact-state", (s) => s && setState(s)).then((u) => (gone ? u() : unlisteners.push(u)));
    listen("live-compact-click-through", (on) => setClickThrough(on === true)).then((u) =>
      gone ? u() : unlisteners.push(u),
    );
    return () => {
      gone = true;
      unlisteners.forEach((u) => u());
    };
  }, [desktop]);

  if (!desktop) return <p>Open the compact window from Live in the Brisvander desktop app.</p>;

  const toggleTop = async () => {
    const next = !onTop;
    setOnTop(next);
    try {
      await compactWindow.setOnTop(next);
    } catch {
      setOnTop(!next);
    }
  };
  const toggleThrough = async () => {
    try {
      const now = await compactWindow.setClickThrough(!clickThrough);
      setClickThrough(now === true);
    } catch {
      setClickThrough(false);
    }
  };
  // A key that turns pass-through off only where global shortcuts work:
  // without one, clicks passing through would leave the window unusable.
  const key = limits && !limits.shortcuts ? state.clickThroughKey : null;
  const noTop = limits ? keepOnTopUnavailableText(limits.keepOnTop) : null;
  return (
    <main className="compact">
      <h1>{state.privateSession ? "Answers: private session" : "Answers"}</h1>
      {!limits ? null : noTop ? (
        <p className="compact-limits">{noTop}</p>
      ) : (
        <>
          <label>
            <input type="checkbox" role="switch" checked={onTop} onChange={toggleTop} /> Keep on top
          </label>
          <label>
            <input type="checkbox" role="switch" checked={clickThrough} disabled={!onTop || !key} onChange={toggleThrough} />{" "}
            Let clicks pass through
          </label>
        </>
      )}
      {clickThrough && key ? <p role="status">{`Clicks pass through this window. Press ${key} to use it again.`}</p> : null}
      {!state.active ? <p>The live session has ended.</p> : null}
      {state.active && state.answers.length === 0 ? <p>{TEXT.answersEmpty}</p> : null}
      <ol>
        {state.answers.map((a) => (
          <li key={a.id}>
            {a.chip ? <span className="chip">{a.chip}</span> : null}
            <strong>{a.question}</strong>
            {a.closest && !a.text && !a.error ? (
              <p className="compact-closest">{closestText(a.closest)}</p>
            ) : (
              <p>{a.error ? a.error : a.text ? a.text : a.done ? "" : "Looking in your documents..."}</p>
            )}
          </li>
        ))}
      </ol>
    </main>
  );
}
