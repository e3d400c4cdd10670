// A shell bridge for the sign-in tests: answers by command from a table of
// handlers and records every call in order.
export function installFakeShell(handlers = {}) {
  const calls = [];
  window.__bvShell = {
    invoke: async (command, args) => {
      calls.push([command, args]);
      const h = handlers[command];
      if (typeof h === "function") return h(args);
      return h === undefined ? null : h;
    },
    listen: async () => () => {},
    version: async () => "0.11.1",
  };
  return { calls, names: () => calls.map((c) => c[0]) };
}

export function removeFakeShell() {
  delete window.__bvShell;
}

// A promise with its resolve and reject at hand.
export function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((a, b) => {
    resolve = a;
    reject = b;
  });
  return { promise, resolve, reject };
}
