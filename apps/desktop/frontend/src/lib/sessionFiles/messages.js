// What the user reads for each session-file failure code.
export const SESSION_FILE_MESSAGES = {
  "session_files.unsupported_type": "Use a PDF, Word (.docx) or Markdown file, or paste the text.",
  "session_files.old_word_format": "Save it as .docx or PDF, then add it again.",
  "session_files.too_large": "This file is over 5 MB. Export it again without images, or paste the text.",
  "session_files.scanned_pdf": "This PDF is a scan, so it has no text to read. Paste the text instead.",
  "session_files.read_timeout": "This file took too long to read. Paste the text instead.",
  "session_files.unreadable": "This file couldn't be read. Try it again, or paste the text.",
  "session_files.empty": "Add some text first.",
  "session_files.local_store": "This computer couldn't keep the file. Try again, or paste the text.",
  "session_files.not_found": "That file is no longer there.",
  // The account service's upload failures besides its session-file codes.
  rate_limited: "Too many uploads. Wait a moment and try again.",
  cancelled: "The upload was stopped.",
  network_error: "Could not reach the server.",
  not_offered: 'Your account doesn\'t keep session files. Choose "Only this computer" under "Answers from" to keep them on this computer.',
  server_error: "The account service couldn't do this just now. Try again in a moment.",
  unknown_error: "The account service's answer couldn't be used. Try again in a moment.",
};

// The codes the back end's reading may answer with; any other reads as unreadable.
export const READ_CODES = [
  "session_files.unsupported_type",
  "session_files.old_word_format",
  "session_files.too_large",
  "session_files.scanned_pdf",
  "session_files.read_timeout",
  "session_files.unreadable",
  "session_files.empty",
];

export function sessionFileFailure(code) {
  const known = typeof code === "string" && Object.hasOwn(SESSION_FILE_MESSAGES, code);
  const c = known ? code : "session_files.unreadable";
  return { code: c, message: SESSION_FILE_MESSAGES[c] };
}
