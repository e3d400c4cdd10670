// One metric queue for the page and its sender: every 30 s at most 50
// metrics within 51,200 bytes an hour, paused while a private session runs,
// offline, in data-saver mode or on a low battery.
import { utf8Length } from "../apiClient.js";

export const QUEUE_LIMIT = 500;
export const SEND_EVERY_MS = 30000;
export const BATCH_LIMIT = 50;
export const HOURLY_BYTES = 51200;
export const HOUR_MS = 3600000;
export const FLUSH_WAIT_MS = 2000;
export const LOW_BATTERY = 0.15;

export const metricSize = (m) => utf8Length(JSON.stringify(m));

// send(events) posts one batch; conditions() answers {offline, saveData,
// lowBattery} (a promise is fine).
export function createTelemetryReporter({ send, conditions = async () => ({}), now = () => Date.now() } = {}) {
  const queue = [];
  const sent = []; // {at, bytes} of the last hour
  let privateSession = false;
  let timer = null;

  function record(metrics) {
    if (privateSession) return;
    for (const m of Array.isArray(metrics) ? metrics : [metrics]) {
      queue.push(m);
      if (queue.length > QUEUE_LIMIT) queue.shift();
    }
  }

  function hourBytes() {
    const since = now() - HOUR_MS;
    while (sent.length && sent[0].at <= since) sent.shift();
    return sent.reduce((n, s) => n + s.bytes, 0);
  }

  // Takes what the budget allows off the queue; it counts as sent at once.
  function takeBatch() {
    let budget = HOURLY_BYTES - hourBytes();
    const batch = [];
    while (queue.length && batch.length < BATCH_LIMIT) {
      const size = metricSize(queue[0]);
      if (size > budget) break;
      budget -= size;
      batch.push(queue.shift());
      sent.push({ at: now(), bytes: size });
    }
    return batch;
  }

  async function tick() {
    if (privateSession || queue.length === 0) return;
    const c = (await conditions()) || {};
    if (c.offline || c.saveData || c.lowBattery) return;
    const batch = takeBatch();
    // A failed send is not repeated: its metrics are gone.
    if (batch.length) await Promise.resolve(send(batch)).catch(() => undefined);
  }

  return {
    record,
    tick,
    queued: () => queue.slice(),
    setPrivateSession(on) {
      privateSession = on === true;
    },
    start() {
      if (!timer) timer = setInterval(() => void tick(), SEND_EVERY_MS);
    },
    stop() {
      clearInterval(timer);
      timer = null;
    },
    // At sign-out: one more send at once, waited for at most 2 s.
    async flush() {
      const batch = takeBatch();
      if (!batch.length) return;
      let t;
      await Promise.race([
        Promise.resolve(send(batch)).catch(() => undefined),
        new Promise((r) => (t = setTimeout(r, FLUSH_WAIT_MS))),
      ]);
      clearTimeout(t);
    },
  };
}

// What the browser says about the connection and the battery.
export async function browserConditions(nav = typeof navigator === "undefined" ? {} : navigator) {
  const out = { offline: nav.onLine === false, saveData: Boolean(nav.connection && nav.connection.saveData), lowBattery: false };
  if (typeof nav.getBattery === "function") {
    try {
      const b = await nav.getBattery();
      out.lowBattery = !b.charging && typeof b.level === "number" && b.level < LOW_BATTERY;
    } catch {
      // No battery reading: not held back for it.
    }
  }
  return out;
}
