// The page component of each public path.
import { ArticlePage, IndexPage } from "./ArticlePage.jsx";
import { HomePage } from "./HomePage.jsx";
import { MarketingLayout } from "./MarketingLayout.jsx";
import { OpenSourcePage } from "./OpenSourceLibraries.jsx";
import { ParticipantRequestPage } from "./ParticipantRequestForm.jsx";
import { StarBuilder } from "./StarBuilder.jsx";
import { ProductTourPage } from "./Tour.jsx";
import { publicPage } from "./pages.js";

export { PublicRoute } from "./PublicRoute.jsx";

function StarBuilderPage({ page }) {
  return (
    <article className="site-article">
      <h1>{page.title}</h1>
      <p className="site-lead">{page.description}</p>
      <div data-island="star">
        <StarBuilder />
      </div>
      <p>Read more in <a href="/guides/star-method-interview-answers">STAR method interview answers</a>.</p>
    </article>
  );
}

const BY_KIND = {
  home: HomePage,
  article: ArticlePage,
  index: IndexPage,
  tour: ProductTourPage,
  star: StarBuilderPage,
  participant: ParticipantRequestPage,
  "open-source": OpenSourcePage,
};

export function SiteNotFound() {
  return (
    <article className="site-article">
      <p>Error 404</p>
      <h1>Page not found</h1>
      <p>The link may be out of date, or the address mistyped.</p>
      <p><a href="/">Go to the home page</a></p>
    </article>
  );
}

// The whole public page of a path, or null when the path is not public.
export function PublicPage({ path }) {
  const page = publicPage(path);
  if (!page) return null;
  const Body = BY_KIND[page.kind];
  return (
    <MarketingLayout>
      <Body page={page} />
    </MarketingLayout>
  );
}

export function documentTitle(path) {
  const page = publicPage(path);
  if (!page) return "Page not found · Brisvander";
  return page.path === "/" ? "Brisvander" : `${page.title} · Brisvander`;
}
