// A file or folder name from the user's disk, isolated from the text around
// it and with its hidden characters shown; a path with "~" for the home
// folder, cut in its middle when long, whole on hover.
import { homePath, middleEllipsis, visibleName } from "../lib/names.js";

export function Name({ value, className }) {
  return <bdi className={className ? `name ${className}` : "name"}>{visibleName(value)}</bdi>;
}

export function PathText({ value, max = 56, className }) {
  const home = homePath(value);
  return (
    <bdi className={className ? `name path-text ${className}` : "name path-text"} title={visibleName(home)}>
      {visibleName(middleEllipsis(home, max))}
    </bdi>
  );
}

// A text whose names were isolated (`isolated` in names.js), with each name
// drawn as a <Name>: the page's own text and the disk's kept apart.
export function NamedText({ value }) {
  const parts = String(value ?? "").split(/\u2068([^\u2068\u2069]*)\u2069/u);
  return parts.map((part, i) =>
    i % 2 === 1 ? (
      <bdi key={i} className="name">
        {part}
      </bdi>
    ) : (
      part
    ),
  );
}
