// Administration, for members who manage prompts: the workspace's prompt
// templates with their versions.
import { accountGetOffered } from "../lib/accountApi.js";
import { useQuery } from "@tanstack/react-query";
import { Failure, Section, useProfile, workspacePermissions } from "../components/settings/common.jsx";
import { ADMIN_PERMISSION } from "./settings-layout-page.jsx";

function Templates() {
  const q = useQuery({ queryKey: ["admin", "prompts"], queryFn: () => accountGetOffered("/prompts"), retry: false });
  if (q.status === "error") return <Failure what="Couldn't load the prompt templates" error={q.error} />;
  if (q.status !== "success") return <p role="status">Loading...</p>;
  if (q.data === null) return <p>Prompt templates need a Brisvander account online.</p>;
  const rows = Array.isArray(q.data.templates) ? q.data.templates.filter((t) => t && typeof t.id === "string") : [];
  if (rows.length === 0) return <p>This workspace has no prompt template yet.</p>;
  return (
    <ul aria-label="Prompt templates">
      {rows.map((t) => {
        const versions = Array.isArray(t.versions) ? t.versions.filter((v) => v && (typeof v.version === "number" || typeof v.version === "string")) : [];
        return (
          <li key={t.id}>
            <strong>{typeof t.name === "string" && t.name ? t.name : t.id}</strong>
            {versions.length ? ` (${versions.length} ${versions.length === 1 ? "version" : "versions"}, latest ${versions[versions.length - 1].version})` : ""}
            {typeof t.binding === "string" && t.binding ? `; used for ${t.binding}` : ""}
          </li>
        );
      })}
    </ul>
  );
}

export function SettingsAdminPage() {
  const profile = useProfile();
  if (profile.status === "error") return <Failure what="Couldn't load your permissions" error={profile.error} />;
  if (profile.status !== "success") return <p role="status">Loading...</p>;
  if (!workspacePermissions(profile.data).includes(ADMIN_PERMISSION)) return <p>Administration is for members who manage the workspace's prompts.</p>;
  return (
    <Section id="admin" title="Administration">
      <Templates />
    </Section>
  );
}
