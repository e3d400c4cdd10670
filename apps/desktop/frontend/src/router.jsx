// The application's route tree. The root draws the update gate and the
// matched page; routes under "_authed" need a session and share the
// signed-in layout, routes under "_settings" share the settings frame.
// Pages load lazily, one script module each.
import { Suspense, useEffect, useMemo } from "react";
import {
  createBrowserHistory,
  createRootRoute,
  createRoute,
  createRouter,
  Outlet,
  redirect,
  useLocation,
  useMatch,
  useMatches,
  useParams,
  useSearch,
} from "@tanstack/react-router";
import { isDesktop } from "./lib/bridge.js";
import { hasSession } from "./lib/session.js";
import { useSession } from "./lib/useSession.js";
import { AuthedLayout } from "./components/AuthedLayout.jsx";
import { ConnectPage } from "./pages/ConnectPage.jsx";
import { SignInPage } from "./pages/SignInPage.jsx";
import { landingTarget, parseSearch, SEARCH, stringifySearch } from "./lib/routes.js";
import { api } from "./lib/accountService.js";
import { isPhone } from "./lib/platform.js";
import { landingDestination } from "./lib/signinRules.js";
import { UpdateDue, UpdateRequired, useUpdateGate } from "./components/UpdateScreens.jsx";
import { LiveCompactPage } from "./pages/LiveCompactPage.jsx";
import { NotFound, Unavailable } from "./pages/Screens.jsx";
import { PublicSite } from "./site/PublicSite.jsx";
import { RouteErrorPage } from "./components/RouteErrorPage.jsx";
import { SignedInShell } from "./components/shell/SignedInShell.jsx";
import { lazyPage } from "./lib/lazyPage.js";
import { navigate } from "./lib/navigation.js";
import { appProgress } from "./lib/progressBar.js";
import { followTheme } from "./lib/theme.js";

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

// The page's own search text, as the page components read it.
const useSearchText = () => stringifySearch(useSearch({ strict: false }));

// Public pages stay light; the application follows the user's theme.
function ThemeFollower() {
  const signedInRoute = useSignedInRoute();
  const path = useLocation().pathname;
  const themed = isDesktop() || signedInRoute || (path === "/" && hasSession());
  useEffect(() => (themed ? followTheme() : undefined), [themed]);
  return null;
}

function RootLayout() {
  const update = useUpdateGate();
  return (
    <>
      <ThemeFollower />
      {update.due && !update.required ? <UpdateDue date={update.due} /> : null}
      {update.required ? <UpdateRequired downloadUrl={update.required.downloadUrl} /> : <Outlet />}
    </>
  );
}

const rootRoute = createRootRoute({
  component: RootLayout,
  notFoundComponent: NotFoundRoute,
  errorComponent: RouteErrorPage,
});

function Landing() {
  const { session, enrollment } = useSession();
  const { code } = useSearch({ strict: false });
  const loc = useCurrentLoc();
  const hash = loc.hash.slice(1);
  const signedIn = session !== null;
  const desktop = isDesktop();
  // A signed-in phone asks the service whether a live session runs before it lands.
  const askLanding = signedIn && !desktop && !code && isPhone();
  const enrolled = Boolean(enrollment && enrollment.deviceId);
  const target = askLanding ? null : landingTarget({ signedIn, desktop, code, hash: hash ? `#${hash}` : "", enrolled });
  const accessToken = session ? session.accessToken : null;
  useEffect(() => {
    if (target) navigate(target, { replace: true });
  }, [target]);
  useEffect(() => {
    if (!askLanding) return undefined;
    let live = true;
    landingDestination({ desktop: false, phone: true, accessToken, request: api }).then((to) => live && navigate(to, { replace: true }));
    return () => {
      live = false;
    };
  }, [askLanding, accessToken]);
  if (target || askLanding) return null;
  return <PublicSite loc={loc} preloaders={PRELOADERS} />;
}

// The public website's pages are routes too, so help and legal links open in
// the window; a path that is no public page is not found.
function NotFoundRoute() {
  return <PublicSite loc={useCurrentLoc()} preloaders={PRELOADERS} notFound={<NotFound />} />;
}

// The address as the page's own route matched it. While the router moves to
// another address, the page still on screen keeps seeing its own search keys.
function useRouteLoc() {
  const match = useMatch({ strict: false });
  const { hash } = useLocation();
  return useMemo(
    () => ({ pathname: match.pathname, search: stringifySearch(match.search), hash: hash ? `#${hash}` : "" }),
    [match.pathname, match.search, hash],
  );
}

// The current address, for the layout that sends a visitor to sign in.
function useCurrentLoc() {
  const l = useLocation();
  return useMemo(() => ({ pathname: l.pathname, search: l.searchStr, hash: l.hash ? `#${l.hash}` : "" }), [l.pathname, l.searchStr, l.hash]);
}

function SignInRoute() {
  return <SignInPage loc={useRouteLoc()} />;
}

const redirectTo = (href) => () => {
  throw redirect({ href, replace: true });
};

