// The ask box of the Knowledge page: a passage search over the files kept
// on this computer. Notes are no passages: the page filters its notes list
// by the same words (onSearch), and the answer points to the notes that
// hold them (notesHolding) first, whatever the passages found.
import { useEffect, useRef, useState } from "react";
import { errorText } from "../../lib/bridge.js";
import { search } from "../../lib/bindings/signedIn.js";
import { useModelsState } from "../../lib/bindings/models.js";
import { useQuery } from "@tanstack/react-query";
import { useShell } from "../shell/SignedInShell.jsx";
import { OriginalViewer } from "./OriginalViewer.jsx";
import { passagesOf, ReferenceList } from "./ReferenceList.jsx";
import { ErrorMessage } from "../ErrorMessage.jsx";
import { plural } from "../../lib/numbers.js";

export const QUERY_MAX = 2000;

// What an empty answer says: without the search model nothing kept is read
// into the index yet, so the empty answer names it and its download.
function nothingText(gate, notesHolding) {
  if (notesHolding > 0) return "Nothing in your kept files matches that.";
  if (gate.open) return "Nothing in your kept files matches that yet.";
  return `Nothing in your kept files matches that yet: they are searched once the search model is on this computer. ${gate.label}.`;
}

// The notes that hold the words, pointed to above whatever the passages are:
// a word kept only in a note would otherwise sit below every file found.
function NotesPointer({ count }) {
  const show = (e) => {
    e.preventDefault();
    const section = document.getElementById("notes");
    const target = (section && section.querySelector("article[data-note]")) || section;
    if (!target) return;
    if (target.scrollIntoView) target.scrollIntoView({ block: "start" });
    if (target.focus) target.focus({ preventScroll: true });
  };
  return (
    <a href="#notes" className="notes-pointer" onClick={show}>
      {`${plural(count, "note holds", "notes hold")} these words`}
    </a>
  );
}

export function AskBox({ filter, label = "Search your kept files", onSearch = null, notesHolding = 0 }) {
  const shell = useShell();
  const input = useRef(null);
  const [text, setText] = useState("");
  const [query, setQuery] = useState("");
  const [open, setOpen] = useState(null);
  const result = useQuery({ queryKey: ["search", query], queryFn: () => search.passages(query), enabled: query !== "", retry: false });
  useEffect(() => {
    if (shell && shell.takeAskFocus() && input.current) input.current.focus();
  }, [shell]);
  const passages = passagesOf(result.data).filter((p) => !filter || filter(p));
  useEffect(() => {
    if (onSearch) onSearch(query);
  }, [onSearch, query]);
  const searchModel = useModelsState().gate(["embedder"]);
  return (
    <section aria-label="Search">
      <form
        role="search"
        onSubmit={(e) => {
          e.preventDefault();
          const q = text.trim().slice(0, QUERY_MAX);
          if (q === query && q !== "") result.refetch().catch(() => {});
          setQuery(q);
        }}
      >
        <input
          ref={input}
          data-ask-box=""
          type="search"
          aria-label={label}
          placeholder={label}
          value={text}
          onChange={(e) => {
            setText(e.target.value);
            // A cleared box clears what the last search said.
            if (!e.target.value.trim()) setQuery("");
          }}
        />
        <button type="submit">Search</button>
      </form>
      {query !== "" && result.isFetching && result.data === undefined ? <p role="status">Searching...</p> : null}
      {query !== "" && result.status === "error" ? <ErrorMessage>{`Couldn't search: ${errorText(result.error) || "Something went wrong."}`}</ErrorMessage> : null}
      {query !== "" && result.status === "success" && passages.length === 0 ? (
        <p>
          {nothingText(searchModel, notesHolding)}
          {notesHolding > 0 ? (
            <>
              {" "}
              <NotesPointer count={notesHolding} />.
            </>
          ) : null}
        </p>
      ) : null}
      {query !== "" && result.status === "success" && passages.length ? (
        <>
          {notesHolding > 0 ? (
            <p>
              <NotesPointer count={notesHolding} />. Passages found in your kept files:
            </p>
          ) : null}
          <ReferenceList passages={passages} onOpen={setOpen} />
        </>
      ) : null}
      {open ? <OriginalViewer passage={open} workspaceId={shell ? shell.workspaceId : null} onClose={() => setOpen(null)} /> : null}
    </section>
  );
}
