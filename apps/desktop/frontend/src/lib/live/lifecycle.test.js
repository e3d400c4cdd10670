// The live session's one state: every move the transition table does not
// name is refused and leaves the phase as it was, a start that does not
// happen goes back to where it began, and each way in is permitted only in
// the phases the table names.
import { describe, expect, it } from "vitest";
import { createLifecycle, PHASES, TRANSITIONS, WAYS_IN } from "./lifecycle.js";

// A lifecycle brought to `phase` along permitted moves.
const ROADS = {
  idle: [],
  checking: ["checking"],
  starting: ["starting"],
  running: ["starting", "running"],
  ending: ["starting", "running", "ending"],
  keeping: ["starting", "running", "ending", "keeping"],
  ended: ["starting", "running", "ending", "ended"],
};
function at(phase) {
  const life = createLifecycle();
  for (const to of ROADS[phase]) expect(life.go(to)).toBe(true);
  expect(life.phase).toBe(phase);
  return life;
}

const refused = PHASES.flatMap((from) => PHASES.filter((to) => !TRANSITIONS[from].includes(to)).map((to) => [from, to]));
const permitted = PHASES.flatMap((from) => TRANSITIONS[from].map((to) => [from, to]));

describe("the transitions", () => {
  it("every phase is named once and the table names only phases", () => {
    expect(new Set(PHASES).size).toBe(PHASES.length);
    expect(Object.keys(TRANSITIONS).sort()).toEqual([...PHASES].sort());
    for (const tos of Object.values(TRANSITIONS)) for (const to of tos) expect(PHASES).toContain(to);
  });

  it.each(refused)("%s to %s is refused and the phase stays", (from, to) => {
    const life = at(from);
    expect(life.go(to)).toBe(false);
    expect(life.phase).toBe(from);
  });

  it.each(permitted)("%s to %s is taken", (from, to) => {
    const life = at(from);
    expect(life.go(to)).toBe(true);
    expect(life.phase).toBe(to);
  });

  it("a running session ends only through ending, and nothing starts while it runs or ends", () => {
    for (const from of ["running", "ending"]) for (const to of ["checking", "starting", "idle"]) expect(TRANSITIONS[from]).not.toContain(to);
    expect(TRANSITIONS.running).toEqual(["ending"]);
  });

  it.each([
    ["idle", "checking"],
    ["idle", "starting"],
    ["ended", "checking"],
    ["keeping", "starting"],
  ])("a start from %s (%s) that does not happen goes back there, once", (from, to) => {
    const life = at(from);
    const a = life.begin(to);
    if (to === "checking") expect(life.proceed(a)).toBe(true);
    expect(life.phase).toBe("starting");
    expect(life.stopped(a)).toBe(true);
    expect(life.phase).toBe(from);
    expect(life.stopped(a)).toBe(false);
    expect(life.started(a)).toBe(false);
    expect(life.phase).toBe(from);
  });

  it("a start from a summary still keeping goes back to ended once the keeping finished meanwhile, and to idle once it closed", () => {
    const kept = at("keeping");
    const a = kept.begin("checking");
    kept.kept();
    kept.stopped(a);
    expect(kept.phase).toBe("ended");
    const closed = at("keeping");
    const b = closed.begin("starting");
    closed.closed();
    closed.stopped(b);
    expect(closed.phase).toBe("idle");
  });

  it("keeping moves to ended once kept, and a closed summary to idle", () => {
    const life = at("keeping");
    life.kept();
    expect(life.phase).toBe("ended");
    life.closed();
    expect(life.phase).toBe("idle");
  });

  it.each(["checking", "starting", "running", "ending"])("no start begins while %s", (phase) => {
    const life = at(phase);
    expect(life.begin("checking")).toBeNull();
    expect(life.begin("starting")).toBeNull();
    expect(life.phase).toBe(phase);
  });
});

