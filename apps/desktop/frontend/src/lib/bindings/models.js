// The on-device models' download state as the signed-in shell shows it.
import { invoke } from "../bridge.js";

export const models = {
  state: () => invoke("models_state"),
  downloadAgain: () => invoke("models_download_again").catch(() => null),
  prefetch: () => invoke("models_prefetch_start").catch(() => null),
};

export const REQUIRED_MODELS = ["embedder", "reranker"];

// "ready", "downloading", "failed", "missing" or null while unknown.
export function modelsSummary(state, required = REQUIRED_MODELS) {
  const list = state && Array.isArray(state.models) ? state.models : null;
  if (!list) return null;
  const wanted = list.filter((m) => m && required.includes(m.id));
  if (wanted.length < required.length) return "missing";
  if (wanted.every((m) => m.status === "ready")) return "ready";
  if (wanted.some((m) => m.status === "failed")) return "failed";
  if (wanted.some((m) => m.status === "downloading")) return "downloading";
  return "missing";
}

// Each progress entry replaces the entry with its id, or is appended.
export function mergeProgress(state, entry) {
  if (!entry || typeof entry.id !== "string") return state;
  const list = state && Array.isArray(state.models) ? state.models : [];
  const i = list.findIndex((m) => m && m.id === entry.id);
  const next = i < 0 ? [...list, entry] : list.map((m, j) => (j === i ? entry : m));
  return { ...(state || {}), models: next };
}
