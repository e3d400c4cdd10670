import { afterEach, describe, expect, it, vi } from "vitest";
import { act } from "react";
import { ApiError } from "../lib/apiClient.js";
import { byText, mount, settle, unmountAll } from "../testing/render.jsx";
import { ConnectPage, formatCode } from "./ConnectPage.jsx";

afterEach(unmountAll);

describe("connect page", () => {
  it.each([
    ["abcd2345", "ABCD-2345"],
    ["ABCD-2345", "ABCD-2345"],
    ["ab cd 23 45", "ABCD-2345"],
    ["short", "SHORT"],
    [null, ""],
  ])("shows the code %j as %j", (code, shown) => {
    expect(formatCode(code)).toBe(shown);
  });

  function service(pending) {
    return vi.fn(async (path) => {
      if (path === "/auth/device/pending") {
        if (pending instanceof Error) throw pending;
        return pending;
      }
      return { ok: true };
    });
  }

  it("reads the pending request, then approves it with the code", async () => {
    const request = service({ hostname: "desk-7" });
    const { el } = await mount(<ConnectPage loc={{ search: "?code=abcd2345" }} request={request} />);
    expect(el.textContent).toContain("A computer named desk-7 asks to sign in");
    expect(el.textContent).toContain("ABCD-2345");
    await act(async () => byText(el, "button", "Approve").click());
    await settle();
    expect(request.mock.calls.map((c) => [c[0], c[1].body])).toEqual([
      ["/auth/device/pending", { userCode: "ABCD-2345" }],
      ["/auth/device/approve", { userCode: "ABCD-2345" }],
    ]);
    expect(el.textContent).toContain("Your computer is signed in.");
  });

  it("Not me approves nothing; an unknown code shows the service's message", async () => {
    const request = service({ hostname: "desk-7" });
    const { el } = await mount(<ConnectPage loc={{ search: "?code=abcd2345" }} request={request} />);
    await act(async () => byText(el, "button", "Not me").click());
    expect(el.textContent).toContain("Nothing was approved.");
    expect(request).toHaveBeenCalledTimes(1);
    const missing = await mount(
      <ConnectPage loc={{ search: "?code=zzzz9999" }} request={service(new ApiError("device.code_not_found", "No computer is waiting with this code."))} />,
    );
    expect(missing.el.textContent).toContain("No computer is waiting with this code.");
  });
});
