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
    ["idle", ["checking"], "idle"],
    ["idle", ["checking", "starting"], "idle"],
    ["ended", ["checking", "starting"], "ended"],
    ["keeping", ["starting"], "keeping"],
  ])("a start from %s that does not happen goes back there", (from, moves, back) => {
    const life = at(from);
    for (const to of moves) expect(life.go(to)).toBe(true);
    expect(life.back()).toBe(true);
    expect(life.phase).toBe(back);
  });

  it("a start from a summary still keeping goes back to ended once the keeping finished meanwhile, and to idle once it closed", () => {
    const kept = at("keeping");
    kept.go("checking");
    kept.kept();
    kept.back();
    expect(kept.phase).toBe("ended");
    const closed = at("keeping");
    closed.go("starting");
    closed.closed();
    closed.back();
    expect(closed.phase).toBe("idle");
  });

  it("keeping moves to ended once kept, and a closed summary to idle", () => {
    const life = at("keeping");
    life.kept();
    expect(life.phase).toBe("ended");
    life.closed();
    expect(life.phase).toBe("idle");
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

  it("once someone objected, nothing outward is permitted for the rest of that session, and the next one starts clear", () => {
    const life = at("running");
    const s = {};
    life.enter(s);
    life.objection();
    life.go("ending");
    const outward = Object.keys(WAYS_IN).filter((w) => WAYS_IN[w].outward && WAYS_IN[w].in.includes("ending"));
    expect(outward.length).toBeGreaterThan(0);
    for (const way of outward) expect(life.permits(way, s)).toBe(false);
    expect(life.permits("question", s)).toBe(true);
    life.go("ended");
    life.go("starting");
    life.enter({});
    expect(life.permits("publish")).toBe(true);
  });
});
