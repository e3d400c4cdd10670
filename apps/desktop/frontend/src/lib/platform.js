// What the page can do where it runs, fixed for the life of the page.
export function platformRecord({ desktop, phone }) {
  const browser = !desktop;
  return {
    kind: desktop ? "desktop" : "browser",
    capabilities: {
      capture: desktop,
      localIndex: desktop,
      folderSources: desktop,
      screenshot: desktop,
      camera: browser,
      osNotifications: false,
      manageKnowledge: desktop || !phone,
      adminConfig: desktop || !phone,
      desktopDownload: browser && !phone,
    },
  };
}

export const PHONE_QUERY = "(pointer: coarse) and (max-width: 639px)";

// A browser on a phone-sized touch screen.
export function isPhone() {
  return typeof window !== "undefined" && typeof window.matchMedia === "function" && window.matchMedia(PHONE_QUERY).matches;
}
