// Notes kept on this computer: list, add, edit, pin and delete.
import { useState } from "react";
import { errorText } from "../../lib/bridge.js";
import { memoryNotes, newNoteId } from "../../lib/bindings/memoryNotes.js";
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { runMutation } from "../../lib/queryCache.js";
import { useShell } from "../shell/SignedInShell.jsx";
import { ConfirmDialog } from "./ConfirmDialog.jsx";
import { ShowMoreLocal } from "./ShowMore.jsx";
import { ErrorMessage } from "../ErrorMessage.jsx";

function NoteForm({ initial = { text: "", tags: "", link: "" }, submitLabel, onSubmit, onCancel }) {
  const [text, setText] = useState(initial.text);
  const [tags, setTags] = useState(initial.tags);
  const [link, setLink] = useState(initial.link);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState(null);
  return (
    <form
      className="note-form"
      onSubmit={async (e) => {
        e.preventDefault();
        if (text.trim() === "") {
          setError("Write something first.");
          return;
        }
        setBusy(true);
        setError(null);
        const ok = await onSubmit({ text, tags, link });
        setBusy(false);
        if (ok) {
          if (!onCancel) {
            setText("");
            setTags("");
            setLink("");
          }
        } else setError("Couldn't save the note. Try again.");
      }}
    >
      <textarea aria-label="Note" placeholder="Write a note" value={text} onChange={(e) => setText(e.target.value)} />
      <input type="text" aria-label="Tags" placeholder="Tags, for example interview, java" value={tags} onChange={(e) => setTags(e.target.value)} />
      <input type="url" aria-label="Link" placeholder="Link (optional)" value={link} onChange={(e) => setLink(e.target.value)} />
      {error ? <ErrorMessage>{error}</ErrorMessage> : null}
      <button type="submit" disabled={busy}>
        {submitLabel}
      </button>
      {onCancel ? (
        <button type="button" onClick={onCancel}>
          Cancel
        </button>
      ) : null}
    </form>
  );
}

export function NotesPanel() {
  const shell = useShell();
  const ws = shell.workspaceId;
  const client = useQueryClient();
  const list = useQuery({ queryKey: ["notes", ws], queryFn: () => memoryNotes.listOrThrow(ws), retry: false });
  const [editing, setEditing] = useState(null);
  const [deleting, setDeleting] = useState(null);
  const [error, setError] = useState(null);
  const refresh = () => client.invalidateQueries({ queryKey: ["notes", ws] });

  const save = async (id, fields, keep = {}) => {
    const ok = await runMutation(client, () =>
      memoryNotes.put(ws, id, { ...keep, text: fields.text, tags: fields.tags, link: fields.link || null }),
    );
    if (ok) refresh();
    return ok;
  };
  const pin = async (note) => {
    setError(null);
    if (await runMutation(client, () => memoryNotes.pin(ws, note.id, !note.pinned))) refresh();
    else setError(note.pinned ? "Couldn't unpin the note." : "Couldn't pin the note.");
  };
  const remove = async () => {
    const ok = await runMutation(client, () => memoryNotes.remove(ws, deleting.id));
    if (ok) {
      setDeleting(null);
      refresh();
    } else setError("Couldn't delete the note. Try again.");
  };

  const notes = Array.isArray(list.data) ? list.data : [];
  return (
    <section id="notes" aria-labelledby="notes-title">
      <h2 id="notes-title">Notes</h2>
      <NoteForm submitLabel="Add note" onSubmit={(fields) => save(newNoteId(), fields, { source: "paste" })} />
      {list.status === "error" ? <ErrorMessage>{`Couldn't read your notes: ${errorText(list.error) || "Something went wrong."}`}</ErrorMessage> : null}
      {list.status === "success" && notes.length === 0 ? <p>No notes yet.</p> : null}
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
              onSubmit={async (fields) => {
                const ok = await save(note.id, fields, { question: note.question, source: note.source });
                if (ok) setEditing(null);
                return ok;
              }}
            />
          ) : (
            <article className="note" aria-label="Note">
              {note.pinned ? <span className="pinned">Pinned</span> : null}
              <p>{note.text}</p>
              {note.tags.length ? <p className="tags">{note.tags.map((t) => `#${t}`).join(" ")}</p> : null}
              {note.link ? (
                <a href={note.link} target="_blank" rel="noreferrer noopener">
                  {note.link}
                </a>
              ) : null}
              <div className="button-row">
                <button onClick={() => setEditing(note.id)}>Edit</button>
                <button onClick={() => pin(note)}>{note.pinned ? "Unpin" : "Pin"}</button>
                <button onClick={() => setDeleting(note)}>Delete</button>
              </div>
            </article>
          )
        }
      />
      {deleting ? (
        <ConfirmDialog title="Delete this note?" confirmLabel="Delete" onConfirm={remove} onCancel={() => setDeleting(null)}>
          <p>{deleting.text.length > 120 ? `${deleting.text.slice(0, 120)}...` : deleting.text}</p>
        </ConfirmDialog>
      ) : null}
    </section>
  );
}
