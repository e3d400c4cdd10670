// Private sessions kept on this computer, newest first, for the home page.
import { invoke } from "../bridge.js";
import { unfinishedTaken } from "../live/recovery.js";

// Once what an earlier run left unfinished is kept, so it is among them.
export async function privateSessionsFirstPage() {
  await unfinishedTaken();
  const page = await invoke("private_session_list", {});
  const sessions = page && Array.isArray(page.sessions) ? page.sessions : [];
  return { sessions: sessions.filter((s) => s && typeof s.id === "string"), total: Number(page && page.total) || 0 };
}
