// The frame of every settings page: the list of sections beside the chosen one.
import { isDesktop } from "../lib/bridge.js";
import { AppLink } from "../components/shell/AppLink.jsx";
import { useProfile, workspacePermissions } from "../components/settings/common.jsx";

export const ADMIN_PERMISSION = "prompt:manage";

export function settingsSections({ desktop, permissions }) {
  const list = [
    ["account", "Account"],
    ["devices", "Devices"],
    ["answers", "Answers"],
    ["appearance", "Appearance"],
    ["notifications", "Notifications"],
    ["privacy", "Privacy"],
  ];
  if (desktop) list.push(["computer", "This computer"]);
  if (permissions.includes(ADMIN_PERMISSION)) list.push(["admin", "Administration"]);
  return list;
}

export function SettingsLayoutPage({ section, children }) {
  const profile = useProfile();
  const sections = settingsSections({ desktop: isDesktop(), permissions: workspacePermissions(profile.data) });
  return (
    <div className="settings-page">
      <h1>Settings</h1>
      <nav aria-label="Settings sections">
        <ul>
          {sections.map(([id, label]) => (
            <li key={id}>
              <AppLink to={`/settings/${id}`} aria-current={id === section ? "page" : undefined}>
                {label}
              </AppLink>
            </li>
          ))}
        </ul>
      </nav>
      <div className="settings-content">{children}</div>
    </div>
  );
}
