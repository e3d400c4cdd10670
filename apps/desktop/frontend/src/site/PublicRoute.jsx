// A public page drawn by the application's router: it names the document,
// opens the place its address points to, follows the site's own links inside
// the window, and loads pages ahead when a link shows the user's intent.
import { useEffect, useRef } from "react";
import { HOVER_PRELOAD_MS, savesData } from "../lib/linkPreload.js";
import { PublicPage, documentTitle } from "./page-modules.jsx";
import { publicPage } from "./pages.js";
import { takesOver } from "./public.js";

export const PRELOAD_ALL_MS = 1500;

function linkOf(event) {
  return event.target instanceof Element ? event.target.closest("a[href]") : null;
}

// navigate(to): in-app navigation; preload(path): starts loading the page
// of a path; preloadAll(): every public page and "/"; notFound: drawn for
// a path that is no public page.
export function PublicRoute({ path, hash = "", navigate, preload = () => {}, preloadAll = () => {}, notFound = null, timers = globalThis, saveData = savesData }) {
  if (!publicPage(path)) return notFound;
  return <Route path={path} hash={hash} navigate={navigate} preload={preload} preloadAll={preloadAll} timers={timers} saveData={saveData} />;
}

function Route({ path, hash, navigate, preload, preloadAll, timers, saveData }) {
  const hover = useRef(null);
  useEffect(() => {
    document.title = documentTitle(path);
  }, [path]);
  const shown = useRef(false);
  useEffect(() => {
    const id = hash && hash.length > 1 ? decodeURIComponent(hash.slice(1)) : null;
    const el = id ? document.getElementById(id) : null;
    if (el) el.scrollIntoView();
    // A page reached from another starts at its top.
    else if (shown.current) window.scrollTo(0, 0);
    shown.current = true;
  }, [path, hash]);
  useEffect(() => {
    const t = timers.setTimeout(() => {
      if (!saveData()) preloadAll();
    }, PRELOAD_ALL_MS);
    return () => timers.clearTimeout(t);
  }, [path]);
  useEffect(() => () => hover.current && timers.clearTimeout(hover.current.timer), []);

  const intent = (link) => {
    if (!link || saveData()) return;
    const url = new URL(link.href, location.origin);
    if (url.origin === location.origin) preload(url.pathname);
  };
  const onClick = (event) => {
    const link = linkOf(event);
    if (!takesOver(event, link)) return;
    event.preventDefault();
    const url = new URL(link.href, location.origin);
    navigate(url.pathname + url.search + url.hash);
  };
  const onMouseOver = (event) => {
    const link = linkOf(event);
    if (!link || (hover.current && hover.current.link === link)) return;
    if (hover.current) timers.clearTimeout(hover.current.timer);
    hover.current = { link, timer: timers.setTimeout(() => intent(link), HOVER_PRELOAD_MS) };
  };
  const onMouseOut = (event) => {
    const link = linkOf(event);
    if (hover.current && hover.current.link === link && !link.contains(event.relatedTarget)) {
      timers.clearTimeout(hover.current.timer);
      hover.current = null;
    }
  };
  return (
    <div
      className="site-route"
      onClick={onClick}
      onMouseOver={onMouseOver}
      onMouseOut={onMouseOut}
      onFocus={(e) => intent(linkOf(e))}
      onTouchStart={(e) => intent(linkOf(e))}
    >
      <PublicPage path={path} />
    </div>
  );
}
