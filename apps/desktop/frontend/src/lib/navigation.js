// In-app navigation. While the application's router runs, every change of
// address goes through it; views drawn without one (a page mounted on its
// own) change the history and tell whoever listens.
let current = null;

export function useRouterForNavigation(router) {
  current = router;
  return () => {
    if (current === router) current = null;
  };
}

export function navigate(to, { replace = false } = {}) {
  if (current) {
    current.navigate({ href: to, replace });
    return;
  }
  if (replace) history.replaceState(null, "", to);
  else history.pushState(null, "", to);
  window.dispatchEvent(new PopStateEvent("popstate"));
}

// The signed-in page the user was on last, for the public pages' way back
// ("Open Brisvander" on Help returns there, not to Home). Kept for this
// window only; a start of the program opens where it always does.
const PAGE_LEFT = "brisvander.pageLeft";

export function rememberPageLeft(path) {
  try {
    sessionStorage.setItem(PAGE_LEFT, path);
  } catch {
    // Without the storage the way back is Home.
  }
}

export function pageLeft() {
  let path = null;
  try {
    path = sessionStorage.getItem(PAGE_LEFT);
  } catch {
    path = null;
  }
  // Only a path of this application, never another site's address.
  return typeof path === "string" && /^\/(?![/\\])/.test(path) ? path : "/home";
}
