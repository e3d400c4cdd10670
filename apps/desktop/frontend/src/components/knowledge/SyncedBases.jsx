// Knowledge bases of the account, and which of them are synced to this
// computer; forgetting one removes its copy here.
import { useState } from "react";
import { accountGetOffered, hasAccount } from "../../lib/accountApi.js";
import { bundles } from "../../lib/bindings/signedIn.js";
import { originals } from "../../lib/bindings/originals.js";
import { dropSyncRecord } from "../../lib/baseSync/records.js";
import { useBaseSync } from "../../lib/baseSync/useBaseSync.js";
import { errorText, invoke } from "../../lib/bridge.js";
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { runMutation } from "../../lib/queryCache.js";
import { AppLink } from "../shell/AppLink.jsx";
import { useShell } from "../shell/SignedInShell.jsx";
import { ConfirmDialog } from "./ConfirmDialog.jsx";
import { useAccountKind } from "../settings/common.jsx";
import { ErrorMessage } from "../ErrorMessage.jsx";

const BASE_ID = /^[A-Za-z0-9_-]{1,64}$/;

export const NOT_AVAILABLE = "Knowledge bases come with an online Brisvander account.";

export function accountBases(answer) {
  const list = answer && Array.isArray(answer.knowledgeBases) ? answer.knowledgeBases : [];
  return list
    .filter((b) => b && typeof b.id === "string" && BASE_ID.test(b.id))
    .map((b) => ({ id: b.id, name: typeof b.name === "string" && b.name.trim() ? b.name : b.id, documents: Number.isInteger(b.documentCount) ? b.documentCount : null }));
}

export function SyncedBases() {
  const shell = useShell();
  const client = useQueryClient();
  const account = hasAccount();
  const kind = useAccountKind();
  const here = useQuery({ queryKey: ["bases", "here"], queryFn: () => bundles.syncedList(), enabled: shell.desktop, retry: false });
  const remote = useQuery({ queryKey: ["bases", "account"], queryFn: () => accountGetOffered("/knowledge/knowledge-bases"), enabled: account });
  const [forgetting, setForgetting] = useState(null);
  const [error, setError] = useState(null);
  const [busy, setBusy] = useState(false);
  const engine = useBaseSync();
  const pinnedList = useQuery({ queryKey: ["originals-pinned", shell.workspaceId], queryFn: () => invoke("originals_pinned", { workspaceId: shell.workspaceId }).catch(() => []), enabled: shell.desktop && Boolean(shell.workspaceId) });
  const pinned = new Set(Array.isArray(pinnedList.data) ? pinnedList.data : []);
  const [pinError, setPinError] = useState(null);
  const pin = async (base, on) => {
    setPinError(null);
    try {
      const took = await runMutation(client, () => engine.pin(base.id, on));
      if (!took) setPinError(`Couldn't change whether ${base.name} is kept whole on this computer.`);
    } catch (e) {
      setPinError(`Couldn't change whether ${base.name} is kept whole on this computer: ${errorText(e) || "Something went wrong."}`);
    } finally {
      client.invalidateQueries({ queryKey: ["originals-pinned"] });
    }
  };

  const synced = new Set(Array.isArray(here.data) ? here.data.filter((id) => typeof id === "string") : []);
  const bases = accountBases(remote.data);
  for (const id of synced) if (!bases.some((b) => b.id === id)) bases.push({ id, name: id, documents: null });

  const forget = async () => {
    setBusy(true);
    setError(null);
    try {
      await runMutation(client, async () => {
        await bundles.forget(forgetting.id);
        await originals.forgetBase(shell.workspaceId, forgetting.id);
      });
      dropSyncRecord(shell.workspaceId, forgetting.id);
      shell.notify(`${forgetting.name} is no longer kept on this computer.`);
      setForgetting(null);
    } catch (e) {
      setError(errorText(e) || "Something went wrong.");
    } finally {
      setBusy(false);
      client.invalidateQueries({ queryKey: ["bases"] });
    }
  };

  // The account on this computer can have no knowledge base: the section
  // shows only what an earlier account synced here, for forgetting it.
  if (kind !== "remote" && here.status !== "error" && synced.size === 0) return null;

  return (
    <section aria-labelledby="bases-title">
      <h2 id="bases-title">Synced knowledge bases</h2>
      {here.status === "error" ? <ErrorMessage>{`Couldn't list the knowledge bases on this computer: ${errorText(here.error) || "Something went wrong."}`}</ErrorMessage> : null}
      {remote.status === "error" ? <ErrorMessage>{`Couldn't load your account's knowledge bases: ${errorText(remote.error) || "Something went wrong."}`}</ErrorMessage> : null}
      {bases.length === 0 && (here.status === "success" || !shell.desktop) ? <p>No knowledge base is synced to this computer.</p> : null}
      {!account || (remote.status === "success" && remote.data === null) ? <p>{NOT_AVAILABLE}</p> : null}
      {bases.length ? (
        <ul aria-label="Knowledge bases" className="rows">
          {bases.map((b) => (
            <li key={b.id} className="row-item">
              <span className="row-label">
                <AppLink to={`/knowledge/${encodeURIComponent(b.id)}`}>{b.name}</AppLink>
                {b.documents !== null ? <span className="row-detail">{`${b.documents} ${b.documents === 1 ? "document" : "documents"}`}</span> : null}
              </span>
              <span className="row-value">
                {synced.has(b.id) ? <span className="badge success">On this computer</span> : null}
                {synced.has(b.id) && engine ? (
                  <label>
                    <input type="checkbox" checked={pinned.has(b.id)} onChange={(e) => pin(b, e.target.checked)} /> Keep all its original files here
                  </label>
                ) : null}
              </span>
              {synced.has(b.id) ? (
                <span className="row-action">
                  <button className="destructive" onClick={() => setForgetting(b)}>
                    Forget on this computer
                  </button>
                </span>
              ) : null}
            </li>
          ))}
        </ul>
      ) : null}
      {pinError ? <ErrorMessage>{pinError}</ErrorMessage> : null}
      {forgetting ? (
        <ConfirmDialog
          title={`Forget ${forgetting.name} on this computer?`}
          confirmLabel="Forget"
          busy={busy}
          onConfirm={forget}
          onCancel={() => {
            setForgetting(null);
            setError(null);
          }}
        >
          <p>Its passages and original copies are removed from this computer. The knowledge base stays in your account.</p>
          {error ? <ErrorMessage>{`Couldn't forget the knowledge base: ${error}`}</ErrorMessage> : null}
        </ConfirmDialog>
      ) : null}
    </section>
  );
}
