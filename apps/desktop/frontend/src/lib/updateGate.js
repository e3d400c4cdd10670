// The update gate: "required" blocks the application, "due" asks for an
// update by a date until dismissed for the rest of the page's life.
export const DOWNLOAD_PAGE = "https://brisvander.app/install";

export function createUpdateGate() {
  let state = { required: null, due: null };
  const dismissed = new Set();
  const listeners = new Set();
  const set = (next) => {
    state = next;
    listeners.forEach((fn) => fn(state));
  };
  return {
    get state() {
      return state;
    },
    subscribe(fn) {
      listeners.add(fn);
      return () => listeners.delete(fn);
    },
    raiseRequired(downloadUrl) {
      set({ required: { downloadUrl: downloadUrl || DOWNLOAD_PAGE }, due: null });
    },
    raiseDue(date) {
      if (state.required || Number.isNaN(Date.parse(date)) || dismissed.has(date)) return;
      if (state.due !== date) set({ ...state, due: date });
    },
    dismissDue() {
      if (!state.due) return;
      dismissed.add(state.due);
      set({ ...state, due: null });
    },
  };
}

// The page's one gate, raised by the account-service client.
export const updateGate = createUpdateGate();
