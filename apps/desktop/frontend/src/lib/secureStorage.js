// The secure-storage step of every desktop start, before the first render:
// an optional heads-up, then the saved sign-in read from the secret store
// against a time limit, with a waiting text, a timed-out screen and one for
// a locked keyring whose unlock prompt was cancelled. The
// application renders after it whatever the result: a failed read never
// blocks start.
import { DEVICE_TOKEN_ACCOUNT, keychain as keychainBindings, savedSignIn, SIGN_IN_RECORDS_ACCOUNT } from "./islands.js";
import { errorText } from "./bridge.js";
import { ENROLLMENT_KEY, SESSION_KEY, setSignInNotice, tokenMemory } from "./session.js";

export const READ_LIMIT_MS = 90_000;
export const READ_LIMIT_PROMPT_MS = 300_000;
export const WAITING_AFTER_MS = 3_000;

export const TEXTS = {
  headsUpTitle: "Brisvander was updated",
  headsUpBody: (prompts) =>
    prompts === 1
      ? "This computer will ask once for permission to let Brisvander open its saved sign-in."
      : `This computer will ask ${prompts} times for permission to let Brisvander open its saved sign-in and keys.`,
  waitingTitle: "Opening Brisvander",
  waitingBody: "Waiting for your login keyring to be unlocked",
  timedOut: "This computer's secure storage didn't answer in time. Try again.",
  signInTimedOut:
    "Brisvander couldn't read your saved sign-in because this computer's secure storage didn't answer in time. Please sign in again.",
  keyringLocked: "Unlock your login keyring to open your saved sign-in.",
  signInUnavailable: "Brisvander couldn't open your saved sign-in on this computer. Please sign in again.",
  signInFolderCopied:
    "This data folder is a copy of another one, so it opens signed out: its sign-in stays with the folder it was copied from. Sign in to use this copy.",
};

function hasItem(key) {
  try {
    return localStorage.getItem(key) !== null;
  } catch {
    return false;
  }
}

function outcomeOf(failure) {
  return errorText(failure).startsWith("denied: ") ? "denied" : "unavailable";
}

// Takes what the secret store answered: the records it keeps back into
// browser storage, tokens to memory, an older layout's token from browser
// storage into the secret store, and no token left in browser storage. A
// token without its record is what a sign-out the secret store refused left
// there: it goes now. So does one the page marked as a refused sign-out's,
// before it is paired with whatever record browser storage holds since (the
// next account's, whose own token write may have been refused too).
async function take([sessionAnswer, deviceAnswer, recordsAnswer], store) {
  if (recordsAnswer && recordsAnswer.status === "fulfilled") await tokenMemory.takeKeptRecords(recordsAnswer.value, store);
  const saved = (answer) => answer.status === "fulfilled" && typeof answer.value === "string" && answer.value !== "";
  if (sessionAnswer.status === "fulfilled") {
    const record = tokenMemory.rawRecord(SESSION_KEY);
    const older = record && typeof record.refreshToken === "string" ? record.refreshToken : "";
    const left = saved(sessionAnswer) && tokenMemory.hasTokenLeft();
    const token = saved(sessionAnswer) && !left ? sessionAnswer.value : older;
    if (left) await store.clear().then(tokenMemory.tokenCleared, () => undefined);
    else if (!saved(sessionAnswer)) tokenMemory.tokenCleared();
    if (!record && token) await store.clear().catch(() => undefined);
    else if (token) tokenMemory.setToken(token);
    if (older) {
      if (!sessionAnswer.value) await store.store(older).catch(() => undefined);
      tokenMemory.writeRecord(SESSION_KEY, { ...record, refreshToken: "" });
    }
  }
  if (deviceAnswer.status === "fulfilled") {
    const record = tokenMemory.rawRecord(ENROLLMENT_KEY);
    const older = record && typeof record.refreshToken === "string" ? record.refreshToken : "";
    const token = saved(deviceAnswer) ? deviceAnswer.value : older;
    if (!record && token) await store.clear(DEVICE_TOKEN_ACCOUNT).catch(() => undefined);
    else if (token) tokenMemory.setDeviceToken(token);
    if (record && "refreshToken" in record) {
      if (older && !deviceAnswer.value) await store.store(older, DEVICE_TOKEN_ACCOUNT).catch(() => undefined);
      const { refreshToken: _, ...kept } = record;
      tokenMemory.writeRecord(ENROLLMENT_KEY, kept);
    }
  }
}

