import { createRoot } from "react-dom/client";
import { App } from "./App.jsx";
import { StartScreen } from "./components/StartScreens.jsx";
import { invoke, isDesktop } from "./lib/bridge.js";
import { setHomeFolder } from "./lib/names.js";
import { runSecureStorageStep } from "./lib/secureStorage.js";
import { registerServiceWorker } from "./lib/serviceWorker.js";
import { keepThemeForWindows } from "./lib/theme.js";

// Inside the shell the saved sign-in is read before the first render; the
// application renders when that step ends, whatever its result.
export async function start(root) {
  // The start runs: the boot watchdog's reloads are for a start that never came.
  document.documentElement.setAttribute("data-app-starting", "");
  registerServiceWorker();
  const view = createRoot(root);
  if (isDesktop()) {
    invoke("desktop_platform_info")
      .then((info) => setHomeFolder(info && info.home))
      .catch(() => null);
    // A choice made before the desktop app kept it reaches it now.
    keepThemeForWindows();
    await runSecureStorageStep({ show: (screen) => view.render(<StartScreen screen={screen} />) });
  }
  view.render(<App />);
}
