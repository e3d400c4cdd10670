// Devices: this computer, approving a code that another computer shows, and
// the computers connected to the account (owners and admins disconnect them).
import { useState } from "react";
import { accountGet, accountPost } from "../lib/accountApi.js";
import { isDesktop } from "../lib/bridge.js";
import { hostname } from "../lib/islands.js";
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { dropEnrollment } from "../lib/session.js";
import { useSession } from "../lib/useSession.js";
import { formatCode } from "./ConnectPage.jsx";
import { AppLink } from "../components/shell/AppLink.jsx";
import { accountDelete, Failure, Section, failText, useAccountKind, useConfirmation, useProfile } from "../components/settings/common.jsx";
import { ErrorMessage } from "../components/ErrorMessage.jsx";
import { When } from "../components/When.jsx";

const MANAGING_ROLES = ["owner", "admin"];
const CODE = /^[0-9A-Z]{4}-[0-9A-Z]{4}$/;

const removeDevice = (id) => accountDelete(`/devices/${encodeURIComponent(id)}`);

function deviceName(d) {
  for (const k of ["name", "hostname"]) if (typeof d[k] === "string" && d[k].trim()) return d[k].trim();
  return "A computer";
}

function ApproveCode({ initial }) {
  const [code, setCode] = useState(initial);
  const [state, setState] = useState({ busy: false, done: null, error: null });
  return (
    <form
      aria-label="Approve a code"
      className="inline-form"
      onSubmit={async (e) => {
        e.preventDefault();
        const userCode = formatCode(code);
        if (!CODE.test(userCode)) return setState({ busy: false, done: null, error: "Type the eight characters the other computer shows, like ABCD-EFGH." });
        setState({ busy: true, done: null, error: null });
        try {
          await accountPost("/devices/enroll/approve", { userCode });
          setState({ busy: false, done: userCode, error: null });
          setCode("");
        } catch (err) {
          setState({ busy: false, done: null, error: failText(err) });
        }
      }}
    >
      <label className="inline-field">
        Code shown on the other computer <input name="code" value={code} onChange={(e) => setCode(e.target.value)} autoComplete="off" />
      </label>
      <button type="submit" disabled={state.busy}>
        Approve
      </button>
      {state.done ? <p role="status">{`Approved ${state.done}. The other computer connects in a moment.`}</p> : null}
      {state.error ? <ErrorMessage>{`Couldn't approve the code: ${state.error}`}</ErrorMessage> : null}
    </form>
  );
}

// builtIn: the account on this computer, whose one computer is this one.
function ConnectedComputers({ thisDeviceId, canManage, builtIn }) {
  const client = useQueryClient();
  const confirm = useConfirmation();
  const list = useQuery({ queryKey: ["devices"], queryFn: () => accountGet("/devices"), retry: false });
  if (list.status === "error") return <Failure what="Couldn't load the connected computers" error={list.error} />;
  if (list.status !== "success") return <p role="status">Loading...</p>;
  const rows = list.data && Array.isArray(list.data.devices) ? list.data.devices.filter((d) => d && typeof d.id === "string") : [];
  if (rows.length === 0) return <p>No computer is connected to this account.</p>;
  return (
    <>
      <ul aria-label="Connected computers" className="rows">
        {rows.map((d) => (
          <li key={d.id} className="row-item">
            <span className="row-label">
              {deviceName(d)}
              <span className="visually-hidden">, </span>
            </span>
            {/* The computer in use is here now: when it was last seen says nothing. */}
            <span className="row-value">
              {d.id === thisDeviceId ? "This computer" : typeof d.lastSeenAt === "string" && !Number.isNaN(Date.parse(d.lastSeenAt)) ? <When value={d.lastSeenAt} prefix="last seen" /> : null}
            </span>
            {canManage && !builtIn ? (
              <span className="row-action">
                <button
                  className="destructive"
                  onClick={() =>
                    confirm.ask({
                      title: `Disconnect ${deviceName(d)}?`,
                      body:
                        d.id === thisDeviceId
                          ? "This computer stops being connected to your account. You can connect it again from Home."
                          : "It stops being connected to your account until someone connects it again.",
                      confirmLabel: "Disconnect",
                      run: async () => {
                        await removeDevice(d.id);
                        if (d.id === thisDeviceId) await dropEnrollment();
                        client.invalidateQueries({ queryKey: ["devices"] });
                      },
                    })
                  }
                >
                  Disconnect
                </button>
              </span>
            ) : null}
          </li>
        ))}
      </ul>
      {canManage || builtIn ? null : <p>Only the workspace's owners and admins can disconnect computers.</p>}
      {confirm.dialog}
    </>
  );
}

// Said only while this computer isn't connected: once it is, its row in the
// list of connected computers says so.
function ThisComputer() {
  const name = useQuery({ queryKey: ["device-hostname"], queryFn: () => hostname(), retry: false });
  const called = name.status === "success" && typeof name.data === "string" && name.data.trim() ? name.data.trim() : "This computer";
  return (
    <p>
      {`${called} isn't connected to your account yet. `}
      <AppLink to="/home">Connect it from Home</AppLink>.
    </p>
  );
}

export function SettingsDevicesPage({ search = "" }) {
  const { enrollment } = useSession();
  const profile = useProfile();
  const role = profile.data && profile.data.workspace ? profile.data.workspace.role : null;
  const initial = formatCode(new URLSearchParams(search).get("code"));
  const kind = useAccountKind();
  return (
    <>
      {isDesktop() && !enrollment ? (
        <Section id="this-computer" title="This computer">
          <ThisComputer />
        </Section>
      ) : null}
      {/* The account on this computer has no other computers to connect. */}
      {kind === "remote" || (!isDesktop() && kind !== "built-in") ? (
        <Section id="approve" title="Connect another computer">
          <p>Brisvander on the other computer shows a code. Type it here to connect that computer to your account.</p>
          <ApproveCode initial={initial} />
        </Section>
      ) : null}
      <Section id="connected" title="Connected computers">
        <ConnectedComputers thisDeviceId={enrollment ? enrollment.deviceId : null} canManage={MANAGING_ROLES.includes(role)} builtIn={kind !== "remote"} />
      </Section>
    </>
  );
}
