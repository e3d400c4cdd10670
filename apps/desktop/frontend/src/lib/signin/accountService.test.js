import { afterEach, describe, expect, it } from "vitest";
import { API_ORIGIN } from "../apiClient.js";
import { accountServiceAddress, resetAccountServiceAddressForTests } from "../accountService.js";
import { installFakeBridge, removeFakeBridge } from "../../testing/fakeBridge.js";

afterEach(() => {
  removeFakeBridge();
  resetAccountServiceAddressForTests();
});

describe("account service address", () => {
  it("outside the shell is the public service", async () => {
    expect(await accountServiceAddress()).toBe(API_ORIGIN);
  });

  it("inside the shell is asked of the back end once", async () => {
    const shell = installFakeBridge({ account_service_address: "http://127.0.0.1:4100/" });
    expect(await accountServiceAddress()).toBe("http://127.0.0.1:4100");
    expect(await accountServiceAddress()).toBe("http://127.0.0.1:4100");
    expect(shell.calls.map((c) => c[0])).toEqual(["account_service_address"]);
  });

  it("a failed or empty answer is asked again next time", async () => {
    let answer = null;
    const shell = installFakeBridge({ account_service_address: () => answer });
    await expect(accountServiceAddress()).rejects.toThrow();
    answer = "app://localhost/account-service";
    expect(await accountServiceAddress()).toBe("app://localhost/account-service");
    expect(shell.calls.map((c) => c[0])).toHaveLength(2);
  });
});
