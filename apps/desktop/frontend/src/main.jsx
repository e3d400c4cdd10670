import { createRoot } from "react-dom/client";
import { App } from "./App.jsx";
import { invoke, isDesktop } from "./lib/bridge.js";

export function start(root) {
  if (isDesktop()) invoke("desktop_platform_info").catch(() => null);
  createRoot(root).render(<App />);
}
