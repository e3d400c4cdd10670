// Pages of a kept folder's files: issues by group, masked files and files
// whose scanned pages read badly. A page shorter than PAGE_SIZE is the last.
import { invoke } from "../bridge.js";

export const PAGE_SIZE = 50;

export const ISSUE_GROUPS = ["failed", "too_large", "too_large_to_read", "no_text", "encrypted", "corrupt", "unsupported_type", "not_english", "timed_out", "other"];

export const folderPages = {
  issues: (sourceId, group, after) =>
    invoke("folder_file_issues", { sourceId, group, after: after ?? null, limit: PAGE_SIZE }),
  masked: (sourceId, after) => invoke("folder_masked_files", { sourceId, after: after ?? null, limit: PAGE_SIZE }),
  hard: (sourceId, after) => invoke("folder_hard_files", { sourceId, after: after ?? null, limit: PAGE_SIZE }),
};

// The cursor of the page after `rows`: the last relative path, or null when
// this page was the last one.
export function nextCursor(rows) {
  if (!Array.isArray(rows) || rows.length < PAGE_SIZE) return null;
  const last = rows[rows.length - 1];
  if (typeof last === "string") return last;
  return last && typeof last.relative_path === "string" ? last.relative_path : null;
}
