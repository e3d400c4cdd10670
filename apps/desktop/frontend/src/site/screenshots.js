// The screenshots of the program that the public pages show. Each is a
// light and a dark picture, "<path>-light.webp" and "<path>-dark.webp" under
// public/, taken of the real pages by scripts/screenshots.mjs; its width and
// height are the window's it was taken in.
const DESKTOP = { width: 1280, height: 800 };
const PHONE = { width: 390, height: 760 };
// The sign-in page is one small card: a small window shows all of it.
const SMALL = { width: 760, height: 480 };

export const SCREENSHOTS = [
  { path: "/tour/live-answers", ...DESKTOP, alt: "The Live page during a call: the transcript of both sides and an answer card for each question." },
  { path: "/tour/sources", ...DESKTOP, alt: "A kept file opened from a passage in Knowledge, showing the whole text the answer came from." },
  { path: "/tour/ask", ...DESKTOP, alt: "Knowledge with a question typed into the search and the passages found in a kept folder, each with its file." },
  { path: "/tour/practice", ...DESKTOP, alt: "Practice on this computer: a question from the notes, the typed answer and what it covered of the notes." },
  { path: "/tour/private", ...DESKTOP, alt: "A private session in History: its summary, its questions and answers, and what left the computer meanwhile." },
  { path: "/tour/phone", ...PHONE, alt: "A phone following a live session: the questions heard on the computer and their answers." },
  { path: "/help/set-up-brisvander/sign-in", ...SMALL, alt: "The sign-in page of Brisvander with the account on this computer." },
  { path: "/help/set-up-brisvander/finish-setting-up", ...DESKTOP, alt: "Home on a newly connected computer with the checklist Finish setting up." },
  { path: "/help/allow-microphone-and-system-audio/sound-check", ...DESKTOP, alt: "Settings, This computer: the microphone in use and the sound check with both sources ready." },
  { path: "/help/add-files-and-folders/keep-a-folder", ...DESKTOP, alt: "Knowledge asking whether to keep a folder, with how many files and passages it holds." },
];

const BY_PATH = new Map(SCREENSHOTS.map((s) => [s.path, s]));

export function screenshot(path) {
  const s = BY_PATH.get(path);
  if (!s) throw new Error(`no screenshot ${path}`);
  return s;
}

export const THEMES = ["light", "dark"];

export const screenshotFile = (path, theme) => `${path}-${theme}.webp`;

// The pixel size of a WebP file from its first chunk (lossy, lossless or
// extended), or null when the bytes are not a WebP file.
export function webpSize(bytes) {
  const b = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes);
  const tag = (at) => String.fromCharCode(...b.subarray(at, at + 4));
  if (b.length < 30 || tag(0) !== "RIFF" || tag(8) !== "WEBP") return null;
  const u24 = (at) => b[at] | (b[at + 1] << 8) | (b[at + 2] << 16);
  switch (tag(12)) {
    case "VP8 ":
      // A key frame's start code, then 14-bit width and height.
      if (b[23] !== 0x9d || b[24] !== 0x01 || b[25] !== 0x2a) return null;
      return { width: (b[26] | (b[27] << 8)) & 0x3fff, height: (b[28] | (b[29] << 8)) & 0x3fff };
    case "VP8L": {
      if (b[20] !== 0x2f) return null;
      const bits = b[21] | (b[22] << 8) | (b[23] << 16) | (b[24] << 24);
      return { width: (bits & 0x3fff) + 1, height: ((bits >>> 14) & 0x3fff) + 1 };
    }
    case "VP8X":
      return { width: u24(24) + 1, height: u24(27) + 1 };
    default:
      return null;
  }
}
