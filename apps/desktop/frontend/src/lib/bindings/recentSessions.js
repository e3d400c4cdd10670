// Private sessions kept on this computer, newest first, for the home page.
import { invoke } from "../bridge.js";

export async function privateSessionsFirstPage() {
  const page = await invoke("private_session_list", {});
  const sessions = page && Array.isArray(page.sessions) ? page.sessions : [];
  return { sessions: sessions.filter((s) => s && typeof s.id === "string"), total: Number(page && page.total) || 0 };
}
