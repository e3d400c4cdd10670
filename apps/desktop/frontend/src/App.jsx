import { Component, Suspense, useEffect, useState } from "react";
import { isDesktop } from "./lib/bridge.js";
import { hasSession, readEnrollment } from "./lib/session.js";
import { useSession } from "./lib/useSession.js";
import { AuthedLayout } from "./components/AuthedLayout.jsx";
import { ConnectPage } from "./pages/ConnectPage.jsx";
import { SignInPage } from "./pages/SignInPage.jsx";
import { landingTarget, matchRoute } from "./lib/routes.js";
import { api } from "./lib/accountService.js";
import { isPhone } from "./lib/platform.js";
import { landingDestination } from "./lib/signinRules.js";
import { followTheme } from "./lib/theme.js";
import { ErrorOverlay } from "./components/ErrorOverlay.jsx";
import { UpdateDue, UpdateRequired, useUpdateGate } from "./components/UpdateScreens.jsx";
import { LiveCompactPage } from "./pages/LiveCompactPage.jsx";
import { NotFound, Unavailable } from "./pages/Screens.jsx";
import { PublicSite } from "./site/PublicSite.jsx";
import { SignedInShell } from "./components/shell/SignedInShell.jsx";
import { lazyPage } from "./lib/lazyPage.js";
import { navigate } from "./lib/navigation.js";

export { navigate };

const homePage = lazyPage(() => import("./pages/home-page.jsx"), "HomePage");
const knowledgePage = lazyPage(() => import("./pages/knowledge-page.jsx"), "KnowledgePage");
const knowledgeBasePage = lazyPage(() => import("./pages/knowledge-page.jsx"), "KnowledgeBasePage");
const livePage = lazyPage(() => import("./pages/live-page.jsx"), "LivePage");
// A browser or phone follows the session that runs on the computer.
const liveViewerPage = lazyPage(() => import("./pages/live-viewer-page.jsx"), "LiveViewerPage");
const historyPage = lazyPage(() => import("./pages/history-page.jsx"), "HistoryPage");
const practicePage = lazyPage(() => import("./pages/practice-page.jsx"), "PracticePage");
const privateSessionPage = lazyPage(() => import("./pages/private-session-page.jsx"), "PrivateSessionPage");
const accountSessionPage = lazyPage(() => import("./pages/account-session-page.jsx"), "AccountSessionPage");
const settingsLayout = lazyPage(() => import("./pages/settings-layout-page.jsx"), "SettingsLayoutPage");
const SETTINGS_PAGES = {
  account: lazyPage(() => import("./pages/settings-account-page.jsx"), "SettingsAccountPage"),
  devices: lazyPage(() => import("./pages/settings-devices-page.jsx"), "SettingsDevicesPage"),
  answers: lazyPage(() => import("./pages/settings-answers-page.jsx"), "SettingsAnswersPage"),
  appearance: lazyPage(() => import("./pages/settings-appearance-page.jsx"), "SettingsAppearancePage"),
  notifications: lazyPage(() => import("./pages/settings-notifications-page.jsx"), "SettingsNotificationsPage"),
  privacy: lazyPage(() => import("./pages/settings-privacy-page.jsx"), "SettingsPrivacyPage"),
  computer: lazyPage(() => import("./pages/settings-computer-page.jsx"), "SettingsComputerPage"),
  admin: lazyPage(() => import("./pages/settings-admin-page.jsx"), "SettingsAdminPage"),
};
const PRELOADERS = {
  "/home": homePage.preload,
  "/knowledge": knowledgePage.preload,
  "/history": historyPage.preload,
  "/settings": () => Promise.all([settingsLayout.preload(), SETTINGS_PAGES.account.preload()]),
};

function useLocation() {
  const [loc, setLoc] = useState(() => ({ ...window.location }));
  useEffect(() => {
    const on = () => setLoc({ ...window.location });
    window.addEventListener("popstate", on);
    // Child effects run first: a redirect made before this listener existed
    // must still be seen.
    on();
    return () => window.removeEventListener("popstate", on);
  }, []);
  return loc;
}

