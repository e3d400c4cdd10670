// The command palette: areas, Settings sections and actions, filtered as the
// user types.
import { useEffect, useMemo, useRef, useState } from "react";
import { holdsWords, searchWords } from "../../lib/searchWords.js";
import { useFocusReturn, useFocusTrap } from "../../lib/focusKeeper.js";

export const PALETTE_PLACEHOLDER = "Go to an area, a Settings section, or an action...";

// sections: the Settings sections this user sees, as Settings lists them.
export function paletteEntries({ go, actions, sections }) {
  const areas = [
    ["Home", "/home"],
    ["Live", "/live"],
    ["Practice", "/practice"],
    ["Knowledge", "/knowledge"],
    ["History", "/history"],
  ].map(([label, to]) => ({ id: `go:${to}`, group: "Areas", label, run: () => go(to) }));
  const settings = sections.map(([s, label]) => ({
    id: `settings:${s}`,
    group: "Settings",
    label: `Settings: ${label}`,
    run: () => go(`/settings/${s}`),
  }));
  return [...areas, ...settings, ...actions.map((a) => ({ ...a, group: "Actions" }))];
}

export function filterEntries(entries, text) {
  const words = searchWords(text);
  if (words.length === 0) return entries;
  return entries.filter((e) => holdsWords(`${e.label} ${e.keywords || ""}`, words));
}

export function Palette({ entries, onClose }) {
  // Closed, it gives the focus back; gone to a page, the page takes it.
  const ran = useRef(false);
  useFocusReturn(ran);
  const [text, setText] = useState("");
  const [active, setActive] = useState(0);
  const input = useRef(null);
  const box = useRef(null);
  useFocusTrap(box, input);
  const shown = useMemo(() => filterEntries(entries, text), [entries, text]);
  useEffect(() => setActive(0), [text]);
  const run = (entry) => {
    ran.current = true;
    onClose();
    entry.run();
  };
  return (
    <div className="palette-backdrop" onMouseDown={(e) => e.target === e.currentTarget && onClose()}>
      <div ref={box} role="dialog" aria-modal="true" aria-label="Command palette" className="palette">
        <input
          ref={input}
          type="text"
          aria-label="Search areas and actions"
          placeholder={PALETTE_PLACEHOLDER}
          value={text}
          onChange={(e) => setText(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === "Escape") {
              e.preventDefault();
              e.stopPropagation();
              onClose();
            } else if (e.key === "ArrowDown") {
              e.preventDefault();
              setActive((i) => Math.min(i + 1, shown.length - 1));
            } else if (e.key === "ArrowUp") {
              e.preventDefault();
              setActive((i) => Math.max(i - 1, 0));
            } else if (e.key === "Enter" && shown[active]) {
              e.preventDefault();
              run(shown[active]);
            }
          }}
        />
        {shown.length === 0 ? <p>Nothing matches "{text}".</p> : null}
        <ul role="listbox" aria-label="Results">
          {shown.map((entry, i) => (
            <li key={entry.id} role="option" aria-selected={i === active} onMouseEnter={() => setActive(i)} onClick={() => run(entry)}>
              <span className="palette-group">{entry.group}</span> {entry.label}
            </li>
          ))}
        </ul>
      </div>
    </div>
  );
}
