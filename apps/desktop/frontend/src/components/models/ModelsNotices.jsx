// What the signed-in desktop pages say about the on-device engine: a
// platform Brisvander doesn't support, and an inference library that didn't
// load, with a retry and, when the retry doesn't help, the restart it needs.
import { isDesktop } from "../../lib/bridge.js";
import { useModelsState } from "../../lib/bindings/models.js";

export const UNSUPPORTED_TEXT =
  "Brisvander doesn't support this version of your system, so searching your files and answering on this computer may not work.";
export const NOT_READY_TEXT = "Brisvander's on-device engine didn't load, so it can't search your files or answer on this computer yet.";
export const RESTART_TEXT = "The on-device engine still didn't load. Quit Brisvander and open it again to try once more.";

export function ModelsNotices({ store } = {}) {
  const { engine, retryEngine } = useModelsState(store ? { store } : undefined);
  if (!isDesktop()) return null;
  const notices = [];
  if (engine.supported === false) {
    notices.push(
      <div key="platform" role="status" className="status-banner">
        {UNSUPPORTED_TEXT}
      </div>,
    );
  }
  if (engine.ready === false) {
    const restart = engine.retried && !engine.error;
    notices.push(
      <div key="engine" role="alert" className="status-banner">
        {restart ? RESTART_TEXT : NOT_READY_TEXT}{" "}
        {engine.error ? <span>{`Couldn't try again: ${engine.error}`} </span> : null}
        {restart ? null : (
          <button type="button" disabled={engine.retrying} onClick={() => retryEngine()}>
            {engine.retrying ? "Trying again..." : "Try again"}
          </button>
        )}
      </div>,
    );
  }
  return notices.length ? <div className="status-banners">{notices}</div> : null;
}
