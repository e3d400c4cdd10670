import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { act } from "react";
import { App } from "../App.jsx";
import { REASONS } from "../lib/signinRules.js";
import { clearSession, resetSessionForTests, saveEnrollment, saveSession, setSignInNotice, SIGN_OUT_NOT_KEPT } from "../lib/session.js";
import { resetAccountServiceAddressForTests } from "../lib/accountService.js";
import { BUILT_IN_LINE } from "./SignInPage.jsx";
import { installFakeBridge, removeFakeBridge } from "../testing/fakeBridge.js";
import { mount, unmountAll } from "../testing/render.jsx";

// The pages these tests land on load lazily; loading them first lets each
// test's own renders finish them, instead of a load that ends after the test
// and logs while the test worker closes.
beforeAll(async () => {
  await Promise.all([import("./home-page.jsx"), import("./live-page.jsx"), import("./practice-page.jsx")]);
});

async function renderAt(path) {
  history.replaceState(null, "", path);
  return mount(<App />);
}

describe("sign-in page", () => {
  let mounted;
  afterEach(async () => {
    await unmountAll();
    removeFakeBridge();
    localStorage.clear();
    resetSessionForTests();
  });

  it.each([
    ["/signin?reason=account_deleted", REASONS.account_deleted],
    ["/signin?reason=device_removed", REASONS.device_removed],
  ])("%s explains why", async (path, text) => {
    installFakeBridge();
    mounted = await renderAt(path);
    expect(mounted.el.querySelector("h1").textContent).toBe("Sign in to Brisvander");
    expect(mounted.el.textContent).toContain(text);
    expect(mounted.el.querySelector("button").textContent).toBe("Sign in with your phone or browser");
  });

  it("a hostile reason shows nothing; the secure-storage notice shows once", async () => {
    installFakeBridge();
    setSignInNotice("Saved sign-in lost.");
    mounted = await renderAt("/signin?reason=%3Cscript%3Ealert(1)%3C%2Fscript%3E");
    expect(mounted.el.querySelectorAll('[role="alert"]')).toHaveLength(1);
    expect(mounted.el.textContent).toContain("Saved sign-in lost.");
    expect(mounted.el.innerHTML).not.toContain("<script>");
  });

  it("a sign-out the secure storage refused says so once it answers, on the page already shown", async () => {
    const refused = () => {
      throw "could not keep the sign-in: the keyring was not unlocked for this app";
    };
    const b = installFakeBridge({ session_token_store: refused, session_token_clear: refused, retrieval_set_account: null, keychain_try_again: null });
    mounted = await renderAt("/signin");
    expect(mounted.el.querySelectorAll('[role="alert"]')).toHaveLength(0);
    await act(async () => clearSession());
    expect([...mounted.el.querySelectorAll('[role="alert"]')].map((e) => e.textContent)).toEqual([SIGN_OUT_NOT_KEPT]);
    expect(SIGN_OUT_NOT_KEPT).toContain("Unlock your login keyring");
    // Try again asks the keyring once more and does the sign-out's steps again.
    const tryAgain = () => [...mounted.el.querySelectorAll("button")].find((e) => e.textContent === "Try again");
    await act(async () => tryAgain().click());
    expect(b.called("keychain_try_again")).toHaveLength(1);
    expect(b.called("session_token_clear")).toHaveLength(2);
    expect([...mounted.el.querySelectorAll('[role="alert"]')].map((e) => e.textContent)).toEqual([SIGN_OUT_NOT_KEPT]);
    b.answer("session_token_store", null);
    b.answer("session_token_clear", null);
    await act(async () => tryAgain().click());
    expect(b.called("session_token_clear")).toHaveLength(3);
    expect(mounted.el.querySelectorAll('[role="alert"]')).toHaveLength(0);
  });

  it.each([
    ["/signin?next=%2Fpractice%3Freplay%3D3", "/practice?replay=3"],
    ["/signin?next=%2F%2Fevil.test", "/home"],
    ["/signin?next=https%3A%2F%2Fevil.test", "/home"],
  ])("after signing in %s goes to %s", async (path, want) => {
    installFakeBridge({ session_token_store: null });
    mounted = await renderAt(path);
    await act(async () => saveSession({ accessToken: "a", refreshToken: "r", workspaceId: "w" }));
    await act(async () => {});
    expect(location.pathname + location.search).toBe(want);
  });
});

