import { screenshot, screenshotFile } from "./screenshots.js";

// One screenshot of the program. Without a chosen theme it follows the
// visitor's colour scheme, as the program itself does for a user who never
// chose one.
export function Screenshot({ path, theme = null }) {
  const s = screenshot(path);
  return (
    <picture className="site-shot">
      {theme === null ? <source srcSet={screenshotFile(path, "dark")} media="(prefers-color-scheme: dark)" /> : null}
      <img src={screenshotFile(path, theme || "light")} alt={s.alt} loading="lazy" width={s.width} height={s.height} />
    </picture>
  );
}
