import { decideBoot, normalisePath } from "./lib/boot.js";
import { hasSession } from "./lib/session.js";
import { isDesktop } from "./lib/bridge.js";
import { installContextMenuPolicy } from "./lib/contextMenu.js";

const root = document.getElementById("root");
const query = new URLSearchParams(location.search);
// Before the secure-storage step: a stored record is enough to boot the app.
const signedIn = hasSession();
const choice = decideBoot({
  prerendered: root.hasAttribute("data-prerendered"),
  appBootMarked: document.documentElement.hasAttribute("data-app-boot"),
  path: normalisePath(location.pathname),
  signedIn,
  hasCode: query.has("code"),
  hasSignInParams: query.has("next") || query.has("reason"),
});

if (isDesktop()) installContextMenuPolicy(document);

if (choice === "app") {
  import("./main.jsx")
    .then((m) => m.start(root))
    .catch(async () => {
      const [{ createRoot }, { BootFailure }] = await Promise.all([
        import("react-dom/client"),
        import("./pages/Screens.jsx"),
      ]);
      createRoot(root).render(<BootFailure />);
    });
}
