// The files chosen in the session files picker as the live session takes
// them: each with its slot's short name, its text and whether it describes
// the user; and the files not kept for next time, dropped at the end.
import { isAboutYouSlot, slotShortName } from "../sessionFiles/purposes.js";

// choice: the picker's {purpose, files}; store: the store the files live in.
export function sessionFilesSource(store, choice) {
  const files = choice && Array.isArray(choice.files) ? choice.files.filter((f) => f && typeof f.id === "string") : [];
  const purpose = choice ? choice.purpose : null;
  return {
    async load() {
      if (!store || !files.length) return [];
      const ids = files.map((f) => f.id);
      const texts = await store.texts(ids);
      if (!texts.ok) return [];
      let terms = [];
      if (typeof store.terms === "function") {
        const t = await store.terms(ids).catch(() => null);
        terms = t && t.ok && t.value && Array.isArray(t.value.terms) ? t.value.terms.filter((x) => typeof x === "string") : [];
      }
      return texts.value.map((t, i) => ({
        id: t.id,
        name: slotShortName(purpose, t.slot),
        text: typeof t.text === "string" ? t.text : "",
        keep: files.find((f) => f.id === t.id)?.keep === true,
        local: store.local === true,
        aboutYou: isAboutYouSlot(purpose, t.slot),
        terms: i === 0 ? terms : [],
      }));
    },
    async forget() {
      if (!store) return;
      for (const f of files) if (!f.keep) await store.remove(f.id).catch(() => null);
    },
  };
}
