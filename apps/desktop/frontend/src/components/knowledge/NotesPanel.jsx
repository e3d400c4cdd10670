// Notes kept on this computer: list, add, edit, pin and delete.
import { useEffect, useState } from "react";
import { errorText } from "../../lib/bridge.js";
import { memoryNotes, newNoteId, NOTE_REFUSED, NOTE_TEXT_MAX, noteRefusal, splitNoteText, textStart, unreadableNotesText } from "../../lib/bindings/memoryNotes.js";
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { asOneChange, runMutation } from "../../lib/queryCache.js";
import { useShell } from "../shell/SignedInShell.jsx";
import { ConfirmDialog } from "./ConfirmDialog.jsx";
import { ShowMoreLocal } from "./ShowMore.jsx";
import { ErrorMessage } from "../ErrorMessage.jsx";
import { KeyringLocked } from "../KeyringLocked.jsx";
import { RemoveWhatCantBeOpened } from "../RemoveWhatCantBeOpened.jsx";
import { plural } from "../../lib/numbers.js";
import { holdsWords, searchWords } from "../../lib/searchWords.js";
import { isDataFolderRefusal } from "../../lib/dataFolder.js";

// A refusal in its own words is the keyring's missing key's, unless it is the data folder's.
const isKeyRefusal = (why) => typeof why === "string" && !isDataFolderRefusal(why);

export const NOTES_KEYRING_LOCKED = "Unlock your login keyring to open your notes.";

// How long an edited note says "Saved".
const SAVED_MS = 4000;
// The counter shows once a note comes this near its limit.
const COUNTER_FROM = Math.floor(NOTE_TEXT_MAX * 0.9);
const number = (n) => n.toLocaleString("en-US");

// A note holds NOTE_TEXT_MAX characters: nearer than COUNTER_FROM the form
// counts them, and past the limit it keeps every character typed and
// refuses to save, offering to split the text into notes that fit.
// A note refused while the workspace holds items its key can't open offers
// their removal beside the refusal (workspaceId; onUnblocked once they went).
function NoteForm({ initial = { text: "", tags: "", link: "" }, submitLabel, onSubmit, onSplit = null, onCancel, workspaceId, onUnblocked = () => {} }) {
  const [text, setText] = useState(initial.text);
  const [tags, setTags] = useState(initial.tags);
  const [link, setLink] = useState(initial.link);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState(null);
  // The refusal said why in its own words: the keyring's missing key.
  const [refusedForKey, setRefusedForKey] = useState(false);
  const refuse = (text, forKey = false) => {
    setError(text);
    setRefusedForKey(forKey);
  };
  const length = text.trim().length;
  const over = length > NOTE_TEXT_MAX;
  const pieces = over && onSplit ? splitNoteText(text).length : 0;
  const cleared = () => {
    if (!onCancel) {
      setText("");
      setTags("");
      setLink("");
    }
  };
  const split = async () => {
    const refused = noteRefusal({ link, tags });
    if (refused) return refuse(refused);
    setBusy(true);
    refuse(null);
    const { saved, why } = await onSplit({ text, tags, link });
    setBusy(false);
    if (saved === pieces) cleared();
    // What was saved leaves the field; the rest stays to try again.
    else {
      setText(splitNoteText(text).slice(saved).join("\n\n"));
      refuse(`Saved ${number(saved)} of ${number(pieces)} notes. ${why ?? "Couldn't save the rest. Try again."}`, isKeyRefusal(why));
    }
  };
  return (
    <>
      <form
        className="note-form"
        aria-label={submitLabel === "Save" ? "Edit the note" : "Write a note"}
        onSubmit={async (e) => {
          e.preventDefault();
          if (text.trim() === "") {
            refuse("Write something first.");
            return;
          }
          if (over) return;
          const refused = noteRefusal({ text, link, tags });
          if (refused) return refuse(refused);
          setBusy(true);
          refuse(null);
          const ok = await onSubmit({ text, tags, link });
          setBusy(false);
          if (ok === true) cleared();
          // A refusal that says why is shown as it is: trying again would not help.
          else refuse(typeof ok === "string" ? ok : "Couldn't save the note. Try again.", isKeyRefusal(ok));
        }}
      >
        <textarea
          autoFocus
          aria-label="Note"
          placeholder="Write a note"
          value={text}
          aria-invalid={over ? "true" : undefined}
          aria-describedby={length >= COUNTER_FROM ? `${submitLabel}-note-count` : undefined}
          onChange={(e) => setText(e.target.value)}
        />
        {length >= COUNTER_FROM ? (
          <p id={`${submitLabel}-note-count`} className={over ? "note-count over" : "note-count"} role={over ? "alert" : undefined}>
            {over
              ? `${NOTE_REFUSED.text(length)} Shorten it${pieces > 1 ? `, or split it into ${number(pieces)} notes` : ""}.`
              : `${number(length)} of ${number(NOTE_TEXT_MAX)} characters`}
          </p>
        ) : null}
        <div className="note-form-fields">
          <input type="text" aria-label="Tags" placeholder="Tags, for example interview, java" value={tags} onChange={(e) => setTags(e.target.value)} />
          <input type="url" aria-label="Link" placeholder="Link (optional)" value={link} onChange={(e) => setLink(e.target.value)} />
        </div>
        {error ? <ErrorMessage>{error}</ErrorMessage> : null}
        <div className="button-row">
          {over && pieces > 1 ? (
            <button type="button" className="primary" onClick={split} disabled={busy}>
              {`Split into ${number(pieces)} notes`}
            </button>
          ) : (
            <button type="submit" className="primary" disabled={busy || over}>
              {submitLabel}
            </button>
          )}
          {onCancel ? (
            <button type="button" onClick={onCancel}>
              Cancel
            </button>
          ) : null}
        </div>
      </form>
      {/* Outside the form: the question's buttons are no submit of the note. */}
      {refusedForKey ? (
        <RemoveWhatCantBeOpened
          workspaceId={workspaceId}
          onRemoved={() => {
            refuse(null);
            onUnblocked();
          }}
        />
      ) : null}
    </>
  );
}

