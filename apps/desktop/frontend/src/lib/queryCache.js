// The rules of the application's queries (command reads and account-service
// reads) on TanStack Query: a failed query is tried again up to 3 times,
// never after a "timeout" error; queries that fetch without data and pending
// changes drive the progress bar.
import { QueryClient } from "@tanstack/react-query";
import { errorText } from "./bridge.js";
import { appProgress } from "./progressBar.js";
import { listenWhileMounted } from "./bindings/signedIn.js";
import { hasSession, signInEpoch, subscribeSession } from "./session.js";

export const MAX_RETRIES = 3;

export function isTimeout(error) {
  return (error && error.code === "timeout") || errorText(error) === "timeout";
}

// failuresBefore: how many times the query had failed before this failure.
export function shouldRetry(failuresBefore, error) {
  return !isTimeout(error) && failuresBefore < MAX_RETRIES;
}

// One progress mark for each query that fetches without data and each
// pending change; the mark ends when that stops.
function driveProgress(client, progress) {
  const marks = new Map();
  const track = (item, busy) => {
    const end = marks.get(item);
    if (busy && !end) {
      const bar = progress();
      if (bar) marks.set(item, bar.begin());
    } else if (!busy && end) {
      marks.delete(item);
      end();
    }
  };
  const unsubQueries = client.getQueryCache().subscribe(({ query, type }) => {
    if (type === "removed") return track(query, false);
    track(query, query.state.fetchStatus === "fetching" && query.state.data === undefined);
  });
  const unsubChanges = client.getMutationCache().subscribe(({ mutation, type }) => {
    if (!mutation) return;
    track(mutation, type !== "removed" && mutation.state.status === "pending");
  });
  return () => {
    unsubQueries();
    unsubChanges();
    for (const end of marks.values()) end();
    marks.clear();
  };
}

// What a change on this computer leaves stale. The calls that make a change
// tell it (`changed`), the back end's events tell what it changes by itself,
// and every mounted query client reads those queries again, so a page shows
// the change while it is open, whoever made it (the tray, the phone, another
// page).
export const STALE_AFTER = {
  sessions: [["history", "private"], ["history", "kept"], ["recent", "here"]],
  accountSessions: [["history", "account"], ["recent", "account"]],
  folders: [["folders"], ["search"]],
  notes: [["notes"], ["practice", "notes"]],
};
const BACK_END_CHANGES = { "folder-reindex-batch-event": "folders", "folder-catch-up-event": "folders" };

const hearers = new Set();
let holding = 0;
const held = new Set();
export function changed(what) {
  if (holding > 0) return void held.add(what);
  for (const hear of [...hearers]) hear(what);
}

// The changes `fn` makes, told once as it settled: a text split into many
// notes is read again once, not once for each.
export async function asOneChange(fn) {
  holding++;
  try {
    return await fn();
  } finally {
    if (--holding === 0) {
      const told = [...held];
      held.clear();
      told.forEach(changed);
    }
  }
}

// The call `fn` with its change told once it settled: one that failed may have done part of it.
export function telling(what, fn) {
  return async (...args) => {
    try {
      return await fn(...args);
    } finally {
      changed(what);
    }
  };
}

function followChanges(client, onSignIn) {
  // A read still on its way is let finish, and the query read once more
  // after it however many changes were told meanwhile: a run of them (a
  // note split into many, rescans while a drive does not answer) never
  // stacks reads of one list on the back end.
  const after = new Set();
  let stopped = false;
  const refresh = (query) => {
    const running = query.state.fetchStatus !== "idle" && query.promise;
    if (!running) return void client.invalidateQueries({ queryKey: query.queryKey, exact: true });
    if (after.has(query)) return;
    after.add(query);
    const again = () => {
      after.delete(query);
      if (!stopped && client.getQueryCache().get(query.queryHash) === query) refresh(query);
    };
    running.then(again, again);
  };
  const hear = (what) => {
    for (const queryKey of STALE_AFTER[what] || []) client.getQueryCache().findAll({ queryKey }).forEach(refresh);
  };
  hearers.add(hear);
  const stops = Object.entries(BACK_END_CHANGES).map(([event, what]) => listenWhileMounted(event, () => hear(what)));
  stops.push(subscribeSession(onSignIn));
  return () => {
    stopped = true;
    hearers.delete(hear);
    stops.forEach((stop) => stop());
  };
}

// A client follows the changes while a page holds it (mounted by its provider).
function followWhileMounted(client) {
  const mount = client.mount.bind(client);
  const unmount = client.unmount.bind(client);
  let mounts = 0;
  let stop = null;
  // What one user read is no one else's: at each sign-in and sign-out the
  // answers of the pages no longer shown are dropped, with any read of
  // theirs still on its way, so none answered after the change is shown to
  // the next user; a page shown across a sign-in reads anew. The pages shown
  // at a sign-out are left as they go.
  let epoch = signInEpoch();
  const forgetOnSignIn = () => {
    if (signInEpoch() === epoch) return;
    epoch = signInEpoch();
    client.removeQueries({ type: "inactive" });
    if (hasSession()) client.resetQueries();
  };
  client.mount = () => {
    mount();
    if (mounts++ > 0) return;
    forgetOnSignIn();
    stop = followChanges(client, forgetOnSignIn);
  };
  client.unmount = () => {
    unmount();
    if (--mounts === 0 && stop) {
      stop();
      stop = null;
    }
  };
}

export function createQueryClient({ retry = shouldRetry, progress = appProgress } = {}) {
  const client = new QueryClient({
    defaultOptions: {
      // Commands answer on this computer whether or not it is online, and a
      // window coming back into focus is no reason to ask again.
      queries: { retry, networkMode: "always", refetchOnWindowFocus: false, refetchOnReconnect: false },
      mutations: { retry: false, networkMode: "always" },
    },
  });
  if (progress) driveProgress(client, progress);
  followWhileMounted(client);
  return client;
}

let shared;
export function appQueryClient() {
  if (!shared) shared = createQueryClient();
  return shared;
}

// A change sent to the back end, counted as pending while it runs. The
// change starts at once, in the caller's turn, as a click expects.
export function runMutation(client, fn) {
  let running;
  try {
    running = Promise.resolve(fn());
  } catch (error) {
    running = Promise.reject(error);
  }
  return client.getMutationCache().build(client, { mutationFn: () => running }).execute(undefined);
}