const landingRoute = createRoute({ getParentRoute: () => rootRoute, path: "/", validateSearch: SEARCH.landing, component: Landing });
const signinRoute = createRoute({ getParentRoute: () => rootRoute, path: "signin", validateSearch: SEARCH.signin, component: SignInRoute });
const recoverCancelRoute = createRoute({
  getParentRoute: () => rootRoute,
  path: "recover/cancel",
  validateSearch: SEARCH.recoverCancel,
  component: () => <Unavailable title="Cancel the password reset" />,
});
const liveCompactRoute = createRoute({ getParentRoute: () => rootRoute, path: "live/compact", component: LiveCompactPage });
const dashboardRoute = createRoute({
  getParentRoute: () => rootRoute,
  path: "dashboard",
  validateSearch: SEARCH.dashboard,
  beforeLoad: ({ search }) => redirectTo(search.code ? `/settings/devices?code=${encodeURIComponent(search.code)}` : "/home")(),
});

// The address of the signed-in page drawn now. While the router moves to a
// public page (Help) the current address is already that page's, and taking
// it for the page left made Help's way back lead to Help itself.
function useShownLoc() {
  const deepest = useMatches({ select: (matches) => matches[matches.length - 1] });
  const pathname = deepest ? deepest.pathname : null;
  const search = deepest ? stringifySearch(deepest.search) : "";
  return useMemo(() => (pathname ? { pathname, search, hash: "" } : null), [pathname, search]);
}

// The signed-in layout: the guard, the account's desktop hosts and the shell.
function AuthedRoute() {
  const loc = useCurrentLoc();
  const shown = useShownLoc();
  return (
    <AuthedLayout loc={loc} shown={shown && shown.pathname === loc.pathname ? loc : shown}>
      <SignedInShell preloaders={PRELOADERS} here={loc.pathname}>
        <Suspense fallback={null}>
          <Outlet />
        </Suspense>
      </SignedInShell>
    </AuthedLayout>
  );
}

const authedRoute = createRoute({
  getParentRoute: () => rootRoute,
  id: "_authed",
  beforeLoad: ({ location }) => {
    if (!hasSession()) throw redirect({ href: `/signin?next=${encodeURIComponent(location.href)}`, replace: true });
  },
  component: AuthedRoute,
});

const authed = (path, component, extra = {}) => createRoute({ getParentRoute: () => authedRoute, path, component, ...extra });
const page = (lazy, props) =>
  function RoutePage() {
    return <lazy.Page {...(props ? props() : {})} />;
  };

function SettingsFrame() {
  const section = useLocation().pathname.split("/")[2] || "";
  return (
    <settingsLayout.Page section={section}>
      <Outlet />
    </settingsLayout.Page>
  );
}
const settingsRoute = createRoute({ getParentRoute: () => authedRoute, id: "_settings", component: SettingsFrame });
const settingsPage = (section) =>
  createRoute({
    getParentRoute: () => settingsRoute,
    path: `settings/${section}`,
    ...(section === "devices" ? { validateSearch: SEARCH.devices } : {}),
    component: page(SETTINGS_PAGES[section], () => ({ search: useSearchText() })),
  });

const routeTree = rootRoute.addChildren([
  landingRoute,
  signinRoute,
  recoverCancelRoute,
  liveCompactRoute,
  dashboardRoute,
  authedRoute.addChildren([
    authed("home", page(homePage)),
    authed("live", function LiveRoute() {
      return isDesktop() ? <livePage.Page /> : <liveViewerPage.Page />;
    }),
    authed("practice", page(practicePage), { validateSearch: SEARCH.practice }),
    authed("practice/$sessionId", () => <Unavailable title="Practice" />, { validateSearch: SEARCH.practiceSession }),
    authed("knowledge", page(knowledgePage)),
    authed("knowledge/folders", undefined, { beforeLoad: redirectTo("/knowledge") }),
    authed("knowledge/$knowledgeBaseId", page(knowledgeBasePage, () => ({ knowledgeBaseId: useParams({ strict: false }).knowledgeBaseId, search: useSearchText() })), {
      validateSearch: SEARCH.knowledgeBase,
    }),
    authed("history", page(historyPage)),
    authed("history/this-computer/$sessionId", page(privateSessionPage, () => ({ sessionId: useParams({ strict: false }).sessionId }))),
    authed("history/$sessionId", page(accountSessionPage, () => ({ sessionId: useParams({ strict: false }).sessionId }))),
    authed("connect", () => <ConnectPage loc={useRouteLoc()} />, { validateSearch: SEARCH.connect }),
    settingsRoute.addChildren([
      createRoute({ getParentRoute: () => settingsRoute, path: "settings", beforeLoad: redirectTo("/settings/account") }),
      ...Object.keys(SETTINGS_PAGES).map(settingsPage),
    ]),
  ]),
]);

// Whether the matched page follows the user's theme: the signed-in pages do,
// the public ones stay light.
export function useSignedInRoute() {
  return useMatches({ select: (matches) => matches.some((m) => m.routeId.startsWith("/_authed")) });
}

export function createAppRouter({ history = createBrowserHistory(), progress = appProgress } = {}) {
  const router = createRouter({
    routeTree,
    history,
    parseSearch,
    stringifySearch,
    defaultErrorComponent: RouteErrorPage,
    defaultNotFoundComponent: NotFoundRoute,
    notFoundMode: "root",
  });
  // A route that loads counts as loading for the progress bar.
  let end = null;
  router.subscribe("onBeforeLoad", () => {
    const bar = progress ? progress() : null;
    if (!end && bar) end = bar.begin();
  });
  router.subscribe("onResolved", () => {
    if (end) end();
    end = null;
  });
  return router;
}
