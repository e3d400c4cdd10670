import { act, useState } from "react";
import { afterEach, describe, expect, it } from "vitest";
import { installFakeBridge, removeFakeBridge, deferred } from "../../testing/fakeBridge.js";
import { mount, settle, unmountAll } from "../../testing/render.jsx";
import { queueCloudRead } from "./cloudReading.js";
import { cloudReadTargets, useCloudReading } from "./useCloudReading.js";

afterEach(async () => {
  await unmountAll();
  removeFakeBridge();
});

const folder = (over = {}) => ({ source_id: "s1", cloud_reading: true, cloud_read_grant_id: "g1", hard_pages: [{ relative_path: "a.pdf", pages: [] }, { relative_path: "b.png", pages: [] }], ...over });

describe("cloud reading of the folder list", () => {
  it("reads the hard files of folders whose cloud reading is on", () => {
    expect(cloudReadTargets([folder(), folder({ source_id: "s2", cloud_reading: false })]).map((t) => t.relativePath)).toEqual(["a.pdf", "b.png"]);
  });

  it("reads each file once; a held file goes again a minute later", async () => {
    installFakeBridge({});
    let clock = 0;
    const reads = [];
    const read = async (ref) => (reads.push(ref.relativePath), { outcome: ref.relativePath === "b.png" ? "held" : "read", pages: 1 });
    let setList;
    function View() {
      const [list, set] = useState([folder()]);
      setList = set;
      useCloudReading(list, { read, now: () => clock });
      return null;
    }
    await mount(<View />);
    expect(reads).toEqual(["a.pdf", "b.png"]);
    await act(async () => setList([folder(), {}]));
    expect(reads.length).toBe(2);
    clock = 60001;
    await act(async () => setList([folder()]));
    await settle();
    expect(reads).toEqual(["a.pdf", "b.png", "b.png"]);
  });

  it("reads one file after another", async () => {
    const gate = deferred();
    const order = [];
    installFakeBridge({ kept_cloud_plan: async ({ relativePath }) => (order.push(`start ${relativePath}`), relativePath === "a" ? gate.promise : null) });
    const a = queueCloudRead({ sourceId: "s", relativePath: "a" }, {});
    const b = queueCloudRead({ sourceId: "s", relativePath: "b" }, {});
    await settle();
    expect(order).toEqual(["start a"]);
    gate.resolve(null);
    expect([(await a).outcome, (await b).outcome]).toEqual(["nothing", "nothing"]);
    expect(order).toEqual(["start a", "start b"]);
  });
});
