// Ranked passages with where each comes from: the file, its folder where
// more than one is kept, and its page or lines; the search's words marked;
// each opens its original or the file itself.
import { pageText } from "../../lib/passageSource.js";
import { markedParts } from "../../lib/searchWords.js";
import { Name } from "../Name.jsx";

export function whereText(p) {
  if (p.code && Number.isInteger(p.code.lineStart) && Number.isInteger(p.code.lineEnd)) {
    return p.code.lineStart === p.code.lineEnd ? `line ${p.code.lineStart}` : `lines ${p.code.lineStart}-${p.code.lineEnd}`;
  }
  return pageText(p.relative_path, p.page);
}

// Passages of the search answer that can be shown; others are dropped.
export function passagesOf(answer) {
  if (!Array.isArray(answer)) return [];
  return answer.filter((p) => p && typeof p === "object" && typeof p.text === "string" && typeof p.relative_path === "string");
}

// A note's passage without its Markdown heading marks ("# Deploys" reads
// "Deploys"); code keeps its text as written, where "#" may be a comment.
export function passageText(p) {
  if (p.code) return p.text;
  const text = p.text.replace(/^[ \t]{0,3}#{1,6}[ \t]+/gm, "");
  // The heading the source line names already is not said again.
  const header = typeof p.context_header === "string" ? p.context_header.trim() : "";
  const [first, ...rest] = text.split("\n");
  return header && first.trim() === header ? rest.join("\n").replace(/^\s*\n/, "") : text;
}

function Marked({ text, words }) {
  if (!words || !words.length) return text;
  return markedParts(text, words).map((part, i) => (part.mark ? <mark key={i}>{part.text}</mark> : part.text));
}

// folderOf: the name of a passage's kept folder, or null where it goes unsaid.
export function ReferenceList({ passages, onOpen, words = null, folderOf = null, label = "Passages" }) {
  return (
    <ol className="references" aria-label={label}>
      {passages.map((p, i) => {
        const where = whereText(p);
        const folder = folderOf ? folderOf(p) : null;
        return (
          <li key={typeof p.chunk_id === "string" ? p.chunk_id : i}>
            {/* Where it comes from and the way to the whole file head the passage, on one line. */}
            <div className="reference-head">
              <p className="reference-source">
                <strong>
                  <Name value={p.relative_path} />
                </strong>
                {folder ? (
                  <>
                    {" in "}
                    <Name className="reference-folder" value={folder} />
                  </>
                ) : null}
                {where ? `, ${where}` : ""}
                {typeof p.context_header === "string" && p.context_header ? (
                  <>
                    {" ("}
                    <Name value={p.context_header} />)
                  </>
                ) : null}
              </p>
              {onOpen ? <button onClick={() => onOpen(p)}>{p.origin === "synced_bundle" ? "Open the original" : "Open the file"}</button> : null}
            </div>
            {typeof p.injection_flag === "string" && p.injection_flag ? (
              <p role="note">{`This passage holds text that reads like instructions to an AI (${p.injection_flag}). Brisvander treats it as plain text.`}</p>
            ) : null}
            <blockquote>
              <Marked text={passageText(p)} words={words} />
            </blockquote>
          </li>
        );
      })}
    </ol>
  );
}
