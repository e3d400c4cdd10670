// The frame of a signed-in page test: a session of workspace "ws1" before
// each test, and afterwards nothing left of the page, the bridge, the stored
// records, stubbed globals, the account service's address or what the page
// found unfinished.
import { afterEach, beforeEach, vi } from "vitest";
import { resetAccountServiceAddressForTests } from "../lib/accountService.js";
import { resetSessionForTests } from "../lib/session.js";
import { forgetRecoveriesForTests } from "../lib/live/recovery.js";
import { removeFakeBridge } from "./fakeBridge.js";
import { unmountAll } from "./render.jsx";

export function signInFor(accessToken = "") {
  localStorage.setItem("brisvander.session", JSON.stringify({ accessToken, refreshToken: "", workspaceId: "ws1" }));
}

export function signedInPageTests() {
  beforeEach(() => {
    resetSessionForTests();
    signInFor();
  });
  afterEach(async () => {
    await unmountAll();
    removeFakeBridge();
    localStorage.clear();
    sessionStorage.clear();
    vi.unstubAllGlobals();
    resetAccountServiceAddressForTests();
    // Each test's page is loaded anew: what it finds unfinished it finds again.
    forgetRecoveriesForTests();
  });
}
