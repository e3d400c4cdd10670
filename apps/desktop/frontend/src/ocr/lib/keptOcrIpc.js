// The reader's commands, one operation each; a failing command fails its
// operation with the command's error text.
import { toBytes } from "../../lib/bridge.js";

const bytesOf = (value) => (value === null || value === undefined ? new Uint8Array(0) : toBytes(value));

export class KeptOcrIpc {
  // invoke(command, args, options): the shell's call.
  constructor(invoke) {
    this.invoke = invoke;
  }

  async next(engine) {
    const f = await this.invoke("kept_ocr_next", { engine });
    if (f === null || f === undefined) return null;
    const ok =
      typeof f === "object" &&
      typeof f.source_id === "string" &&
      typeof f.relative_path === "string" &&
      typeof f.content_hash === "string" &&
      Array.isArray(f.pages) &&
      f.pages.every((p) => p && typeof p === "object" && Number.isInteger(p.page) && p.page >= 1);
    if (!ok) throw new Error("The next file to read came back in a form the reader does not know.");
    return f;
  }

  async pageImage(file, hasText, image) {
    return bytesOf(await this.invoke("kept_ocr_page_image", { file, hasText, image }));
  }

  async pageLayout(bytes) {
    return (await this.invoke("kept_ocr_page_layout", bytes, { headers: {} })) === true;
  }

  async preparedPage(bytes, stripLines, quarterTurns) {
    const headers = { "x-strip-lines": stripLines ? "1" : "0", "x-quarter-turns": String(quarterTurns) };
    return bytesOf(await this.invoke("kept_ocr_prepared_page", bytes, { headers }));
  }

  async finish(result) {
    await this.invoke("kept_ocr_finish", { result });
  }

  async held() {
    if ((await this.invoke("live_session_runs", {})) === true) return true;
    return (await this.invoke("power_low_battery", {})) === true;
  }

  async idle() {
    return (await this.invoke("kept_ocr_idle", {})) === true;
  }
}
