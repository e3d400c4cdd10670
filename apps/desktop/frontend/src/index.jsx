import "./styles/public.css";
import { decideBoot, normalisePath } from "./lib/boot.js";
import { hasSession } from "./lib/session.js";
import { isDesktop } from "./lib/bridge.js";
import { installContextMenuPolicy } from "./lib/contextMenu.js";
import "./site/site.css";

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

// A link clicked before the public module is here waits for it, at most
// three seconds, then is followed as an ordinary link.
const EARLY_CLICK_MS = 3000;

if (choice === "public") {
  let ready = null;
  const early = (event) => {
    const link = event.target instanceof Element ? event.target.closest("a[href]") : null;
    if (!link || ready || event.defaultPrevented || event.button !== 0 || event.metaKey || event.ctrlKey || event.shiftKey) return;
    if (new URL(link.href, location.origin).origin !== location.origin) return;
    event.preventDefault();
    const timer = setTimeout(() => location.assign(link.href), EARLY_CLICK_MS);
    pending.then((m) => {
      clearTimeout(timer);
      m.swapTo(new URL(link.href, location.origin));
    }, () => {});
  };
  document.addEventListener("click", early);
  const pending = import("./site/public.js");
  pending.then((m) => {
    ready = m;
    document.removeEventListener("click", early);
    m.enhance(document);
  }, () => document.removeEventListener("click", early));
}
