// This computer's connection: whether it is connected to the account, and
// while it is, the state of its live link to the account service.
import { useEffect, useState } from "react";
import { accountServiceAddress } from "../../lib/accountService.js";
import { deviceKey } from "../../lib/islands.js";
import { openLink as openRelayLink } from "../../lib/realtime/link.js";
import { AppLink } from "./AppLink.jsx";

export function linkText(enrolled, link) {
  if (!enrolled) return "This computer isn't connected";
  const s = link && link.state;
  // The account service on this computer has no live relay: being enrolled
  // is all there is to being connected.
  if (!s || s === "connected" || (s === "error" && link.reason === "no_relay_address")) return "This computer is connected";
  // A link that was lost tries again by itself: it says it can't reach the
  // service until it is back, not that this computer is being connected.
  if (s === "reconnecting" || (s === "connecting" && link.retrying)) return "Can't reach Brisvander right now. Trying again...";
  if (s === "connecting") return "Connecting this computer...";
  if (s === "needs_reconnect") return "Reconnect this computer";
  return "This computer can't reach Brisvander right now";
}

// Each new attempt of a link that keeps failing starts as "connecting":
// marked as a retry until the link is connected again.
function retried(prev, next) {
  if (!next || next.state !== "connecting" || !prev) return next;
  return prev.state === "reconnecting" || prev.retrying ? { ...next, retrying: true } : next;
}

export function ConnectionStatus({ session, enrollment, openLink = openRelayLink }) {
  const [link, setLink] = useState(null);
  const ours = !!(enrollment && session && enrollment.workspaceId === session.workspaceId);
  const deviceId = ours ? enrollment.deviceId : null;
  const refreshToken = ours ? enrollment.refreshToken : null;
  useEffect(() => {
    setLink(null);
    if (!deviceId || !refreshToken) return undefined;
    let live = true;
    let handle = null;
    accountServiceAddress().then(
      (address) => {
        if (!live) return;
        handle = openLink({ address, deviceId, refreshToken, sign: deviceKey.sign, onState: (s) => live && setLink((prev) => retried(prev, s)) });
      },
      () => {},
    );
    return () => {
      live = false;
      if (handle) handle.close();
    };
  }, [deviceId, refreshToken, openLink]);
  const text = linkText(ours, link);
  return (
    <AppLink to={ours ? "/settings/devices" : "/home"} className={link && link.state === "connected" ? "connection connected" : "connection"} role="status">
      {text}
    </AppLink>
  );
}