class ErrorBoundary extends Component {
  constructor(props) {
    super(props);
    this.state = { error: null };
  }
  static getDerivedStateFromError(error) {
    return { error };
  }
  render() {
    if (!this.state.error) return this.props.children;
    const desktop = isDesktop();
    const e = this.state.error;
    const line = String(e.message || "").split("\n")[0].slice(0, 300).replace(/(https?:\/\/[^\s?#]*)[?#]\S*/g, "$1");
    return (
      <main>
        <h1>Something went wrong</h1>
        <p>Brisvander couldn't show this page. That is a fault in the app, not something you did.</p>
        <p>
          {desktop
            ? "Try again, or go back to Home. If it keeps happening, close and reopen Brisvander."
            : "Try again, or go back to the home page. If it keeps happening, reload the page."}
        </p>
        <button onClick={() => this.setState({ error: null })}>Try again</button>
        <button onClick={() => navigate(desktop ? "/home" : "/")}>{desktop ? "Go to Home" : "Go to the home page"}</button>
        <button onClick={() => location.reload()}>{desktop ? "Reload the window" : "Reload the page"}</button>
        <details>
          <summary>Technical details</summary>
          <p>For support. Only you see this unless you copy it.</p>
          <pre>{`${e.name || "Error"}: ${line}\n${location.pathname}`}</pre>
        </details>
      </main>
    );
  }
}

const TITLES = {
  home: "Home",
  live: "Live",
  practice: "Practice",
  "practice-session": "Practice",
  knowledge: "Knowledge",
  "knowledge-base": "Knowledge",
  history: "History",
  "account-session": "History",
  "private-session": "History",
  connect: "Sign in on your computer",
  "recover-cancel": "Cancel the password reset",
};

function Page({ loc }) {
  const route = matchRoute(loc.pathname);
  const { session } = useSession();
  const signedIn = session !== null;
  const desktop = isDesktop();
  let redirect = null;
  // A signed-in phone asks the service whether a live session runs before it lands.
  let askLanding = false;
  if (route.page === "landing") {
    const code = new URLSearchParams(loc.search).get("code");
    askLanding = signedIn && !desktop && !code && isPhone();
    if (!askLanding) redirect = landingTarget({ signedIn, desktop, code, hash: loc.hash, enrolled: readEnrollment() !== null });
  } else if (route.page === "dashboard-redirect") {
    const code = new URLSearchParams(loc.search).get("code");
    redirect = code ? `/settings/devices?code=${encodeURIComponent(code)}` : "/home";
  } else if (route.page === "knowledge-redirect") {
    redirect = "/knowledge";
  } else if (route.page === "settings-redirect") {
    redirect = "/settings/account";
  } else if (route.authed && !signedIn) {
    redirect = `/signin?next=${encodeURIComponent(loc.pathname + loc.search + loc.hash)}`;
  }
  useEffect(() => {
    if (redirect) navigate(redirect, { replace: true });
  }, [redirect]);
  const accessToken = session ? session.accessToken : null;
  useEffect(() => {
    if (!askLanding) return undefined;
    let live = true;
    landingDestination({ desktop: false, phone: true, accessToken, request: api }).then((to) => live && navigate(to, { replace: true }));
    return () => {
      live = false;
    };
  }, [askLanding, accessToken]);
  if (redirect || askLanding) return null;
  if (route.page === "landing") return <PublicSite loc={loc} preloaders={PRELOADERS} />;
  if (route.page === "live-compact") return <LiveCompactPage />;
  // The public website's pages are routes too, so help and legal links open in the window.
  if (route.page === "not-found") return <PublicSite loc={loc} preloaders={PRELOADERS} notFound={<NotFound />} />;
  if (route.page === "signin") return <SignInPage loc={loc} />;
  let page;
  if (route.page === "connect") page = <ConnectPage loc={loc} />;
  else if (route.page === "home") page = <homePage.Page />;
  else if (route.page === "knowledge") page = <knowledgePage.Page />;
  else if (route.page === "knowledge-base")
    page = <knowledgeBasePage.Page knowledgeBaseId={route.params.knowledgeBaseId} search={loc.search} />;
  else if (route.page === "live") page = isDesktop() ? <livePage.Page /> : <liveViewerPage.Page />;
  else if (route.page === "history") page = <historyPage.Page />;
  else if (route.page === "practice") page = <practicePage.Page search={loc.search} />;
  else if (route.page === "private-session") page = <privateSessionPage.Page sessionId={route.params.sessionId} />;
  else if (route.page === "account-session") page = <accountSessionPage.Page sessionId={route.params.sessionId} />;
  else if (route.page.startsWith("settings-")) {
    const section = route.page.slice("settings-".length);
    const Section = SETTINGS_PAGES[section].Page;
    page = (
      <settingsLayout.Page section={section}>
        <Section search={loc.search} />
      </settingsLayout.Page>
    );
  }
  else page = <Unavailable title={TITLES[route.page] || "Brisvander"} />;
  return (
    <AuthedLayout loc={loc}>
      <SignedInShell preloaders={PRELOADERS}>
        <ErrorBoundary key={loc.pathname}>
          <Suspense fallback={null}>{page}</Suspense>
        </ErrorBoundary>
      </SignedInShell>
    </AuthedLayout>
  );
}

export function App() {
  const loc = useLocation();
  const update = useUpdateGate();
  useEffect(() => {
    document.documentElement.setAttribute("data-app-up", "");
  }, []);
  // Public pages stay light; the application follows the user's theme.
  const themed = isDesktop() || matchRoute(loc.pathname).authed || (loc.pathname === "/" && hasSession());
  useEffect(() => (themed ? followTheme() : undefined), [themed]);
  return (
    <>
      <ErrorBoundary>
        {update.due && !update.required ? <UpdateDue date={update.due} /> : null}
        {update.required ? <UpdateRequired downloadUrl={update.required.downloadUrl} /> : <Page loc={loc} />}
      </ErrorBoundary>
      <ErrorOverlay />
    </>
  );
}
