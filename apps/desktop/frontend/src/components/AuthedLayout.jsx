// The layout of every signed-in page. It sends a visitor whose session ended
// to the sign-in page, and on the desktop settles which workspace owns this
// computer's account data, connects this computer when it is not yet
// connected, runs the account check once per page life and mounts the
// desktop hosts (the remote-start listener among them).
import { useEffect, useRef, useState } from "react";
import { navigate, rememberPageLeft } from "../lib/navigation.js";
import { runAccountCheck, claimAccountCheck } from "../lib/accountCheck.js";
import { accountServiceAddress } from "../lib/accountService.js";
import { isDesktop } from "../lib/bridge.js";
import { account } from "../lib/bindings/signedIn.js";
import { settleAccountData, wipeLocalData } from "../lib/deviceAccount.js";
import { openLink as openRelayLink } from "../lib/realtime/link.js";
import { clearSession, dropEnrollment, enrolledDuringThisPage, readEnrollment, readSession } from "../lib/session.js";
import { useSession } from "../lib/useSession.js";
import { ConnectThisComputer } from "./ConnectThisComputer.jsx";
import { RemoteStartHost } from "./RemoteStartListener.jsx";
import { DesktopModelsHost } from "../lib/bindings/models.js";
import { DesktopTelemetryReporter } from "../lib/telemetry/DesktopTelemetryReporter.js";
import { ErrorReporter } from "../lib/telemetry/ErrorReporter.js";
import { LeanRenderingHost } from "./LeanRenderingHost.jsx";
import { BaseSyncHost } from "../lib/baseSync/useBaseSync.js";

// Views that live beside every signed-in desktop page, each a component
// without props; a module adds its own with addDesktopHost.
const desktopHosts = [RemoteStartHost, DesktopModelsHost, DesktopTelemetryReporter, ErrorReporter, LeanRenderingHost, BaseSyncHost];
export function addDesktopHost(component) {
  if (!desktopHosts.includes(component)) desktopHosts.push(component);
}

// `shown` is the address of the signed-in page on screen, which the public
// pages lead back to; it is `loc` unless the router is already moving away.
export function AuthedLayout({ loc, shown = loc, children, openLink = openRelayLink, hosts = desktopHosts }) {
  const { session, enrollment } = useSession();
  const desktop = isDesktop();
  const settled = useRef(null);
  // Once shown, the card stays for the page's life so its outcome stays readable.
  const [connectShown, setConnectShown] = useState(false);
  useEffect(() => {
    if (desktop && session && !enrollment) setConnectShown(true);
  }, [desktop, session, enrollment]);

  // Once per ended session, from the page it ended on: while the router
  // moves to the sign-in page this layout still sees the new address, and
  // sending it on from there again would nest "next" into itself forever.
  const sentAway = useRef(false);
  const here = useRef(loc);
  here.current = loc;
  useEffect(() => {
    if (session) {
      sentAway.current = false;
      return;
    }
    if (sentAway.current) return;
    sentAway.current = true;
    const { pathname, search, hash } = here.current;
    navigate(pathname === "/signin" ? "/signin" : `/signin?next=${encodeURIComponent(pathname + search + hash)}`, { replace: true });
  }, [session]);

  const path = shown ? `${shown.pathname || ""}${shown.search || ""}${shown.hash || ""}` : "";
  useEffect(() => {
    if (session && path.startsWith("/")) rememberPageLeft(path);
  }, [session, path]);

  const workspaceId = session ? session.workspaceId : null;
  useEffect(() => {
    if (!desktop || !workspaceId) return;
    settled.current = settleAccountData(readSession()).catch(() => "failed");
  }, [desktop, workspaceId]);

  const deviceId = enrollment ? enrollment.deviceId : null;
  useEffect(() => {
    if (!desktop || !deviceId || !workspaceId) return;
    (async () => {
      await settled.current;
      const current = readEnrollment();
      // Without this computer's own token there is no hello to prove anything with.
      if (!current || current.deviceId !== deviceId || !current.refreshToken || !claimAccountCheck()) return;
      runAccountCheck({
        openLink,
        address: await accountServiceAddress(),
        enrollment: current,
        session: readSession(),
        enrolledNow: enrolledDuringThisPage(deviceId),
        act: {
          wipe: wipeLocalData,
          removeAccountData: () => account.removeData(false),
          dropEnrollment,
          clearSession,
          replace: (to) => location.replace(to),
        },
      });
    })().catch(() => undefined);
  }, [desktop, deviceId, workspaceId, openLink]);

  if (!session) return null;
  return (
    <>
      {desktop && (connectShown || !enrollment) ? <ConnectThisComputer session={session} /> : null}
      {children}
      {desktop ? hosts.map((Host, i) => <Host key={i} />) : null}
    </>
  );
}
