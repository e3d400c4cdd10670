// Takes remote start requests from this computer's live link and asks the
// user the first time ("Allow" keeps later requests from asking).
// `RemoteStartHost` needs no props: the signed-in layout mounts it among
// its desktop hosts (addDesktopHost(RemoteStartHost)).
import { useEffect, useMemo, useRef, useState } from "react";
import { accountServiceAddress } from "../lib/accountService.js";
import { deviceKey } from "../lib/islands.js";
import { listenForRemoteStarts } from "../lib/realtime/remoteStart.js";
import { useSession } from "../lib/useSession.js";
import { useFocusReturn, useFocusTrap } from "../lib/focusKeeper.js";

const SESSION_NAMES = {
  mock_interview: "a mock interview",
  ai_permitted_session: "a live session",
  accessibility_supported: "an accessibility-supported session",
};

// `link`: the openLink options of this computer's enrollment, or null.
export function RemoteStartListener({ link, listen = listenForRemoteStarts }) {
  const [asking, setAsking] = useState(null);
  const current = useRef(link);
  current.current = link;
  // The same enrollment keeps its listener across renders.
  const enrollment = link ? JSON.stringify([link.address, link.deviceId, link.refreshToken]) : null;

  useEffect(() => {
    const link = current.current;
    if (!enrollment || !link) return undefined;
    let settle = null;
    const ask = (request) =>
      new Promise((resolve) => {
        settle = (allowed) => {
          settle = null;
          setAsking(null);
          resolve(allowed);
        };
        setAsking({ request, answer: (allowed) => settle && settle(allowed) });
      });
    const stop = listen({ link, ask });
    return () => {
      stop();
      // A question left open when the layout goes is a "Not now".
      if (settle) settle(false);
    };
  }, [enrollment, listen]);

  return asking ? <RemoteStartQuestion asking={asking} /> : null;
}

function RemoteStartQuestion({ asking }) {
  useFocusReturn();
  const box = useRef(null);
  useFocusTrap(box);
  const what = SESSION_NAMES[asking.request.sessionType] || "a live session";
  return (
    <div ref={box} role="dialog" aria-modal="true" aria-labelledby="remote-start-title" className="remote-start">
      <h2 id="remote-start-title">Start a session from your phone?</h2>
      <p>{`Your phone or browser asks to start ${what} on this computer. Brisvander will turn on the microphone and this computer's sound.`}</p>
      <p>After you allow it, later requests from your account start without asking.</p>
      <button onClick={() => asking.answer(true)}>Allow</button>
      <button onClick={() => asking.answer(false)}>Not now</button>
    </div>
  );
}

// Listens while this computer is enrolled in the signed-in workspace and
// its enrollment token is in memory.
export function RemoteStartHost({ listen }) {
  const { session, enrollment } = useSession();
  const [address, setAddress] = useState(null);
  useEffect(() => {
    let live = true;
    accountServiceAddress().then((a) => live && setAddress(a), () => {});
    return () => {
      live = false;
    };
  }, []);
  const workspaceId = session ? session.workspaceId : null;
  const deviceId = enrollment ? enrollment.deviceId : null;
  const refreshToken = enrollment ? enrollment.refreshToken : null;
  const ours = enrollment && workspaceId && enrollment.workspaceId === workspaceId;
  const link = useMemo(
    () => (ours && address && deviceId && refreshToken ? { address, deviceId, refreshToken, sign: deviceKey.sign } : null),
    [ours, address, deviceId, refreshToken],
  );
  return <RemoteStartListener link={link} listen={listen} />;
}
