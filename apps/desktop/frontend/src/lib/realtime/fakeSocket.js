// A stand-in for the browser's WebSocket in the link tests: it records what
// the page sends and lets a test speak as the service.
export function fakeSockets() {
  const sockets = [];
  class FakeSocket {
    constructor(url) {
      this.url = url;
      this.sent = [];
      this.closed = false;
      sockets.push(this);
    }
    send(text) {
      if (this.closed) throw new Error("closed");
      this.sent.push(JSON.parse(text));
    }
    close() {
      this.closed = true;
    }
    // The service's side.
    say(message) {
      this.onmessage({ data: typeof message === "string" ? message : JSON.stringify(message) });
    }
    drop() {
      this.closed = true;
      this.onclose({});
    }
    last(type) {
      return [...this.sent].reverse().find((m) => m.type === type);
    }
  }
  return {
    WebSocketImpl: FakeSocket,
    sockets,
    get current() {
      return sockets[sockets.length - 1];
    },
  };
}

// Visibility and network changes a test fires by hand.
export function fakePageEvents() {
  const visible = new Set();
  const network = new Set();
  return {
    onVisible(fn) {
      visible.add(fn);
      return () => visible.delete(fn);
    },
    onNetwork(fn) {
      network.add(fn);
      return () => network.delete(fn);
    },
    becomeVisible: () => visible.forEach((fn) => fn()),
    networkChanged: () => network.forEach((fn) => fn()),
    get listeners() {
      return visible.size + network.size;
    },
  };
}

// Lets the promise chains of a signature or a seal run.
export async function settle(rounds = 10) {
  for (let i = 0; i < rounds; i++) await Promise.resolve();
}

// Waits for work that leaves the page's thread (WebCrypto) to show; a busy
// machine gets ten seconds.
export async function until(predicate, { tries = 2000, everyMs = 5 } = {}) {
  for (let i = 0; i < tries; i++) {
    if (predicate()) return;
    await new Promise((r) => setTimeout(r, everyMs));
  }
  throw new Error("the awaited condition never held");
}
