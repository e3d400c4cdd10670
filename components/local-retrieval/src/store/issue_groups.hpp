#pragma once
// The group of a file-issue row as SQL text: "failed", one of the eight skip
// categories, or "other". One text for the group pages, the kept counts'
// triggers and the index the pages read, since SQLite uses an index on an
// expression only for that same expression; a store whose triggers or index
// were made with another text has them made again on open. `row` is "" or a
// row name with its dot ("new.", "old.").
#define BV_ISSUE_GROUP(row)                                                                                     \
  "CASE WHEN " row "kind = 'failed' THEN 'failed' WHEN " row "category IN ('too_large', 'no_text', 'encrypted', " \
  "'corrupt', 'unsupported_type', 'not_english', 'timed_out', 'too_large_to_read') THEN " row                     \
  "category ELSE 'other' END"
