// A scripted stand-in for the desktop shell's bridge: each command answers
// from the script (a value, or a function of the arguments that may throw),
// every call is recorded, and the test delivers events to the listeners.
export function installFakeBridge(script = {}) {
  const calls = [];
  const handlers = new Map();
  const answers = { ...script };
  window.__bvShell = {
    async invoke(command, args, headers) {
      calls.push(headers === undefined ? [command, args] : [command, args, headers]);
      if (!(command in answers)) throw `unknown command ${command}`;
      const a = answers[command];
      return typeof a === "function" ? a(args, headers) : a;
    },
    async listen(event, handler) {
      if (!handlers.has(event)) handlers.set(event, new Set());
      handlers.get(event).add(handler);
      return () => handlers.get(event).delete(handler);
    },
    version: async () => "0.11.1",
  };
  return {
    calls,
    answer(command, value) {
      answers[command] = value;
    },
    called: (command) => calls.filter((c) => c[0] === command).map((c) => c[1]),
    listeners: (event) => (handlers.has(event) ? handlers.get(event).size : 0),
    emit(event, payload) {
      for (const h of handlers.get(event) || []) h({ event, id: 0, payload });
    },
  };
}

export function removeFakeBridge() {
  delete window.__bvShell;
}

export { deferred } from "../lib/signin/fakeShell.js";
