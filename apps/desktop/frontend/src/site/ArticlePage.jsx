import { Sections } from "./Prose.jsx";
import { Tour } from "./Tour.jsx";
import { childrenOf } from "./pages.js";

export function ArticlePage({ page }) {
  return (
    <article className="site-article">
      <h1>{page.title}</h1>
      <p className="site-lead">{page.description}</p>
      {page.tour ? <Tour only={[page.tour]} /> : null}
      <Sections sections={page.sections} />
    </article>
  );
}

export function IndexPage({ page }) {
  return (
    <article className="site-article">
      <h1>{page.title}</h1>
      <p className="site-lead">{page.description}</p>
      <ul className="site-cards">
        {childrenOf(page).map((p) => (
          <li key={p.path} className="card">
            <a href={p.path}>{p.title}</a>
            <p>{p.description}</p>
          </li>
        ))}
      </ul>
    </article>
  );
}