// show(screen) draws a start screen: {kind: "heads-up", prompts, onContinue},
// {kind: "waiting", onRetry}, {kind: "timed-out", onRetry, onSignInAgain},
// {kind: "keyring-locked", onRetry, onSignInAgain}, or null.
// Resolves to "read", "denied", "timed_out" or "unavailable".
export async function runSecureStorageStep({ show = () => {}, keychain = keychainBindings, store = savedSignIn } = {}) {
  const itemsHint = hasItem(ENROLLMENT_KEY) || hasItem(SESSION_KEY);
  // A sign-in to open; after a sign-out there is none, and nothing to say.
  const signedIn = hasItem(SESSION_KEY);
  const headsUp = await keychain.headsUpNeeded(itemsHint);
  if (headsUp.needed) {
    await new Promise((resolve) => show({ kind: "heads-up", prompts: headsUp.prompts, onContinue: resolve }));
    show(null);
  }
  const promptExpected = headsUp.needed && headsUp.prompts > 0;
  const limit = promptExpected ? READ_LIMIT_PROMPT_MS : READ_LIMIT_MS;

  let result;
  // Every read asked so far: after a time-out the first one to answer ends the wait.
  const reads = [];
  // After a Try again the waiting text shows at once.
  let waitingNow = false;
  for (;;) {
    const epoch = tokenMemory.epoch;
    // The records first: with them the folder may take an earlier version's
    // saved sign-in as its own, tokens and all.
    const answer = Promise.allSettled([store.load(SIGN_IN_RECORDS_ACCOUNT, tokenMemory.earlierRecords())]).then(
      async ([records]) => [...(await Promise.allSettled([store.load(), store.load(DEVICE_TOKEN_ACCOUNT)])), records],
    );
    // Taken whenever it comes, unless a sign-in or sign-out happened since.
    const taken = answer.then(async (a) => {
      if (tokenMemory.epoch === epoch) await take(a, store);
      return a[0].status === "fulfilled" ? "read" : outcomeOf(a[0].reason);
    });
    let limitTimer;
    let waitingTimer;
    const timedOut = new Promise((resolve) => {
      limitTimer = setTimeout(() => resolve("timed_out"), limit);
    });
    // The waiting text's Try again asks once more; a read asked earlier still ends the wait when it answers.
    let retry;
    const retried = new Promise((resolve) => {
      retry = () => resolve("retry");
    });
    const waiting = () => show({ kind: "waiting", onRetry: retry });
    if (waitingNow) waiting();
    else if (!promptExpected) waitingTimer = setTimeout(waiting, WAITING_AFTER_MS);
    waitingNow = false;
    reads.push(taken);
    result = await Promise.race([...reads, timedOut, retried]);
    clearTimeout(limitTimer);
    clearTimeout(waitingTimer);
    if (result === "retry") {
      if (keychain.tryAgain) await keychain.tryAgain();
      waitingNow = true;
      continue;
    }
    if (result === "denied" && signedIn) {
      // The unlock prompt's Cancel is an answer: asked again only on Try again.
      const again = await new Promise((resolve) =>
        show({ kind: "keyring-locked", onRetry: () => resolve(true), onSignInAgain: () => resolve(false) }),
      );
      if (!again) break;
      if (keychain.tryAgain) await keychain.tryAgain();
      reads.length = 0;
      waitingNow = true;
      continue;
    }
    if (result !== "timed_out") break;
    const again = await new Promise((resolve) =>
      show({ kind: "timed-out", onRetry: () => resolve(true), onSignInAgain: () => resolve(false) }),
    );
    if (!again) break;
    waitingNow = true;
  }
  show(null);
  tokenMemory.settle();
  if (signedIn && !tokenMemory.hasToken()) {
    if (result === "timed_out") setSignInNotice(TEXTS.signInTimedOut);
    else if (result === "unavailable") setSignInNotice(TEXTS.signInUnavailable);
    else if (headsUp.folderCopied) setSignInNotice(TEXTS.signInFolderCopied);
  }
  if (result === "read" && headsUp.needed) {
    const { refused } = await keychain.prepare();
    if (!refused) await Promise.resolve(keychain.done()).catch(() => undefined);
  }
  return result;
}
