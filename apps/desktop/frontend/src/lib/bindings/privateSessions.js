// Private sessions: their summaries kept on this computer only.
import { invoke } from "../bridge.js";

export const privateSessions = {
  // The kept session's id.
  save: (session) => invoke("private_session_save", { session }),
  list: (before) => invoke("private_session_list", before ? { before } : {}),
  get: (id) => invoke("private_session_get", { id }),
  delete: (id) => invoke("private_session_delete", { id }),
  deleteAll: () => invoke("private_session_delete_all"),
  applyRetention: (retentionDays) => invoke("private_session_apply_retention", { retentionDays }),
  egressSummary: (sinceMs, untilMs) => invoke("egress_summary", { sinceMs, untilMs }),
};