// The one end: what it does in each phase, and that it is one.
describe("the end", () => {
  const ways = () => {
    const w = { cancelled: [], finished: 0, done: null, objected: [] };
    w.cancel = (a) => w.cancelled.push(a);
    w.object = (s) => w.objected.push(s);
    w.finish = () => {
      w.finished++;
      return new Promise((resolve) => (w.done = resolve));
    };
    return w;
  };

  it("cancels a start in its checks at once: aborted, back where it began, and it cannot go on", async () => {
    const life = at("ended");
    const a = life.begin("checking");
    const w = ways();
    expect(await life.end("user", w)).toBeNull();
    expect(w.cancelled).toEqual([a]);
    expect(a.signal.aborted).toBe(true);
    w.cancelled.forEach((x) => life.stopped(x));
    expect(life.phase).toBe("ended");
    expect(life.proceed(a)).toBe(false);
    expect(w.finished).toBe(0);
  });

  it.each([
    ["started", (life, a) => life.started(a), 1, "ending"],
    ["failed", (life, a) => life.stopped(a), 0, "idle"],
  ])("waits for a start in its steps, and ends it once it has %s", async (_, settle, finished, phase) => {
    const life = at("idle");
    const a = life.begin("starting");
    const w = ways();
    let over = false;
    const first = life.end("user", w).then(() => (over = true));
    const second = life.end("phone", w);
    await Promise.resolve();
    expect([over, w.finished, a.signal.aborted]).toEqual([false, 0, false]);
    settle(life, a);
    await Promise.resolve();
    await Promise.resolve();
    expect(w.finished).toBe(finished);
    expect(life.phase).toBe(phase);
    if (w.done) w.done("summary");
    await first;
    expect(await second).toBe(finished ? "summary" : null);
  });

  it("ends a running session once; a later way out gets the end under way, and nothing once it has ended", async () => {
    const life = at("running");
    const w = ways();
    const first = life.end("user", w);
    expect(life.phase).toBe("ending");
    const again = life.end("objection", w);
    const third = life.end("objection", w);
    w.done("summary");
    expect([await first, await again, await third]).toEqual(["summary", "summary", "summary"]);
    expect(w.finished).toBe(1);
    // The objection during the end was told to it once.
    expect(w.objected).toHaveLength(1);
    life.go("ended");
    expect(await life.end("user", w)).toBeNull();
    expect(w.finished).toBe(1);
  });

  it.each(["idle", "keeping", "ended"])("with nothing to end (%s) it is done at once", async (phase) => {
    const life = at(phase);
    const w = ways();
    expect(await life.end("user", w)).toBeNull();
    expect([w.finished, w.cancelled.length, life.phase]).toEqual([0, 0, phase]);
  });
});

describe("the ways in", () => {
  const phasesOf = (way) => PHASES.filter((p) => at(p).permits(way));

  it("each way names only phases", () => {
    for (const w of Object.values(WAYS_IN)) for (const p of w.in) expect(PHASES).toContain(p);
  });

  it.each(Object.keys(WAYS_IN))("%s is permitted exactly in its phases", (way) => {
    expect(phasesOf(way)).toEqual(PHASES.filter((p) => WAYS_IN[way].in.includes(p)));
  });

  it.each(["no_such_way", "toString", "__proto__", "constructor"])("%s, which is no way in, is refused everywhere", (way) => {
    expect(phasesOf(way)).toEqual([]);
  });

  it("a way for a session is refused for any other record than the phase's", () => {
    const life = at("running");
    const s = {};
    life.enter(s);
    expect(life.permits("ask", s)).toBe(true);
    expect(life.permits("ask", {})).toBe(false);
    expect(life.permits("ask", null)).toBe(false);
  });

  it("once an objection's end began, nothing outward is permitted for the rest of that session, and the next start begins clear", async () => {
    const life = at("running");
    const s = {};
    life.enter(s);
    const ending = life.end("objection", { cancel: () => {}, finish: () => Promise.resolve("summary") });
    const outward = Object.keys(WAYS_IN).filter((w) => WAYS_IN[w].outward && WAYS_IN[w].in.includes("ending"));
    expect(outward.length).toBeGreaterThan(0);
    for (const way of outward) expect(life.permits(way, s)).toBe(false);
    expect(life.permits("question", s)).toBe(true);
    await ending;
    life.go("ended");
    const a = life.begin("starting");
    life.enter({});
    expect(life.permits("publish")).toBe(true);
    expect(a).not.toBeNull();
  });

  it("a user's end keeps sending the last words it may: the transcript upload and the phone", async () => {
    const life = at("running");
    const s = {};
    life.enter(s);
    life.end("user", { cancel: () => {}, finish: () => Promise.resolve() });
    expect(["upload", "publish", "answer", "lookup"].map((w) => life.permits(w, s))).toEqual([true, true, false, false]);
  });

  it.each([
    ["while its session still takes events", false],
    ["once its session took its last events", true],
  ])("an objection while a user's end runs is told to that end's session %s, and from then nothing outward is permitted", async (_, left) => {
    const life = at("running");
    const s = {};
    life.enter(s);
    const objected = [];
    const w = { cancel: () => {}, finish: () => new Promise(() => {}), object: (x) => objected.push(x) };
    life.end("user", w);
    if (left) life.leave(s);
    life.end("objection", w);
    expect(objected).toEqual([s]);
    if (!left) {
      expect(["upload", "publish", "answer", "lookup"].map((way) => life.permits(way, s))).toEqual([false, false, false, false]);
      expect(life.permits("question", s)).toBe(true);
    }
  });
});
