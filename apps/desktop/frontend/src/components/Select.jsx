// A drop-down drawn by the page in the theme, in place of the web view's own
// pop-up list (which the desktop draws in its own colours and cuts long
// values short). A button shows the chosen option; its list opens below it.
// Keys as in a native one: Down, Up, Home and End move, Enter or Space
// chooses, Esc and Tab close, and a letter moves to the next option that
// begins with it.
import { useEffect, useId, useRef, useState } from "react";

// An option's text for the letter keys: its label, or `text` beside a label
// that is not plain text.
const textOf = (o) => (typeof o.label === "string" ? o.label : String(o.text ?? ""));

// options: [{value, label, text?}]; value: the chosen option's value; onChange gets
// the new value. placeholder: the button's text while no option is chosen.
export function Select({ options, value, onChange, id, name, className, placeholder = "", disabled = false, ...aria }) {
  const own = useId();
  const listId = `${id || own}-list`;
  const [open, setOpen] = useState(false);
  const [active, setActive] = useState(-1);
  const wrap = useRef(null);
  const chosen = options.findIndex((o) => o.value === value);

  useEffect(() => {
    if (!open) return undefined;
    const away = (e) => {
      if (wrap.current && !wrap.current.contains(e.target)) setOpen(false);
    };
    document.addEventListener("mousedown", away);
    return () => document.removeEventListener("mousedown", away);
  }, [open]);

  // The active option stays in sight as the keys move it.
  useEffect(() => {
    if (!open || active < 0 || !wrap.current) return;
    const el = wrap.current.querySelector(`[data-index="${active}"]`);
    if (el && el.scrollIntoView) el.scrollIntoView({ block: "nearest" });
  }, [open, active]);

  const show = (at) => {
    setActive(at >= 0 ? at : Math.max(chosen, 0));
    setOpen(true);
  };
  const choose = (i) => {
    setOpen(false);
    if (i >= 0 && i < options.length && options[i].value !== value) onChange(options[i].value);
  };
  const onKeyDown = (e) => {
    const last = options.length - 1;
    const move = (to) => {
      e.preventDefault();
      if (!open) show(to);
      else setActive(Math.min(Math.max(to, 0), last));
    };
    switch (e.key) {
      case "ArrowDown":
        return move(open ? active + 1 : chosen);
      case "ArrowUp":
        return move(open ? active - 1 : chosen);
      case "Home":
        return move(0);
      case "End":
        return move(last);
      case "Enter":
      case " ":
        e.preventDefault();
        return open ? choose(active) : show(chosen);
      case "Escape":
        if (!open) return undefined;
        // The list closes, not the page's dialog around it.
        e.preventDefault();
        e.stopPropagation();
        return setOpen(false);
      case "Tab":
        return setOpen(false);
      default: {
        if (e.key.length !== 1 || e.ctrlKey || e.metaKey || e.altKey) return undefined;
        const from = open ? active : chosen;
        const k = e.key.toLowerCase();
        for (let n = 1; n <= options.length; n++) {
          const i = (from + n + options.length) % options.length;
          if (textOf(options[i]).toLowerCase().startsWith(k)) return move(i);
        }
        return undefined;
      }
    }
  };

  return (
    <span ref={wrap} className={className ? `select ${className}` : "select"}>
      <button
        type="button"
        id={id}
        name={name}
        role="combobox"
        aria-haspopup="listbox"
        aria-expanded={open}
        aria-controls={listId}
        aria-activedescendant={open && active >= 0 ? `${listId}-${active}` : undefined}
        data-value={value ?? ""}
        disabled={disabled}
        onClick={() => (open ? setOpen(false) : show(chosen))}
        onKeyDown={onKeyDown}
        {...aria}
      >
        <span className="select-value">{chosen >= 0 ? options[chosen].label : placeholder}</span>
      </button>
      {open ? (
        <ul role="listbox" id={listId} className="select-list" aria-label={aria["aria-label"]} aria-labelledby={aria["aria-labelledby"]}>
          {options.map((o, i) => (
            <li
              key={String(o.value)}
              id={`${listId}-${i}`}
              role="option"
              data-index={i}
              data-value={o.value}
              aria-selected={i === chosen}
              data-active={i === active ? "" : undefined}
              onMouseDown={(e) => e.preventDefault()}
              onMouseEnter={() => setActive(i)}
              onClick={() => choose(i)}
            >
              {o.label}
            </li>
          ))}
        </ul>
      ) : null}
    </span>
  );
}
