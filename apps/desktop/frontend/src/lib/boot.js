// The first decision of every page: draw the prerendered public page, or
// boot the application.
export function decideBoot({ prerendered, appBootMarked, path, signedIn, hasCode, hasSignInParams }) {
  if (!prerendered || appBootMarked) return "app";
  if (path === "/" && (signedIn || hasCode)) return "app";
  if (path === "/signin" && (signedIn || hasCode || hasSignInParams)) return "app";
  return "public";
}

export function normalisePath(pathname) {
  const p = pathname.replace(/\/+$/, "");
  return p === "" ? "/" : p;
}

export const SESSION_KEY = "brisvander.session";
