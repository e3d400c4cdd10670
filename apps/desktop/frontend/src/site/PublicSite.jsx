// The public pages as routes of the application: drawn from the
// page-modules module, loaded when a public path or a link to one asks.
import { Suspense } from "react";
import { lazyPage } from "../lib/lazyPage.js";
import { navigate } from "../lib/navigation.js";

const site = lazyPage(() => import("./page-modules.jsx"), "PublicRoute");

export const preloadPublicPages = site.preload;

// notFound: what a path that is no public page draws.
export function PublicSite({ loc, notFound, preloaders = {} }) {
  const preload = (path) => (preloaders[path] ? preloaders[path]() : site.preload());
  return (
    <Suspense fallback={null}>
      <site.Page
        path={loc.pathname}
        hash={loc.hash}
        navigate={navigate}
        preload={preload}
        preloadAll={site.preload}
        notFound={notFound}
      />
    </Suspense>
  );
}
