// The session files chosen in the picker as practice sends them: slot,
// label, whether it is about the user, and the text; a slot that is never
// kept is not sent.
import { isAboutYouSlot, isNeverKeptSlot, slotLabel } from "../sessionFiles/purposes.js";

export async function practiceFileItems(store, choice) {
  const files = choice && Array.isArray(choice.files) ? choice.files.filter((f) => f && typeof f.id === "string") : [];
  if (!store || files.length === 0) return [];
  const texts = await store.texts(files.map((f) => f.id));
  if (!texts || !texts.ok || !Array.isArray(texts.value)) return [];
  const purpose = choice.purpose;
  return texts.value
    .filter((t) => t && (t.slot === 1 || t.slot === 2) && typeof t.text === "string" && t.text.trim() && !isNeverKeptSlot(purpose, t.slot))
    .map((t) => ({ slot: t.slot, label: slotLabel(purpose, t.slot), aboutYou: isAboutYouSlot(purpose, t.slot), text: t.text }));
}

// Files the user chose not to keep are forgotten when the page closes.
export async function forgetUnkept(store, choice) {
  if (!store || !choice || !Array.isArray(choice.files)) return;
  for (const f of choice.files) if (f && !f.keep && typeof f.id === "string") await store.remove(f.id).catch(() => null);
}
