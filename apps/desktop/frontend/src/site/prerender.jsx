// The build's entry for prerendering the public pages to HTML.
import { renderToStaticMarkup } from "react-dom/server";
import { MarketingLayout } from "./MarketingLayout.jsx";
import { PublicPage, SiteNotFound, documentTitle } from "./page-modules.jsx";

export { PUBLIC_PAGES, SITE_ORIGIN, fileOf, publicPage } from "./pages.js";
export { documentTitle };

export function renderPublic(path) {
  return renderToStaticMarkup(<PublicPage path={path} />);
}

export function renderNotFound() {
  return renderToStaticMarkup(
    <MarketingLayout>
      <SiteNotFound />
    </MarketingLayout>,
  );
}
