import { afterEach, describe, expect, it, vi } from "vitest";
import { act } from "react";
import { RemoteStartHost, RemoteStartListener } from "./RemoteStartListener.jsx";
import { byText, click, mount, settle, unmountAll } from "../testing/render.jsx";
import { installFakeBridge, removeFakeBridge } from "../testing/fakeBridge.js";
import { resetAccountServiceAddressForTests } from "../lib/accountService.js";
import { resetSessionForTests, saveEnrollment, saveSession } from "../lib/session.js";

const link = { address: "https://account.test", deviceId: "d1", refreshToken: "rt" };
const request = { requestId: "req_0123456789abc", sessionType: "mock_interview" };

function fakeListen() {
  const calls = [];
  const listen = vi.fn((options) => {
    const stop = vi.fn();
    calls.push({ ...options, stop });
    return stop;
  });
  return { listen, calls };
}

afterEach(async () => {
  await unmountAll();
  removeFakeBridge();
  resetAccountServiceAddressForTests();
  resetSessionForTests();
  localStorage.clear();
});

describe("remote start listener", () => {
  it.each([
    ["Allow", true],
    ["Not now", false],
  ])("asks the user and answers %s", async (name, allowed) => {
    const { listen, calls } = fakeListen();
    const { el } = await mount(<RemoteStartListener link={link} listen={listen} />);
    expect(el.textContent).toBe("");
    let answer;
    await act(async () => {
      answer = calls[0].ask(request);
    });
    expect(el.querySelector("[role=dialog]").textContent).toContain("start a mock interview on this computer");
    await click(byText(el, "button", name));
    expect(await answer).toBe(allowed);
    expect(el.querySelector("[role=dialog]")).toBeNull();
  });

  it("listens once per enrollment, not at all without one, and stops on leaving with an open question as Not now", async () => {
    const { listen, calls } = fakeListen();
    const { root } = await mount(<RemoteStartListener link={null} listen={listen} />);
    expect(listen).not.toHaveBeenCalled();
    await act(async () => root.render(<RemoteStartListener link={{ ...link }} listen={listen} />));
    await act(async () => root.render(<RemoteStartListener link={{ ...link }} listen={listen} />));
    expect(listen).toHaveBeenCalledTimes(1);
    let answer;
    await act(async () => {
      answer = calls[0].ask(request);
    });
    await act(async () => root.render(<RemoteStartListener link={{ ...link, deviceId: "d2" }} listen={listen} />));
    expect(calls[0].stop).toHaveBeenCalled();
    expect(await answer).toBe(false);
    expect(listen).toHaveBeenCalledTimes(2);
  });
});

describe("remote start host", () => {
  async function hostWith(enrollmentWorkspace) {
    installFakeBridge({ account_service_address: "https://account.test", session_token_store: null, retrieval_set_account: null });
    await saveSession({ accessToken: "at", refreshToken: "rt", workspaceId: "w1" });
    await saveEnrollment({ deviceId: "dev-1", workspaceId: enrollmentWorkspace, refreshToken: "device-rt" });
    const { listen, calls } = fakeListen();
    await mount(<RemoteStartHost listen={listen} />);
    await settle();
    return calls;
  }

  it("listens on this computer's link to the configured address", async () => {
    const calls = await hostWith("w1");
    expect(calls).toHaveLength(1);
    expect(calls[0].link).toMatchObject({ address: "https://account.test", deviceId: "dev-1", refreshToken: "device-rt" });
    expect(typeof calls[0].link.sign).toBe("function");
  });

  it("does not listen for an enrollment of another workspace", async () => {
    expect(await hostWith("w2")).toEqual([]);
  });
});