// A long note shows its first lines with "Show all"; line breaks stay.
const SHORT_LINES = 6;
const SHORT_CHARS = 480;
function NoteText({ text }) {
  const [all, setAll] = useState(false);
  const long = text.length > SHORT_CHARS || text.split("\n").length > SHORT_LINES;
  if (!long) return <p className="note-text">{text}</p>;
  return (
    <>
      <p className={all ? "note-text" : "note-text clamped"}>{text}</p>
      <button type="button" aria-expanded={all} onClick={() => setAll(!all)}>
        {all ? "Show less" : "Show all"}
      </button>
    </>
  );
}

// The notes kept for the workspace, one read shared by the page.
export function useNotes(ws, enabled = true) {
  return useQuery({ queryKey: ["notes", ws], queryFn: () => memoryNotes.listOrThrow(ws), retry: false, enabled });
}

// The notes holding every word of a search, in their text, tags or link.
export function notesHolding(notes, query) {
  const words = searchWords(query);
  if (!words.length || !Array.isArray(notes)) return [];
  return notes.filter((n) => holdsWords([n.text, ...(n.tags || []), n.link || ""].join(" "), words));
}

// search: the words of the page's search, which the list is filtered by.
export function NotesPanel({ search = "" }) {
  const shell = useShell();
  const ws = shell.workspaceId;
  const client = useQueryClient();
  const list = useNotes(ws);
  // Notes kept but sealed with a key that is gone: said, and removed only on asking.
  const unreadable = useQuery({ queryKey: ["notes", ws, "unreadable"], queryFn: () => memoryNotes.unreadable(ws), retry: false });
  const [editing, setEditing] = useState(null);
  const [deleting, setDeleting] = useState(null);
  const [removingUnreadable, setRemovingUnreadable] = useState(false);
  const [error, setError] = useState(null);
  // The form to write a note opens on asking, and by itself from "Add a note".
  const [writing, setWriting] = useState(() => typeof location !== "undefined" && location.hash === "#notes");
  const refresh = () => client.invalidateQueries({ queryKey: ["notes", ws] });
  // A note saved from its edit is newest now and moves to the top of the
  // list: the page follows it there and says it was saved.
  const [saved, setSaved] = useState(null);
  const notesData = list.data;
  useEffect(() => {
    if (!saved || !Array.isArray(notesData) || !notesData.some((n) => n.id === saved)) return undefined;
    const el = typeof document !== "undefined" ? [...document.querySelectorAll("article[data-note]")].find((a) => a.dataset.note === saved) : null;
    if (el) {
      if (el.scrollIntoView) el.scrollIntoView({ block: "center" });
      el.focus({ preventScroll: true });
    }
    const t = setTimeout(() => setSaved(null), SAVED_MS);
    return () => clearTimeout(t);
  }, [saved, notesData]);

  // True when saved, else false or the refusal's own sentence.
  const save = async (id, fields, keep = {}) => {
    const ok = await runMutation(client, () =>
      memoryNotes.save(ws, id, { ...keep, text: fields.text, tags: fields.tags, link: fields.link || null }),
    );
    if (ok === true) refresh();
    return ok;
  };
  // Each piece a note of its own, in order; the number saved, and why the
  // next wasn't when the refusal said. The form closes only once every
  // piece is saved: otherwise it keeps the rest.
  const saveSplit = async (fields) => {
    const pieces = splitNoteText(fields.text);
    let saved = 0;
    let why = null;
    await asOneChange(async () => {
      for (const text of pieces) {
        const ok = await runMutation(client, () => memoryNotes.save(ws, newNoteId(), { text, tags: fields.tags, link: fields.link || null, source: "paste" }));
        if (ok !== true) {
          if (typeof ok === "string") why = ok;
          break;
        }
        saved += 1;
      }
    });
    refresh();
    if (saved === pieces.length) setWriting(false);
    return { saved, why };
  };
  // A refusal that says why (the data folder's reason) is shown as it is.
  const refused = (ok, otherwise) => setError(typeof ok === "string" ? ok : otherwise);
  const pin = async (note) => {
    setError(null);
    const ok = await runMutation(client, () => memoryNotes.pin(ws, note.id, !note.pinned));
    if (ok === true) refresh();
    else refused(ok, note.pinned ? "Couldn't unpin the note." : "Couldn't pin the note.");
  };
  const remove = async () => {
    const ok = await runMutation(client, () => memoryNotes.remove(ws, deleting.id));
    if (ok === true) {
      setDeleting(null);
      refresh();
    } else refused(ok, "Couldn't delete the note. Try again.");
  };

  const removeUnreadable = async () => {
    const ok = await runMutation(client, () => memoryNotes.removeUnreadable(ws));
    setRemovingUnreadable(false);
    if (ok === true) refresh();
    else refused(ok, "Couldn't remove the notes that can't be opened. Try again.");
  };

  const all = Array.isArray(list.data) ? list.data : [];
  const filtering = searchWords(search).length > 0 && all.length > 0;
  const notes = filtering ? notesHolding(all, search) : all;
  const unreadableCount = unreadable.data || 0;
  return (
    <section id="notes" aria-labelledby="notes-title">
      <div className="section-head">
        <h2 id="notes-title">Notes</h2>
        {!writing && !(list.status === "success" && all.length === 0 && unreadableCount === 0) ? <button onClick={() => setWriting(true)}>Write a note</button> : null}
      </div>
      {writing ? (
        <NoteForm
          submitLabel="Add note"
          onSubmit={async (fields) => {
            const ok = await save(newNoteId(), fields, { source: "paste" });
            if (ok === true) setWriting(false);
            return ok;
          }}
          onSplit={saveSplit}
          onCancel={() => setWriting(false)}
          workspaceId={ws}
          onUnblocked={refresh}
        />
      ) : null}
      {list.status === "error" && errorText(list.error).startsWith("key_denied: ") ? (
        <KeyringLocked onTryAgain={refresh}>{NOTES_KEYRING_LOCKED}</KeyringLocked>
      ) : list.status === "error" ? (
        <ErrorMessage>{`Couldn't read your notes: ${errorText(list.error) || "Something went wrong."}`}</ErrorMessage>
      ) : null}
      {unreadableCount > 0 ? (
        <div className="notes-unreadable" role="status">
          <p>{unreadableNotesText(unreadableCount)}</p>
          <p>{unreadableCount === 1 ? "It opens again once that key is back. Removing it can't be undone." : "They open again once that key is back. Removing them can't be undone."}</p>
          <button className="destructive" onClick={() => setRemovingUnreadable(true)}>
            {unreadableCount === 1 ? "Remove it" : "Remove them"}
          </button>
        </div>
      ) : null}
      {filtering ? (
        <p role="status" className="notes-filter">
          {notes.length ? `${plural(notes.length, "note holds", "notes hold")} the words searched for.` : "No note holds the words searched for."}
        </p>
      ) : null}
      {list.status === "success" && all.length === 0 && unreadableCount === 0 && !writing ? (
        <div className="empty-state">
          <p>No notes yet.</p>
          <button onClick={() => setWriting(true)}>Write a note</button>
        </div>
      ) : null}
      {error ? <ErrorMessage>{error}</ErrorMessage> : null}
      <ShowMoreLocal
        items={notes}
        rowKey={(n) => n.id}
        moreLabel="Show more notes"
        renderRow={(note) =>
          editing === note.id ? (
            <NoteForm
              initial={{ text: note.text, tags: note.tags.join(" "), link: note.link ?? "" }}
              submitLabel="Save"
              onCancel={() => setEditing(null)}
              workspaceId={ws}
              onUnblocked={refresh}
              onSubmit={async (fields) => {
                const ok = await save(note.id, fields, { question: note.question, source: note.source });
                if (ok === true) {
                  setEditing(null);
                  setSaved(note.id);
                }
                return ok;
              }}
            />
          ) : (
            <article className="note" aria-label="Note" data-note={note.id} tabIndex={-1}>
              {/* Marks of the note, not lines of its text: badges above it. */}
              {saved === note.id || note.pinned ? (
                <p className="note-badges">
                  {note.pinned ? <span className="badge">Pinned</span> : null}
                  {saved === note.id ? (
                    <span role="status" className="badge success">
                      Saved
                    </span>
                  ) : null}
                </p>
              ) : null}
              <NoteText text={note.text} />
              {note.tags.length ? <p className="tags">{note.tags.map((t) => `#${t}`).join(" ")}</p> : null}
              {note.link ? (
                <a href={note.link} target="_blank" rel="noreferrer noopener">
                  {note.link}
                </a>
              ) : null}
              <div className="button-row">
                <button onClick={() => setEditing(note.id)}>Edit</button>
                <button onClick={() => pin(note)}>{note.pinned ? "Unpin" : "Pin"}</button>
                <button className="destructive" onClick={() => setDeleting(note)}>
                  Delete
                </button>
              </div>
            </article>
          )
        }
      />
      {removingUnreadable ? (
        <ConfirmDialog
          title={unreadableCount === 1 ? "Remove the note that can't be opened?" : "Remove the notes that can't be opened?"}
          confirmLabel="Remove"
          onConfirm={removeUnreadable}
          onCancel={() => setRemovingUnreadable(false)}
        >
          <p>{unreadableNotesText(unreadableCount)}</p>
        </ConfirmDialog>
      ) : null}
      {deleting ? (
        <ConfirmDialog title="Delete this note?" confirmLabel="Delete" onConfirm={remove} onCancel={() => setDeleting(null)}>
          <p>{deleting.text.length > 120 ? `${textStart(deleting.text, 120)}...` : deleting.text}</p>
        </ConfirmDialog>
      ) : null}
    </section>
  );
}
