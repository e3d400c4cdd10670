// Why files of a kept folder were left out, in plain words with the limits
// they hit. The back end names each group by a reason (its own description
// is for logs); a reason this version doesn't know shows that description.

// The largest file Brisvander reads, 50 MiB, written as the session files'
// "5 MB" limit is.
export const FILE_SIZE_LIMIT = "50 MB";
// How long reading one file may take.
export const FILE_TIME_LIMIT = "10 seconds";

// The groups of a kept folder's file issues.
const GROUPS = {
  failed: "Couldn't be read",
  too_large: `Larger than ${FILE_SIZE_LIMIT}, the most Brisvander reads from one file`,
  no_text: "Scanned or image-only, with no text to read",
  encrypted: "Protected by a password",
  too_large_to_read: "Too large to read safely: reading them took more memory than Brisvander gives one file",
  corrupt: "Damaged, or in a form Brisvander can't read",
  unsupported_type: "Of a type Brisvander doesn't read",
  not_english: "Not in English: Brisvander searches English documents only for now",
  timed_out: `Didn't finish: reading took longer than ${FILE_TIME_LIMIT}, the most Brisvander gives one file`,
  other: "Couldn't be indexed",
};

// The reasons the look through a folder leaves a file out before keeping it.
const SKIPPED = {
  git_ignored: "Left out by the folder's .gitignore or .ignore rules",
  denylisted: "In folders or with names Brisvander always leaves out, such as .git or node_modules",
  binary: "Not text, such as programs and pictures",
  secret_pattern: "Named like files that hold passwords or keys, such as .env",
  user_excluded: "Left out by a rule you set",
  unreadable: "Couldn't be read: check that you may open them",
  too_large: GROUPS.too_large,
};

function fallback(reason, description) {
  const d = typeof description === "string" && description.trim() ? description.trim() : String(reason || "Left out");
  return d.charAt(0).toUpperCase() + d.slice(1);
}

export function issueGroupText(group, description = null) {
  return GROUPS[group] || fallback(group, description);
}

export function skippedReasonText(reason, description = null) {
  return SKIPPED[reason] || GROUPS[reason] || fallback(reason, description);
}
