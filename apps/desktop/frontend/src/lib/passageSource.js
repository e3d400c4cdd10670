// Where a passage comes from, in the same words on every page. The file's
// name and heading come from the user's disk: each is isolated (see
// names.js), and <NamedText> draws them as names.
import { isolated } from "./names.js";

// A text file is one long page, and a workbook has sheets, not pages: their "page 1" says nothing.
const UNPAGED = /\.(md|markdown|mdx|txt|text|rst|adoc|org|html?|csv|tsv|json|jsonl|ya?ml|toml|ini|log|xlsx|xlsm|xls|ods)$/i;

// "page 3" for a file that has pages, else null.
export function pageText(relativePath, page) {
  return Number.isInteger(page) && !UNPAGED.test(String(relativePath || "")) ? `page ${page}` : null;
}

// "From notes/a.pdf: Intro, page 3"; null without a file.
export function fromText({ relativePath, contextHeader = null, page = null }) {
  if (typeof relativePath !== "string" || relativePath === "") return null;
  let line = "From " + isolated(relativePath);
  if (contextHeader) line += ": " + isolated(contextHeader);
  const where = pageText(relativePath, page);
  return where ? `${line}, ${where}` : line;
}
