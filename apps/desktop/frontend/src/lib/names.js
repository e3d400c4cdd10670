// Names and paths from the user's disk as the pages show them. A name may
// hold characters that change how the text around it reads (a right-to-left
// override turns "gnp.md" into what looks like "dm.png", the old trick for
// disguising a file's type): each such character is shown as its code, and
// the name is drawn isolated from the text beside it (see <Name>).

// Controls, format characters (those that steer direction or join text, the
// tag characters), every character Unicode says to draw as nothing (the
// Hangul fillers, variation selectors, combining grapheme joiner, musical
// formatting marks), and the line and paragraph separators.
const INVISIBLE = /[\p{Cc}\p{Cf}\p{Default_Ignorable_Code_Point}\p{Zl}\p{Zp}]/gu;

const codeOf = (c) => `U+${c.codePointAt(0).toString(16).toUpperCase().padStart(4, "0")}`;

// The name with every invisible or direction-changing character written as
// its code in brackets ("[U+202E]").
export function visibleName(name) {
  return String(name ?? "").replace(INVISIBLE, (c) => `[${codeOf(c)}]`);
}

// The visible name isolated inside plain text (a notice, a toast, a label):
// between the first-strong isolate and its closing mark, so the text after it
// keeps its own direction.
export function isolated(name) {
  return `\u2068${visibleName(name)}\u2069`;
}

// The user's home folder as the desktop reports it, once it has.
let homeFolder = null;

export function setHomeFolder(path) {
  const p = typeof path === "string" ? path.replace(/\/+$/, "") : "";
  homeFolder = p.startsWith("/") && p.length > 1 ? p : null;
}

// The user's home folder written as "~". Until the desktop has said where it
// is (a page in a browser never learns it), a folder of /home or /root
// stands for it.
export function homePath(path) {
  const p = String(path ?? "");
  if (homeFolder) return p === homeFolder || p.startsWith(`${homeFolder}/`) ? `~${p.slice(homeFolder.length)}` : p;
  const m = /^\/home\/[^/]+(?=\/|$)/.exec(p) || /^\/root(?=\/|$)/.exec(p);
  return m ? `~${p.slice(m[0].length)}` : p;
}

// A path from the disk inside plain text: isolated, with "~" for the home folder.
export function isolatedPath(path) {
  return isolated(homePath(path));
}

// What a page says of a file saved through the save dialog: where it went,
// or, when the dialog was cancelled, `notSaved`.
export function savedText(path, notSaved) {
  return typeof path === "string" && path ? `Saved to ${isolatedPath(path)}.` : notSaved;
}

// The last part of a path: a kept folder's title.
export function lastPart(path) {
  const parts = String(path ?? "").split("/").filter(Boolean);
  return parts.length ? parts[parts.length - 1] : String(path ?? "");
}

// A long path cut in its middle, so both its start and the folder it names
// stay in sight; `max` counts characters.
export function middleEllipsis(text, max = 56) {
  const chars = [...String(text ?? "")];
  if (chars.length <= max) return chars.join("");
  const tail = Math.ceil((max - 1) * 0.6);
  const head = max - 1 - tail;
  return `${chars.slice(0, head).join("")}\u2026${chars.slice(chars.length - tail).join("")}`;
}
