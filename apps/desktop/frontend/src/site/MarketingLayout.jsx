import { AuthLink } from "./islands.jsx";

// The frame of every public page: the site's header, the page, its footer.
const NAV = [
  ["/how-it-works", "How it works"],
  ["/product-tour", "Tour"],
  ["/use-cases", "Use cases"],
  ["/guides", "Guides"],
  ["/help", "Help"],
  ["/faq", "FAQ"],
];

const FOOTER = [
  ["Product", [["/how-it-works", "How it works"], ["/product-tour", "Product tour"], ["/facts", "Facts"], ["/install", "Install"], ["/changelog", "Changes"], ["/open-source", "Open source"]]],
  ["Learn", [["/use-cases", "Use cases"], ["/guides", "Guides"], ["/help", "Help"], ["/faq", "FAQ"], ["/compare/general-ai-chat-assistants", "Compared with chat assistants"], ["/tools/star-answer-builder", "STAR answer builder"]]],
  ["Trust", [["/privacy-and-security", "Privacy and security"], ["/security", "Security"], ["/participant-request", "Participant request"], ["/contact", "Contact"]]],
  ["Legal", [["/legal/terms", "Terms"], ["/legal/privacy-policy", "Privacy policy"], ["/legal/cookies", "Cookies"]]],
];

export function MarketingLayout({ children }) {
  return (
    <div className="site">
      <header className="site-header">
        <a className="site-brand" href="/" aria-label="Brisvander home">
          <img src="/favicon.svg" alt="" width="28" height="28" />
          <span>Brisvander</span>
        </a>
        <nav aria-label="Website">
          {NAV.map(([href, text]) => (
            <a key={href} href={href}>{text}</a>
          ))}
        </nav>
        <span data-island="auth"><AuthLink /></span>
      </header>
      <main id="main" className="site-main">{children}</main>
      <footer className="site-footer">
        {FOOTER.map(([title, links]) => (
          <nav key={title} aria-label={title}>
            <h2>{title}</h2>
            <ul>
              {links.map(([href, text]) => (
                <li key={href}><a href={href}>{text}</a></li>
              ))}
            </ul>
          </nav>
        ))}
        <p className="site-note">Brisvander runs on Linux. Your conversations and files stay on your computer unless you choose otherwise.</p>
      </footer>
    </div>
  );
}
