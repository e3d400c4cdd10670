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
