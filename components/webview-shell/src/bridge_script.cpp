#include "bridge_script.hpp"

#include "webview-shell/invoke.hpp"

namespace bv::webview_shell::detail {

namespace {
// window.__bvShell: invoke(name, args | bytes, headers), listen(event, handler)
// -> Promise<unlisten>, version(). The shell delivers events by calling
// __deliver; a page can only fake events to itself with it.
constexpr std::string_view kScript = R"JS((function () {
  "use strict";
  if (window.__bvShell) return;
  const KEY = @KEY@;
  const BASE = @BASE@;
  const handlers = new Map();
  let nextId = 1;
  function isBytes(v) {
    return v instanceof ArrayBuffer || ArrayBuffer.isView(v) || (typeof Blob !== "undefined" && v instanceof Blob);
  }
  async function invoke(cmd, args, headers) {
    if (headers && typeof headers.headers === "object" && headers.headers !== null) headers = headers.headers;
    const h = new Headers(headers || {});
    let body;
    if (isBytes(args)) {
      // A Blob body is read here: the web view cannot hand a Blob body to the
      // scheme handler (it crashes the process), so only plain bytes travel.
      body = typeof Blob !== "undefined" && args instanceof Blob ? await args.arrayBuffer() : args;
      h.set("x-ipc-body", "bytes");
    } else {
      body = JSON.stringify(args === undefined ? {} : args);
      h.set("x-ipc-body", "json");
    }
    h.set("x-ipc-key", KEY);
    const res = await fetch(BASE + encodeURIComponent(cmd), { method: "POST", body, headers: h, cache: "no-store" });
    const kind = res.headers.get("x-ipc-answer");
    if (kind === "bytes") return new Uint8Array(await res.arrayBuffer());
    const value = JSON.parse(await res.text());
    if (kind === "error") throw value;
    return value;
  }
  async function listen(event, handler) {
    const id = nextId++;
    await invoke("plugin:event|listen", { event: event, handler: id });
    let set = handlers.get(event);
    if (!set) {
      set = new Map();
      handlers.set(event, set);
    }
    set.set(id, handler);
    return function unlisten() {
      const s = handlers.get(event);
      if (!s || !s.delete(id)) return Promise.resolve();
      if (s.size === 0) handlers.delete(event);
      return invoke("plugin:event|unlisten", { event: event, eventId: id }).catch(function () {});
    };
  }
  function deliver(event, payload) {
    const set = handlers.get(event);
    if (!set) return;
    for (const [id, fn] of Array.from(set)) {
      try {
        fn({ event: event, id: id, payload: payload });
      } catch (e) {
        console.error(e);
      }
    }
  }
  Object.defineProperty(window, "__bvShell", {
    value: Object.freeze({
      invoke: invoke,
      listen: listen,
      version: function () { return invoke("plugin:app|version", {}); },
      __deliver: deliver,
    }),
    writable: false,
    configurable: false,
  });
})();
)JS";

void replace(std::string& s, std::string_view what, std::string_view with) {
  auto at = s.find(what);
  if (at != std::string::npos) s.replace(at, what.size(), with);
}
}  // namespace

std::string bridge_script(std::string_view invoke_key, std::string_view ipc_base) {
  std::string s(kScript);
  replace(s, "@KEY@", json_quote(invoke_key));
  replace(s, "@BASE@", json_quote(ipc_base));
  return s;
}

}  // namespace bv::webview_shell::detail
