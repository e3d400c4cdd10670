import { afterEach, describe, expect, it, vi } from "vitest";
import { act } from "react";
import { createRoot } from "react-dom/client";
import { RemoteStartListener } from "./RemoteStartListener.jsx";

globalThis.IS_REACT_ACT_ENVIRONMENT = true;

const link = { address: "https://account.test", deviceId: "d1", refreshToken: "rt" };
const request = { requestId: "req_0123456789abc", sessionType: "mock_interview" };

async function mount(props) {
  const el = document.createElement("div");
  document.body.appendChild(el);
  const root = createRoot(el);
  await act(async () => root.render(<RemoteStartListener {...props} />));
  return { el, root };
}

function fakeListen() {
  const calls = [];
  const listen = vi.fn((options) => {
    const stop = vi.fn();
    calls.push({ ...options, stop });
    return stop;
  });
  return { listen, calls };
}

const button = (el, name) => [...el.querySelectorAll("button")].find((b) => b.textContent === name);

describe("remote start listener", () => {
  let mounted;
  afterEach(() => {
    if (mounted) act(() => mounted.root.unmount());
    mounted = null;
    document.body.innerHTML = "";
  });

  it.each([
    ["Allow", true],
    ["Not now", false],
  ])("asks the user and answers %s", async (name, allowed) => {
    const { listen, calls } = fakeListen();
    mounted = await mount({ link, listen });
    expect(mounted.el.textContent).toBe("");
    let answer;
    await act(async () => {
      answer = calls[0].ask(request);
    });
    expect(mounted.el.querySelector("[role=dialog]").textContent).toContain("start a mock interview on this computer");
    await act(async () => button(mounted.el, name).click());
    expect(await answer).toBe(allowed);
    expect(mounted.el.querySelector("[role=dialog]")).toBeNull();
  });

  it("listens once per enrollment, not at all without one, and stops on leaving with an open question as Not now", async () => {
    const { listen, calls } = fakeListen();
    mounted = await mount({ link: null, listen });
    expect(listen).not.toHaveBeenCalled();
    await act(async () => mounted.root.render(<RemoteStartListener link={{ ...link }} listen={listen} />));
    await act(async () => mounted.root.render(<RemoteStartListener link={{ ...link }} listen={listen} />));
    expect(listen).toHaveBeenCalledTimes(1);
    let answer;
    await act(async () => {
      answer = calls[0].ask(request);
    });
    await act(async () => mounted.root.render(<RemoteStartListener link={{ ...link, deviceId: "d2" }} listen={listen} />));
    expect(calls[0].stop).toHaveBeenCalled();
    expect(await answer).toBe(false);
    expect(listen).toHaveBeenCalledTimes(2);
  });
});
