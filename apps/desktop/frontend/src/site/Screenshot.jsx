import { screenshot, screenshotFile } from "./screenshots.js";

// One screenshot of the program. Without a chosen theme it is drawn in the
// page's own theme, the picture of the other theme left hidden (and, lazy,
// never fetched): the public site is light, and a page opened in the
// program's window is in the window's theme, whatever the system's scheme.
export function Screenshot({ path, theme = null }) {
  const s = screenshot(path);
  const img = (t) => <img key={t} data-shot-theme={theme ? undefined : t} src={screenshotFile(path, t)} alt={s.alt} loading="lazy" width={s.width} height={s.height} />;
  return <picture className="site-shot">{theme ? img(theme) : ["light", "dark"].map(img)}</picture>;
}
