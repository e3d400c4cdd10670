// Bindings of the device key, the keychain notice, the saved sign-in, the
// platform information and the host name. The saved sign-in's store and
// clear calls run one at a time in call order: a sign-out right after a
// sign-in must never leave the older token behind, and a write of a sign-in
// signed out of before its turn came is not made at all.
import { invoke } from "./bridge.js";

// The secret-store account of this computer's enrollment token; the
// session's own token uses the store's default account.
export const DEVICE_TOKEN_ACCOUNT = "device-refresh-token";
// A copy of the session and enrollment records (no refresh token), kept at once.
export const SIGN_IN_RECORDS_ACCOUNT = "sign-in-records";

export const deviceKey = {
  // {public_key, key_alg, recovered}; recovered means the key was made anew.
  ensureKeyPair: () => invoke("device_ensure_key_pair"),
  reset: () => invoke("device_reset_key"),
  sign: (message) => invoke("device_sign", { message }),
};

export const hostname = () => invoke("device_hostname");

// The back end's crash reports since the last take, each {file, line, os,
// arch}; rows of another shape are left out and a failure reads as none.
export async function takeCrashReports(call = invoke) {
  let list;
  try {
    list = await call("desktop_take_crash_reports");
  } catch {
    return [];
  }
  if (!Array.isArray(list)) return [];
  const text = (v) => typeof v === "string" && v.length > 0 && v.length <= 512;
  return list
    .filter((r) => r && text(r.file) && Number.isInteger(r.line) && r.line >= 0 && text(r.os) && text(r.arch))
    .map((r) => ({ file: r.file, line: r.line, os: r.os, arch: r.arch }));
}
export const platformInfo = () => invoke("desktop_platform_info");

export const keychain = {
  // A failed call counts as not needed.
  async headsUpNeeded(itemsHint) {
    try {
      const r = await invoke("keychain_heads_up_needed", { itemsHint });
      return {
        needed: !!(r && r.needed),
        prompts: r && Number.isFinite(r.prompts) ? r.prompts : 0,
        folderCopied: !!(r && r.folderCopied),
      };
    } catch {
      return { needed: false, prompts: 0 };
    }
  },
  // A failure counts as refused.
  async prepare() {
    try {
      const r = await invoke("keychain_prepare");
      return { refused: !!(r && r.refused) };
    } catch {
      return { refused: true };
    }
  },
  done: () => invoke("keychain_heads_up_done"),
  // After a Cancel the keyring's answer stands for everything that needs it;
  // the user's "Try again" has it asked once more. A failure changes nothing.
  async tryAgain() {
    try {
      await invoke("keychain_try_again");
    } catch {
      // The next call is answered as before.
    }
  },
};

function accountArgs(account) {
  return account ? { account } : {};
}

// What a store resolves to when the change it belonged to was overtaken
// before its turn came.
export const DROPPED = Symbol("dropped");

export function createSavedSignIn(call = invoke) {
  let tail = Promise.resolve();
  const queued = (command, args, current) => {
    const run = tail.then(() => (current && !current() ? DROPPED : call(command, args)));
    tail = run.then(
      () => undefined,
      () => undefined,
    );
    return run;
  };
  return {
    // Not queued: a read never waits behind a store. `vouched` goes with the
    // records: the page's own, for the folder to take an earlier version's
    // saved sign-in that matches them.
    load: (account, vouched) => call("session_token_load", { ...accountArgs(account), ...(vouched ? { vouched } : {}) }),
    // current: whether the change that asked for it still holds when its
    // turn comes; a write of one overtaken meanwhile is dropped.
    store: (token, account, current) => queued("session_token_store", { token, ...accountArgs(account) }, current),
    clear: (account, current) => queued("session_token_clear", accountArgs(account), current),
    // Resolves once every store and clear asked so far has answered.
    settled: () => tail,
  };
}

export const savedSignIn = createSavedSignIn((command, args) => invoke(command, args));
