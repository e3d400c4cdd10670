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
