// A link inside the application: opens without reloading the window and
// starts loading its page on hover, focus or touch.
import { useMemo } from "react";
import { navigate } from "../../lib/navigation.js";
import { preloadHandlers } from "../../lib/linkPreload.js";

export function AppLink({ to, preload, children, onNavigate, ...rest }) {
  const handlers = useMemo(() => (preload ? preloadHandlers(preload) : {}), [preload]);
  return (
    <a
      href={to}
      {...rest}
      {...handlers}
      onClick={(e) => {
        if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.ctrlKey || e.shiftKey || e.altKey) return;
        e.preventDefault();
        if (onNavigate) onNavigate();
        navigate(to);
      }}
    >
      {children}
    </a>
  );
}
