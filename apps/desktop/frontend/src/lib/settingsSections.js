// The sections of Settings this user sees, as the settings frame lists them
// and the command palette offers them.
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
