// Beside every signed-in desktop page: the lean rendering flag follows the
// account service's health answer, once per page life.
import { useEffect } from "react";
import { isDesktop } from "../lib/bridge.js";
import { api } from "../lib/accountService.js";
import { applyLeanRendering } from "../lib/bindings/signedIn.js";

let asked = false;
export function LeanRenderingHost() {
  useEffect(() => {
    if (!isDesktop() || asked) return;
    asked = true;
    applyLeanRendering({ request: api });
  }, []);
  return null;
}
