// The frame of one session's page, and its deletion behind a confirmation
// that returns to History.
import { navigate } from "../../lib/navigation.js";
import { AppLink } from "../shell/AppLink.jsx";
import { useConfirmation } from "../settings/common.jsx";

export function SessionFrame({ title, children }) {
  return (
    <div className="history-page">
      <AppLink to="/history">History</AppLink>
      <h1>{title}</h1>
      {children}
    </div>
  );
}

export function DeleteSession({ title, body, remove }) {
  const confirm = useConfirmation();
  return (
    <>
      <button
        className="destructive"
        onClick={() =>
          confirm.ask({
            title,
            body,
            confirmLabel: "Delete",
            run: async () => {
              await remove();
              navigate("/history", { replace: true });
            },
          })
        }
      >
        Delete this session
      </button>
      {confirm.dialog}
    </>
  );
}