describe("sign-in on the desktop by account service", () => {
  afterEach(async () => {
    await unmountAll();
    removeFakeBridge();
    localStorage.clear();
    resetSessionForTests();
    resetAccountServiceAddressForTests();
  });

  // The account on this computer answers under the page's own origin.
  it.each([
    ["the account on this computer", `${location.origin}/__account`, true, "Sign in", "/live"],
    ["a remote account", "https://account.example.test", false, "Sign in with your phone or browser", "/live"],
  ])("with %s the page says where the account lives (%s), its button says %s and a connected computer lands where it should", async (_, address, says, button, want) => {
    installFakeBridge({ account_service_address: address, session_token_store: null });
    const mounted = await renderAt("/signin");
    await act(async () => {});
    expect(mounted.el.textContent.includes(BUILT_IN_LINE)).toBe(says);
    expect(mounted.el.querySelector("button").textContent).toBe(button);
    await act(async () => {
      await saveEnrollment({ deviceId: "d1", workspaceId: "w", refreshToken: "" });
      saveSession({ accessToken: "a", refreshToken: "r", workspaceId: "w" });
    });
    await act(async () => {});
    expect(location.pathname).toBe(want);
  });

  it.each([
    ["the account on this computer", `${location.origin}/__account`, "Sign in"],
    ["a remote account", "https://account.example.test", "Sign in with your phone or browser"],
  ])("with %s a locked keyring's Cancel names the keyring and offers a Try again that asks it once more", async (_, address, button) => {
    let locked = true;
    const b = installFakeBridge({
      account_service_address: address,
      device_ensure_key_pair: () => {
        if (locked) throw "key_denied: the keyring was not unlocked for this app (unlock): the unlock prompt was dismissed";
        return { public_key: "pk", key_alg: "ES256", recovered: false };
      },
      device_hostname: "host",
      desktop_platform_info: { os: "linux", version: "1.0.0", os_version: "Debian 12" },
      keychain_try_again: () => {
        locked = false;
        return null;
      },
    });
    const mounted = await renderAt("/signin");
    await act(async () => {});
    const buttonNamed = (text) => [...mounted.el.querySelectorAll("button")].find((e) => e.textContent === text);
    await act(async () => buttonNamed(button).click());
    await act(async () => {});
    const text = mounted.el.textContent;
    expect(text).toContain("Unlock your login keyring");
    expect(text).not.toMatch(/code|system's settings/);
    expect(buttonNamed("Try again")).toBeTruthy();
    await act(async () => buttonNamed("Try again").click());
    await act(async () => {});
    expect(b.called("keychain_try_again")).toHaveLength(1);
    expect(b.called("device_ensure_key_pair")).toHaveLength(2);
    expect(mounted.el.textContent).not.toContain("Unlock your login keyring");
  });

  it("lands only once the secret store has kept the sign-in", async () => {
    const pending = [];
    installFakeBridge({ account_service_address: "https://account.example.test", session_token_store: () => new Promise((resolve) => pending.push(resolve)) });
    await renderAt("/signin");
    await act(async () => {});
    await act(async () => {
      saveSession({ accessToken: "a", refreshToken: "r", workspaceId: "w" });
    });
    await act(async () => {});
    expect(location.pathname).toBe("/signin");
    // The token, then the records: each answers in turn.
    while (location.pathname === "/signin" && pending.length) {
      await act(async () => pending.shift()(null));
      await act(async () => {});
    }
    expect(pending).toEqual([]);
    expect(location.pathname).toBe("/home");
  });
});

describe("landing of a signed-in phone", () => {
  afterEach(async () => {
    await unmountAll();
    vi.unstubAllGlobals();
    localStorage.clear();
    resetSessionForTests();
  });

  it.each([
    [{ active: true }, "/live"],
    [{ active: false }, "/home"],
  ])("asks the service whether a live session runs (%o) and lands on %s", async (answer, want) => {
    vi.stubGlobal("matchMedia", (q) => ({ matches: q.includes("pointer: coarse"), addEventListener() {}, removeEventListener() {} }));
    const fetch = vi.fn(async () => ({ ok: true, status: 200, headers: { get: () => null }, text: async () => JSON.stringify(answer) }));
    vi.stubGlobal("fetch", fetch);
    localStorage.setItem("brisvander.session", JSON.stringify({ accessToken: "acc", refreshToken: "r", workspaceId: "w" }));
    await renderAt("/");
    await act(async () => {});
    expect(location.pathname).toBe(want);
    expect(fetch.mock.calls[0][0]).toMatch(/\/realtime\/sessions\/active$/);
    expect(fetch.mock.calls[0][1].headers.Authorization).toBe("Bearer acc");
  });
});
