import { useSyncExternalStore } from "react";
import { readSession, readEnrollment, subscribeSession } from "./session.js";

// The current session and enrollment, redrawn when either changes. The
// snapshot is a string so an unchanged record is the same snapshot.
function snapshot() {
  return JSON.stringify([readSession(), readEnrollment()]);
}

export function useSession() {
  const text = useSyncExternalStore(subscribeSession, snapshot);
  const [session, enrollment] = JSON.parse(text);
  return { session, enrollment };
}
