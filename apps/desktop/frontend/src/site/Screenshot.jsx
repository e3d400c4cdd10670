import { useEffect, useState } from "react";
import { screenshot, screenshotFile } from "./screenshots.js";

// The theme the page is drawn in: the public site is light, and a page
// opened in the program's window is in the window's theme, whatever the
// system's own scheme says.
function pageTheme() {
  return typeof document !== "undefined" && document.documentElement.getAttribute("data-theme") === "dark" ? "dark" : "light";
}

function usePageTheme() {
  const [theme, setTheme] = useState(pageTheme);
  useEffect(() => {
    if (typeof MutationObserver === "undefined") return undefined;
    const watch = new MutationObserver(() => setTheme(pageTheme()));
    watch.observe(document.documentElement, { attributes: true, attributeFilter: ["data-theme"] });
    setTheme(pageTheme());
    return () => watch.disconnect();
  }, []);
  return theme;
}

// One screenshot of the program, in the theme chosen (the tour's buttons),
// else in the page's own, so a light page never shows a dark window nor a
// dark one a light window.
export function Screenshot({ path, theme = null }) {
  const s = screenshot(path);
  const page = usePageTheme();
  const shown = theme || page;
  return (
    <picture className="site-shot">
      <img src={screenshotFile(path, shown)} alt={s.alt} loading="lazy" width={s.width} height={s.height} />
    </picture>
  );
}
