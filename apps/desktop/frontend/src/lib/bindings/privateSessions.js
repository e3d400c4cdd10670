// Private sessions: their summaries kept on this computer only.
import { invoke } from "../bridge.js";
import { telling } from "../queryCache.js";

export const privateSessions = {
  // The kept session's id; with the checkpoint its record so far was kept
  // as, the session replaces that record and is kept under its id.
  save: (session, checkpoint) => invoke("private_session_save", checkpoint ? { session, checkpoint } : { session }),
  list: (before) => invoke("private_session_list", before ? { before } : {}),
  get: (id) => invoke("private_session_get", { id }),
  delete: (id) => invoke("private_session_delete", { id }),
  deleteAll: () => invoke("private_session_delete_all"),
  applyRetention: (retentionDays) => invoke("private_session_apply_retention", { retentionDays }),
  // A running session's record so far (record: {session} for a private one,
  // {liveSessionId} for an ordinary one): the checkpoint's id, or null where
  // nothing can be sealed.
  checkpoint: (workspace, checkpoint, record) =>
    invoke("live_session_checkpoint", { workspace, ...(checkpoint ? { checkpoint } : {}), ...record }),
  // The end of the checkpoint's session began, for endReason: said at once,
  // where a drive that does not answer holds back no word of it.
  markEnd: (workspace, checkpoint, endReason) => invoke("live_session_end_mark", { workspace, checkpoint, endReason }),
  dropCheckpoint: (workspace, checkpoint) => invoke("live_session_checkpoint_drop", { workspace, checkpoint }),
  // What the workspace left unfinished: [{id, savedAtMs, kept, liveSessionId}].
  recover: (workspace) => invoke("live_session_recover", { workspace }),
  egressSummary: (sinceMs, untilMs) => invoke("egress_summary", { sinceMs, untilMs }),
};

// History and Home hear of a session kept or removed, wherever it was done
// (a session ended from the tray while History is open).
for (const name of ["save", "delete", "deleteAll", "applyRetention"]) privateSessions[name] = telling("sessions", privateSessions[name]);
