// Where the account service lives. Inside the shell the back end names it
// (one setting there, also behind the page policy's connect-src); outside,
// the public service. The answer is asked once per page life.
import { createApiClient, API_ORIGIN } from "./apiClient.js";
import { invoke, isDesktop } from "./bridge.js";
import { updateGate } from "./updateGate.js";

let addressPromise = null;

export function accountServiceAddress() {
  if (!addressPromise) {
    addressPromise = isDesktop()
      ? invoke("account_service_address").then((a) => {
          if (typeof a !== "string" || !a) throw new Error("no account service address");
          return a.replace(/\/+$/, "");
        })
      : Promise.resolve(API_ORIGIN);
    // A failed answer is asked again next time rather than kept.
    addressPromise.catch(() => {
      addressPromise = null;
    });
  }
  return addressPromise;
}

// The account service on this computer lives under the program's own
// origin at "/__account"; any other address is a remote account.
export async function isBuiltInAccount() {
  const address = await accountServiceAddress();
  try {
    const u = new URL(address, location.href);
    return u.pathname.replace(/\/+$/, "") === "/__account" && u.origin === location.origin;
  } catch {
    return false;
  }
}

export function resetAccountServiceAddressForTests() {
  addressPromise = null;
}

// The page's one client of the account service.
export const api = createApiClient({ origin: accountServiceAddress, gate: updateGate });

export function bearer(session) {
  return session && session.accessToken ? { Authorization: `Bearer ${session.accessToken}` } : {};
}
