// The desktop shell's bridge: command calls, event listening and the
// application's version. Outside the shell no command is attempted.

function shell() {
  return typeof window !== "undefined" ? window.__bvShell : undefined;
}

export function isDesktop() {
  return shell() !== undefined && shell() !== null;
}

export function runtimeKind() {
  return isDesktop() ? "desktop" : "browser";
}

// A failure read as text: the string itself, an error's message, else "".
export function errorText(err) {
  if (typeof err === "string") return err;
  if (err && typeof err.message === "string") return err.message;
  return "";
}

// Who hears that a command was refused because the on-device engine is not
// ready: it can turn not ready after the page asked (a runtime that fails at
// its first use), and the page's notice and its retry follow.
const engineNotReadyWatchers = new Set();
export function onEngineNotReady(fn) {
  engineNotReadyWatchers.add(fn);
  return () => engineNotReadyWatchers.delete(fn);
}

export async function invoke(command, args, options) {
  const s = shell();
  if (!s) throw new Error(`${command} is only available in the Brisvander desktop app`);
  try {
    if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
      return await s.invoke(command, args, options && options.headers ? options.headers : {});
    }
    return await s.invoke(command, args === undefined ? {} : args);
  } catch (err) {
    if (errorText(err).includes("local_ai_engine_not_ready")) for (const fn of [...engineNotReadyWatchers]) fn();
    throw err;
  }
}

// Byte results arrive as a buffer, a typed array or a JSON array of numbers.
export function toBytes(value) {
  if (value instanceof Uint8Array) return value;
  if (value instanceof ArrayBuffer) return new Uint8Array(value);
  if (ArrayBuffer.isView(value)) return new Uint8Array(value.buffer, value.byteOffset, value.byteLength);
  if (Array.isArray(value)) return Uint8Array.from(value);
  throw new TypeError("not a byte result");
}

// Resolves to an unlisten function; the handler sees only the payload.
export async function listen(event, handler) {
  const s = shell();
  if (!s) return () => {};
  return s.listen(event, (message) => handler(message ? message.payload : undefined));
}

let versionPromise;
export function appVersion() {
  if (!isDesktop()) return Promise.resolve(null);
  if (!versionPromise) versionPromise = shell().version().then((v) => v, () => null);
  return versionPromise;
}
