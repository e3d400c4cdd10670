// Small parts of the prerendered pages that depend on the visitor: the
// header's sign-in link and the home page's download offer.
import { hasSession } from "../lib/session.js";
import { pageLeft } from "../lib/navigation.js";

// Stand-ins for the installers of the systems Brisvander does not run on yet.
export const DOWNLOADS = [
  ["/downloads/Brisvander-for-macOS-PLACEHOLDER.txt", "macOS"],
  ["/downloads/Brisvander-for-Windows-PLACEHOLDER.txt", "Windows"],
];

// The visitor's system, from what the browser says of itself.
export function systemOf(nav = typeof navigator === "undefined" ? null : navigator) {
  if (!nav) return null;
  const platform = (nav.userAgentData && nav.userAgentData.platform) || nav.platform || "";
  const ua = nav.userAgent || "";
  if (/android|iphone|ipad/i.test(ua)) return "phone";
  if (/mac/i.test(platform) || /Macintosh/.test(ua)) return "macOS";
  if (/win/i.test(platform) || /Windows/.test(ua)) return "Windows";
  if (/linux/i.test(platform) || /Linux/.test(ua)) return "Linux";
  return null;
}

// While prerendering there is no visitor: the page says "Sign in".
const visitorSignedIn = () => typeof window !== "undefined" && hasSession();

// Signed in, it leads back to the page the visitor came from.
export function AuthLink({ signedIn = visitorSignedIn() }) {
  return signedIn ? <a className="site-signin" href={pageLeft()}>Open Brisvander</a> : <a className="site-signin" href="/signin">Sign in</a>;
}

export function DownloadOffer({ system = systemOf() }) {
  const placeholder = DOWNLOADS.find(([, name]) => name === system);
  if (system === "Linux") return <p>You're on Linux: <a href="/install">install Brisvander with two commands</a>.</p>;
  if (placeholder) {
    return (
      <p>
        Brisvander for {system} isn't available yet: <a href={placeholder[0]}>what works meanwhile</a>.
      </p>
    );
  }
  // No phone can sign in to this version: the page says so, not that one can follow.
  if (system === "phone") return <p>On a phone, Brisvander can't follow a live session yet: <a href="/help/use-your-phone-as-a-second-screen">see why</a>.</p>;
  return null;
}
