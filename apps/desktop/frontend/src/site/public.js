// Enhances a prerendered public page in place: its interactive parts mount
// into their slots, same-origin links swap the page's content instead of
// loading a new document, and the service worker is registered.
import { createElement } from "react";
import { createRoot } from "react-dom/client";
import { registerServiceWorker } from "../lib/serviceWorker.js";

const ISLANDS = {
  star: () => import("./StarBuilder.jsx").then((m) => createElement(m.StarBuilder)),
  participant: () => import("./ParticipantRequestForm.jsx").then((m) => createElement(m.ParticipantRequestForm)),
  "open-source": () => import("./OpenSourceLibraries.jsx").then((m) => createElement(m.OpenSourceLibraries)),
  auth: () => import("./islands.jsx").then((m) => createElement(m.AuthLink)),
  download: () => import("./islands.jsx").then((m) => createElement(m.DownloadOffer)),
  tour: () => import("./Tour.jsx").then((m) => createElement(m.Tour, { interactive: true })),
};
// The tour mounts only when it comes near the view.
const NEAR_VIEW = "400px";
export const NAV_HEADER = "X-Mk-Nav";

let mounted = [];

function mountIsland(el) {
  const load = ISLANDS[el.getAttribute("data-island")];
  if (!load) return;
  load().then((node) => {
    if (!el.isConnected) return;
    const root = createRoot(el);
    root.render(node);
    mounted.push(root);
  }, () => {});
}

export function mountIslands(doc = document) {
  for (const el of doc.querySelectorAll("[data-island]")) {
    if (el.getAttribute("data-island") === "tour" && typeof IntersectionObserver === "function") {
      const seen = new IntersectionObserver((entries) => {
        if (entries.some((e) => e.isIntersecting)) {
          seen.disconnect();
          mountIsland(el);
        }
      }, { rootMargin: NEAR_VIEW });
      seen.observe(el);
    } else {
      mountIsland(el);
    }
  }
}

function unmountIslands() {
  for (const root of mounted) root.unmount();
  mounted = [];
}

// Links that a fetched page can stand in for: same origin, a page rather
// than a file, not a download, and no request for another tab or a save.
export function takesOver(event, link, origin = location.origin) {
  if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.ctrlKey || event.shiftKey || event.altKey) return false;
  if (!link || (link.target && link.target !== "_self") || link.hasAttribute("download")) return false;
  const url = new URL(link.href, origin);
  if (url.origin !== origin) return false;
  if (url.pathname.startsWith("/downloads") || /\.[a-z0-9]+$/i.test(url.pathname)) return false;
  return true;
}

function scrollToHash(hash) {
  const el = hash && hash.length > 1 ? document.getElementById(decodeURIComponent(hash.slice(1))) : null;
  if (el) el.scrollIntoView();
  else window.scrollTo(0, 0);
}

const samePath = (a, b) => (a.replace(/\/+$/, "") || "/") === (b.replace(/\/+$/, "") || "/");

// Fetches the page of url and swaps its content in; anything but a
// prerendered public page of that path is opened as a whole document.
export async function swapTo(url, { push = true, fetcher = fetch } = {}) {
  let doc;
  try {
    const res = await fetcher(url.href, { headers: { [NAV_HEADER]: "1" } });
    if (!res.ok) throw new Error(String(res.status));
    // Only its title, path marker and content are needed: its styles and
    // scripts would be checked against this page's policy, and fail it.
    const text = (await res.text()).replace(/<(style|script)\b[\s\S]*?<\/\1>/gi, "");
    doc = new DOMParser().parseFromString(text, "text/html");
  } catch {
    location.assign(url.href);
    return false;
  }
  const marker = doc.querySelector('meta[name="prerendered-path"]');
  const body = doc.querySelector("[data-prerender-body]");
  const here = document.querySelector("[data-prerender-body]");
  if (!marker || !body || !here || !samePath(marker.getAttribute("content"), url.pathname)) {
    location.assign(url.href);
    return false;
  }
  unmountIslands();
  here.innerHTML = body.innerHTML;
  document.title = doc.title;
  if (push) history.pushState(null, "", url.href);
  scrollToHash(url.hash);
  mountIslands(document);
  return true;
}

export function followLink(event, link) {
  const url = new URL(link.href, location.origin);
  // A link to a place on the same page only scrolls.
  if (samePath(url.pathname, location.pathname) && url.search === location.search && url.hash) return;
  event.preventDefault();
  swapTo(url);
}

export function enhance(doc = document) {
  mountIslands(doc);
  doc.addEventListener("click", (event) => {
    const link = event.target instanceof Element ? event.target.closest("a[href]") : null;
    if (takesOver(event, link)) followLink(event, link);
  });
  window.addEventListener("popstate", () => swapTo(new URL(location.href), { push: false }));
  if (doc.readyState === "complete") registerServiceWorker();
  else window.addEventListener("load", () => registerServiceWorker(), { once: true });
}
