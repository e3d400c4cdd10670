// The frame of every settings page: the list of sections beside the chosen one.
import { isDesktop } from "../lib/bridge.js";
import { AppLink } from "../components/shell/AppLink.jsx";
import { useProfile, workspacePermissions } from "../components/settings/common.jsx";
import { ADMIN_PERMISSION, settingsSections } from "../lib/settingsSections.js";

export { ADMIN_PERMISSION, settingsSections };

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
