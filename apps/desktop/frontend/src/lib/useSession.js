import { useMemo, useSyncExternalStore } from "react";
import { readSession, readEnrollment, subscribeSession } from "./session.js";

// The current session and enrollment, redrawn when either changes. The
// snapshot is a string so an unchanged record is the same snapshot.
function snapshot() {
  return JSON.stringify([readSession(), readEnrollment()]);
}

export function useSession() {
  const text = useSyncExternalStore(subscribeSession, snapshot);
  // The same records for the same snapshot, so effects that name them run
  // again only when they change.
  return useMemo(() => {
    const [session, enrollment] = JSON.parse(text);
    return { session, enrollment };
  }, [text]);
}
