// The ask box of the Knowledge page: a passage search over the files kept
// on this computer. Notes are no passages: the page filters its notes list
// by the same words (onSearch), and the answer points to the notes that
// hold them (notesHolding) first, whatever the passages found.
import { useEffect, useRef, useState } from "react";
import { errorText } from "../../lib/bridge.js";
import { folders, search } from "../../lib/bindings/signedIn.js";
import { useModelsState } from "../../lib/bindings/models.js";
import { useQuery } from "@tanstack/react-query";
import { useShell } from "../shell/SignedInShell.jsx";
import { OriginalViewer } from "./OriginalViewer.jsx";
import { passagesOf, ReferenceList } from "./ReferenceList.jsx";
import { ErrorMessage } from "../ErrorMessage.jsx";
import { plural } from "../../lib/numbers.js";
import { lastPart } from "../../lib/names.js";
import { searchWords } from "../../lib/searchWords.js";

export const QUERY_MAX = 2000;

// Without the search model nothing kept is read into the index, so a search
// then did not look at the kept folders at all, whatever notes hold the words.
function notSearchedText(gate) {
  return `Your kept folders were not searched: they are searched once the search model is on this computer. ${gate.label}.`;
}

// What an empty answer of a search that looked says.
function nothingText(notesHolding) {
  return notesHolding > 0 ? "Nothing in your material matches that." : "Nothing in your material matches that yet.";
}

// Kept files are read once some folder holds passages: the model may have
// gone since, and the words still find what was read.
function keptFilesRead(list) {
  return Array.isArray(list) && list.some((f) => f && Number(f.chunk_count) > 0);
}

// The folder a passage comes from, named only where more than one is kept.
function folderNamer(list) {
  if (!Array.isArray(list) || list.length < 2) return null;
  const names = new Map(list.filter((f) => f && typeof f.source_id === "string").map((f) => [f.source_id, lastPart(String(f.display_path ?? ""))]));
  return (p) => (p.origin === "local_folder" && names.get(p.source_id)) || null;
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

// What a search found, said as what it is: passages holding the words, the
// nearest ones apart, and the notes holding the words beside either.
function Answer({ gate, searched, found, closest, notesHolding, words, folderOf, onOpen }) {
  const pointer =
    notesHolding > 0 ? (
      <>
        <NotesPointer count={notesHolding} />.{" "}
      </>
    ) : null;
  const list = (passages, label) => <ReferenceList passages={passages} onOpen={onOpen} words={words} folderOf={folderOf} label={label} />;
  return (
    <>
      {!searched ? (
        <p>
          {notSearchedText(gate)} {pointer}
        </p>
      ) : null}
      {searched && found.length === 0 && closest.length === 0 ? (
        <p>
          {nothingText(notesHolding)} {pointer}
        </p>
      ) : null}
      {found.length ? (
        <>
          <p>
            {searched ? pointer : null}Passages found in your material:
          </p>
          {list(found, "Passages")}
        </>
      ) : null}
      {closest.length ? (
        <>
          <p>
            {searched && !found.length ? pointer : null}
            {found.length ? "Less close:" : "Nothing matched closely. The closest passages:"}
          </p>
          {list(closest, "Closest passages")}
        </>
      ) : null}
    </>
  );
}

export function AskBox({ filter, label = "Search your material", onSearch = null, notesHolding = 0 }) {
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
  // Passages holding the query's words come first; those found by meaning
  // alone are only the nearest there are, and are said to be.
  const found = passages.filter((p) => p.holds_words === true);
  const closest = passages.filter((p) => p.holds_words !== true);
  const kept = useQuery({ queryKey: ["folders"], queryFn: () => folders.list(), retry: false });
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
      {query !== "" && result.status === "success" ? (
        <Answer
          gate={searchModel}
          searched={searchModel.open || keptFilesRead(kept.data)}
          found={found}
          closest={closest}
          notesHolding={notesHolding}
          words={searchWords(query)}
          folderOf={folderNamer(kept.data)}
          onOpen={setOpen}
        />
      ) : null}
      {open ? <OriginalViewer passage={open} workspaceId={shell ? shell.workspaceId : null} onClose={() => setOpen(null)} /> : null}
    </section>
  );
}
