// The signed-in shell around every signed-in page: sidebar, command palette,
// keyboard shortcuts, this computer's connection, the notification centre,
// help and account menus, status banners, the first-run guide, and the
// keeping of a folder, which outlives the page that started it.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState } from "react";
import { errorText, invoke, isDesktop } from "../../lib/bridge.js";
import { createFolderGrant, folders, foldersLater, listenWhileMounted } from "../../lib/bindings/signedIn.js";
import { mergeProgress, missingModelsText, models, MODELS_OFFLINE_NOTICE, modelsFailedNotice, modelsSummary, REQUIRED_MODELS, retryText } from "../../lib/bindings/models.js";
import { GUIDE_OPEN_EVENT, guideOpensByItself, guideSeen, markGuideSeen, openGuide } from "../../lib/guide.js";
import { navigate } from "../../lib/navigation.js";
import { isolated, isolatedPath } from "../../lib/names.js";
import { plural } from "../../lib/numbers.js";
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { runMutation } from "../../lib/queryCache.js";
import { createShellKeys } from "../../lib/shellKeys.js";
import { signOut as signOutOfAccount } from "../../lib/session.js";
import { useSession } from "../../lib/useSession.js";
import { ModelsNotices } from "../models/ModelsNotices.jsx";
import { AppLink } from "./AppLink.jsx";
import { ConnectionStatus } from "./ConnectionStatus.jsx";
import { FirstRunGuide } from "./FirstRunGuide.jsx";
import { Inbox, NotificationProvider, TopBanner, useNotifications } from "./notifications.jsx";
import { Palette, paletteEntries } from "./Palette.jsx";
import { useProfile, workspacePermissions } from "../settings/common.jsx";
import { settingsSections } from "../../lib/settingsSections.js";
import { checklist, SOUND_CHECK_AT, soundCheckDone } from "../../lib/setupChecklist.js";
import { landingTarget } from "../../lib/routes.js";
import {
  asksBeforeSignOut,
  listenForQuit,
  liveOwedDelete,
  liveOwedSave,
  liveSaving,
  QUIT_SAVING_TITLE,
  QUIT_UNDELETED_TITLE,
  QUIT_UNSAVED_TITLE,
  quitSavingText,
  quitUndeletedText,
  quitUnsavedText,
  SIGN_OUT_UNSAVED_TITLE,
} from "../../lib/quitRoad.js";
import { ConfirmDialog } from "../knowledge/ConfirmDialog.jsx";
import { dataFolderAway, hearDataFolder, watchDataFolder } from "../../lib/dataFolder.js";
import { entryIn, focusEntry, keepFocus, useFocusReturn } from "../../lib/focusKeeper.js";

export const AREAS = [
  ["/home", "Home"],
  ["/live", "Live"],
  ["/practice", "Practice"],
  ["/knowledge", "Knowledge"],
  ["/history", "History"],
];

// Said while the data folder is away: deleted or moved under the running program.
export function dataFolderGoneText(folder) {
  const where = folder ? ` (${isolatedPath(folder)})` : "";
  return `Brisvander's data folder was deleted or moved while it ran${where}. Nothing more can be kept on this computer, and nothing reaches History, until the folder is back where it was. Put it back, or quit Brisvander and start it again to begin with a new one.`;
}

// Memory levels run 0 (plenty) to 6; from this level on the user is told.
export const LOW_MEMORY_LEVEL = 4;

const ShellContext = createContext(null);

export function useShell() {
  return useContext(ShellContext);
}

// Keeps the bar's height, which wraps in a narrow window, where the style
// sheet stops what scrolls into sight below it.
function useBarHeight(bar) {
  useEffect(() => {
    const el = bar.current;
    if (!el || typeof ResizeObserver === "undefined") return undefined;
    const root = document.documentElement;
    const keep = () => root.style.setProperty("--shell-bar-height", `${el.getBoundingClientRect().height}px`);
    keep();
    const watch = new ResizeObserver(keep);
    watch.observe(el);
    return () => {
      watch.disconnect();
      root.style.removeProperty("--shell-bar-height");
    };
  }, [bar]);
}

// A menu or dialog of a page that Esc closes while it is open.
export function useEscapeLayer(open, close) {
  const shell = useShell();
  const closeRef = useRef(close);
  closeRef.current = close;
  useEffect(() => {
    if (!open || !shell) return undefined;
    return shell.pushLayer(() => closeRef.current());
  }, [open, shell]);
}

// Stays where it is when the user chose to stay signed in.
async function signOutHere() {
  if ((await signOutOfAccount()) === false) return;
  navigate("/signin", { replace: true });
}

const whole = (n) => Number.isInteger(n) && n >= 0;

// The folders the back end holds for later, as it read them: those it can
// hold, and why it could not read its file, when it could not.
function laterFolders(data) {
  const rows = data && Array.isArray(data.folders) ? data.folders : [];
  const folders = rows.filter((f) => f && typeof f.root_path === "string" && f.root_path && typeof f.display_path === "string");
  const unreadable = data && typeof data.unreadable === "string" && data.unreadable ? data.unreadable : null;
  return { folders, unreadable };
}

// The keeping of one folder at a time. Kept while the search model waits
// for the internet (`whenModelHere`), the back end holds the folder until
// the model is on this computer, also across a quit or a sign-out: a start
// takes up the first it holds, and keeps it once the model is here.
function useFolderKeeping(notify, modelState, desktop) {
  const client = useQueryClient();
  const [keeping, setKeeping] = useState(null);
  const busy = useRef(false);
  // The folders held for later that this run took up already: one whose
  // keeping failed is not tried again and again.
  const takenUp = useRef(new Set());
  const later = useQuery({ queryKey: ["folders-later"], queryFn: () => foldersLater.list(), enabled: desktop, retry: false });
  const held = laterFolders(later.data);
  const run = useCallback(
    async (rootPath, displayPath, { held = false } = {}) => {
      setKeeping({ rootPath, displayPath, progress: null, paused: null, error: null, result: null, waiting: false });
      const onProgress = (p) => {
        if (!p || !whole(p.filesDone) || !whole(p.filesTotal)) return;
        const percent = whole(p.percent) ? Math.min(p.percent, 100) : 0;
        setKeeping((k) => k && { ...k, progress: { filesDone: p.filesDone, filesTotal: p.filesTotal, percent, secondsLeft: whole(p.secondsLeft) ? p.secondsLeft : null } });
      };
      const onPaused = (p) => setKeeping((k) => k && { ...k, paused: p && p.paused === true ? { reason: typeof p.reason === "string" ? p.reason : "" } : null });
      // The folder list as read until the keeping ended: those reads may
      // be of a folder indexed only in part.
      const listedSoFar = () => client.getQueryState(["folders"])?.dataUpdateCount ?? 0;
      try {
        const result = await runMutation(client, () => createFolderGrant(rootPath, displayPath, { onProgress, onPaused }));
        const listedBefore = listedSoFar();
        setKeeping((k) => k && { ...k, result, listedBefore });
        const files = result && whole(result.file_count) ? result.file_count : null;
        const name = isolatedPath(displayPath);
        notify(files === null ? `${name} is kept.` : `${name} is kept: ${plural(files, "file", "files")} ready to search.`, { event: "folders" });
        return result;
      } catch (e) {
        const text = errorText(e) || "Something went wrong.";
        const listedBefore = listedSoFar();
        setKeeping((k) => k && { ...k, error: text, listedBefore });
        // Said where the user is now, and kept in the inbox; the reason may
        // repeat a path, so it is isolated as the name is.
        notify(`Couldn't keep ${isolatedPath(displayPath)}: ${isolated(text)}`, { kind: "error", event: "folders" });
        // Said once: a folder held for later is let go of, as a keeping that
        // failed in this run ends, so no later start fails on it again.
        if (held) await foldersLater.cancel(rootPath).catch(() => {});
        throw e;
      } finally {
        busy.current = false;
        client.invalidateQueries({ queryKey: ["folders"] });
        client.invalidateQueries({ queryKey: ["folders-later"] });
        // A search made before may find something in the folder now.
        client.invalidateQueries({ queryKey: ["search"] });
      }
    },
    [client, notify],
  );
  const wait = useCallback((rootPath, displayPath) => {
    takenUp.current.add(rootPath);
    setKeeping({ rootPath, displayPath, progress: null, paused: null, error: null, result: null, waiting: true });
  }, []);
  const keepFolder = useCallback(
    async (rootPath, displayPath, { whenModelHere = false } = {}) => {
      if (busy.current) throw new Error("A folder is already being kept. Wait for it to finish.");
      busy.current = true;
      if (!whenModelHere) return run(rootPath, displayPath);
      try {
        await runMutation(client, () => foldersLater.hold(rootPath, displayPath));
      } catch (e) {
        busy.current = false;
        const text = errorText(e) || "Something went wrong.";
        setKeeping({ rootPath, displayPath, progress: null, paused: null, error: text, result: null, waiting: false, listedBefore: -1 });
        throw e;
      } finally {
        client.invalidateQueries({ queryKey: ["folders-later"] });
      }
      wait(rootPath, displayPath);
      return null;
    },
    [client, run, wait],
  );
  // A start takes up the first folder held for later that it has not yet.
  const next = keeping ? null : held.folders.find((f) => !takenUp.current.has(f.root_path)) || null;
  useEffect(() => {
    if (!next || busy.current) return;
    busy.current = true;
    wait(next.root_path, next.display_path);
  }, [next, wait]);
  // The search model has come: the folder waiting for it is kept now.
  const modelHere = ["ready", "checking"].includes(modelsSummary(modelState, ["embedder"]));
  // One the user is calling off waits for the back end's answer instead.
  useEffect(() => {
    if (keeping && keeping.waiting && !keeping.stopping && modelHere) run(keeping.rootPath, keeping.displayPath, { held: true }).catch(() => {});
  }, [keeping, modelHere, run]);
  // Only a keeping that waits can be called off: one under way runs to its
  // end. The back end lets go of it first, so it does not wait at the next start.
  const cancelKeeping = useCallback(async () => {
    const k = keeping;
    if (!k || !k.waiting || k.stopping) return;
    const still = (now) => now && now.waiting && now.rootPath === k.rootPath;
    setKeeping((now) => (still(now) ? { ...now, stopping: true } : now));
    try {
      await runMutation(client, () => foldersLater.cancel(k.rootPath));
    } catch (e) {
      setKeeping((now) => (still(now) ? { ...now, stopping: false } : now));
      notify(`Couldn't stop keeping ${isolatedPath(k.displayPath)}: ${isolated(errorText(e) || "Something went wrong.")}`, { kind: "error", event: "folders" });
      return;
    } finally {
      client.invalidateQueries({ queryKey: ["folders-later"] });
    }
    setKeeping((now) => {
      if (!still(now)) return now;
      busy.current = false;
      return null;
    });
  }, [client, keeping, notify]);
  const clearKeeping = useCallback(() => setKeeping((k) => (k && (k.result || k.error) ? null : k)), []);
  return { keeping, keepFolder, clearKeeping, cancelKeeping, laterUnreadable: held.unreadable };
}

function useDesktopStatus(desktop) {
  const client = useQueryClient();
  const [memoryLevel, setMemoryLevel] = useState(null);
  const [modelsNeeded, setModelsNeeded] = useState(false);
  // The data folder's path while it is away (deleted or moved under the program), else null.
  const [folderGone, setFolderGone] = useState(dataFolderAway);
  useEffect(() => {
    if (!desktop) return undefined;
    hearDataFolder();
    // Progress is listened to before the state is first asked.
    const stops = [
      listenWhileMounted("models:progress", (entry) => client.setQueryData(["models"], (s) => mergeProgress(s, entry))),
      listenWhileMounted("models:needed", () => setModelsNeeded(true)),
      // The one place that knows the folder hears it; the banner follows it.
      watchDataFolder(setFolderGone),
      listenWhileMounted("memory-elasticity-event", (p) => {
        if (p && Number.isInteger(p.level) && p.level >= 0 && p.level <= 6) setMemoryLevel(p.level);
      }),
    ];
    return () => stops.forEach((stop) => stop());
  }, [desktop, client]);
  const modelState = useQuery({ queryKey: ["models"], queryFn: () => models.state(), enabled: desktop });
  const updateReady = useQuery({ queryKey: ["update-ready"], queryFn: () => invoke("update_ready").catch(() => null), enabled: desktop, retry: false });
  return { memoryLevel, modelsNeeded, modelState, folderGone, updateReady: typeof updateReady.data === "string" ? updateReady.data : null };
}

// The models banner, once shown, stays in place until the models are ready:
// a retry that downloads for a moment and fails again would otherwise move
// the page under the pointer each time.
function useModelsBanner(summary, needed) {
  const shown = useRef(false);
  const wanted = summary === "failed" || summary === "missing" || (needed && summary !== "ready" && summary !== "downloading" && summary !== "checking");
  if (summary === "ready") shown.current = false;
  else if (wanted) shown.current = true;
  return shown.current;
}

// What the banner says of a failed download, kept while a retry runs
// without bytes yet: an attempt that fails at once, as each does offline,
// then changes neither the banner's text nor its height. Null otherwise.
function useFailedText(summary, entries) {
  const said = useRef(null);
  if (summary === "failed") {
    const retry = retryText(entries.filter((m) => m && REQUIRED_MODELS.includes(m.id)), { named: true });
    said.current = `${modelsFailedNotice(entries)}${retry ? ` ${retry}` : ""}`;
  }
  const arriving = entries.some((m) => m && REQUIRED_MODELS.includes(m.id) && m.status === "downloading" && Number(m.doneBytes) > 0);
  if (summary === "ready" || arriving) said.current = null;
  return summary === "failed" || summary === "downloading" ? said.current : null;
}

// The models' download in the notices and the inbox: a failure once until
// the models are ready (a retry that fails again says nothing new), and the
// end of a download this page saw unfinished.
export { MODELS_FAILED_NOTICE, MODELS_OFFLINE_NOTICE } from "../../lib/bindings/models.js";
export const MODELS_READY_NOTICE = "The on-device models are downloaded.";
function useModelsNotices(summary, entries, notify) {
  const told = useRef({ failed: false, unfinished: false });
  const failedNotice = modelsFailedNotice(entries);
  useEffect(() => {
    const t = told.current;
    if (summary === "failed" && !t.failed) {
      t.failed = true;
      // The banner says it on the page; the inbox keeps it.
      // Waiting for the internet is no error: nothing went wrong on this computer.
      notify(failedNotice, { kind: failedNotice === MODELS_OFFLINE_NOTICE ? "info" : "error", event: "models", inboxOnly: true, once: true });
    }
    // Models being checked at start are not unfinished: they were here.
    if (summary && summary !== "ready" && summary !== "checking") t.unfinished = true;
    if (summary === "ready" && t.unfinished) {
      t.unfinished = false;
      t.failed = false;
      notify(MODELS_READY_NOTICE, { event: "models", once: true });
    }
  }, [summary, failedNotice, notify]);
}

// keeping: the folder being kept, whose wait for the search model the models
// banner says beside the model's own state, once, on the pages where the
// folder's band would stand under it.
function StatusBanners({ status, modelsBanner, keeping = null, here = "" }) {
  const summary = modelsSummary(status.modelState.data);
  const folderWaits = modelsBanner && keepingShown(keeping, here) && keeping.waiting;
  const entries = status.modelState.data && Array.isArray(status.modelState.data.models) ? status.modelState.data.models : [];
  const failedText = useFailedText(summary, entries);
  const retrying = failedText !== null && summary === "downloading";
  const banners = [];
  if (status.folderGone !== null) {
    banners.push(
      <div key="data-folder" role="alert" className="status-banner" data-banner="data-folder">
        {dataFolderGoneText(status.folderGone)}
      </div>,
    );
  }
  if (status.updateReady) {
    banners.push(
      <div key="update" role="status" className="status-banner">
        {`Brisvander ${status.updateReady} is ready to install.`} <AppLink to="/settings/computer">Update now</AppLink>
      </div>,
    );
  }
  if (modelsBanner) {
    // The models the banner is about, as Home names them: each with its own
    // next try (in failedText).
    banners.push(
      <div key="models" role="status" className="status-banner" data-banner="models" data-failed={failedText !== null ? "" : undefined}>
        <span className="status-banner-text">
          {failedText !== null ? failedText : summary === "downloading" ? "Downloading the on-device models..." : missingModelsText(entries)}
          {folderWaits ? (
            <>
              {" "}
              <AppLink to="/knowledge">{`${isolatedPath(keeping.displayPath)} is kept once the search model is here.`}</AppLink>
            </>
          ) : null}
        </span>{" "}
        {/* The same button throughout, so the banner keeps its height. */}
        <button
          disabled={summary === "downloading"}
          onClick={() => {
            models.downloadAgain();
            models.prefetch();
          }}
        >
          {retrying || summary === "failed" ? "Try again" : summary === "downloading" ? "Downloading..." : "Download now"}
        </button>
      </div>,
    );
  }
  if (status.memoryLevel !== null && status.memoryLevel >= LOW_MEMORY_LEVEL) {
    banners.push(
      <div key="memory" role="status" className="status-banner">
        This computer is low on memory. Brisvander is using less of it for now, so answers may take longer.
      </div>,
    );
  }
  return banners.length ? <div className="status-banners">{banners}</div> : null;
}

// The first-run guide opens by itself on the page a new user lands on (Live
// on a connected computer, else Home), once the set-up checklist has loaded
// with at most one item done, unless it was seen in this workspace.
function useGuideWhereLanded({ desktop, connected, enrolled, workspaceId, modelState, here }) {
  const asked = useRef(false);
  const there = here === landingTarget({ signedIn: true, desktop, enrolled });
  const folderList = useQuery({ queryKey: ["folders"], queryFn: () => folders.list(), enabled: desktop && there && !asked.current, retry: false });
  const list = checklist({ desktop, connected, folders: folderList, models: modelState, soundCheck: soundCheckDone() });
  const done = list.items.filter((i) => i.done).length;
  useEffect(() => {
    if (asked.current || !there || !list.loaded) return;
    asked.current = true;
    if (guideOpensByItself({ checklistLoaded: true, doneCount: done, seen: guideSeen(workspaceId) })) openGuide();
  }, [there, list.loaded, done, workspaceId]);
}

// A folder being kept stays in sight on the other pages.
function keepingShown(keeping, here) {
  return !!keeping && !keeping.result && !keeping.error && !here.startsWith("/knowledge") && here !== "/home";
}

// modelsBanner: whether the models banner is up, which then says a folder's wait for the model itself.
function KeepingElsewhere({ keeping, here, modelsBanner = false }) {
  if (!keepingShown(keeping, here) || (keeping.waiting && modelsBanner)) return null;
  const p = keeping.progress;
  return (
    <div role="status" className="status-banner">
      <AppLink to="/knowledge">
        {keeping.waiting ? `${isolatedPath(keeping.displayPath)} is kept once the search model is here` : `Indexing ${isolatedPath(keeping.displayPath)}${p ? ` (${p.percent}%)` : ""}...`}
      </AppLink>
    </div>
  );
}

// The palette offers the Settings sections Settings itself lists; the
// user's permissions are asked only once it opens.
function ShellPalette({ desktop, actions, onClose }) {
  const profile = useProfile();
  const permissionKey = workspacePermissions(profile.data).join(" ");
  const entries = useMemo(
    () => paletteEntries({ go: (to) => navigate(to), sections: settingsSections({ desktop, permissions: permissionKey.split(" ") }), actions }),
    [desktop, permissionKey, actions],
  );
  return <Palette entries={entries} onClose={onClose} />;
}

// One menu of the bar: its button, and its content while it is the open one.
// An open menu's items; closed, it gives the focus back to its button.
function MenuItems({ children }) {
  useFocusReturn();
  return children;
}

function Menu({ name, label, menu, setMenu, children }) {
  const box = useRef(null);
  const open = menu === name;
  // An open menu goes once the keyboard's focus or a click goes elsewhere:
  // left open, it floats over the page the user has moved on to.
  useEffect(() => {
    if (!open) return undefined;
    const away = (e) => {
      if (box.current && e.target instanceof Node && !box.current.contains(e.target)) setMenu((m) => (m === name ? null : m));
    };
    document.addEventListener("focusin", away);
    document.addEventListener("mousedown", away);
    return () => {
      document.removeEventListener("focusin", away);
      document.removeEventListener("mousedown", away);
    };
  }, [open, name, setMenu]);
  return (
    <div className="menu" ref={box}>
      <button aria-expanded={menu === name} onClick={() => setMenu(menu === name ? null : name)}>
        {label}
      </button>
      {menu === name ? <MenuItems>{children}</MenuItems> : null}
    </div>
  );
}

function ShellFrame({ children, onSignOut, preloaders, openLink, at }) {
  const desktop = isDesktop();
  const { session, enrollment } = useSession();
  const workspaceId = session && session.workspaceId ? session.workspaceId : null;
  const { notify, inbox } = useNotifications();
  const [sidebarOpen, setSidebarOpen] = useState(true);
  const [paletteOpen, setPaletteOpen] = useState(false);
  const [guideOpen, setGuideOpen] = useState(false);
  const [menu, setMenu] = useState(null);
  const closeMenu = useCallback(() => setMenu(null), []);
  const layers = useRef([]);
  const askWanted = useRef(false);
  const bar = useRef(null);
  useBarHeight(bar);
  const content = useRef(null);
  useEffect(() => (content.current ? keepFocus(content.current) : undefined), []);
  const status = useDesktopStatus(desktop);
  const modelsBanner = useModelsBanner(modelsSummary(status.modelState.data), status.modelsNeeded);
  const keeping = useFolderKeeping(notify, status.modelState.data, desktop);
  useModelsNotices(modelsSummary(status.modelState.data), status.modelState.data && status.modelState.data.models, notify);

  const closeGuide = useCallback(() => {
    markGuideSeen(workspaceId);
    setGuideOpen(false);
  }, [workspaceId]);

  useEffect(() => {
    const open = () => setGuideOpen(true);
    window.addEventListener(GUIDE_OPEN_EVENT, open);
    return () => window.removeEventListener(GUIDE_OPEN_EVENT, open);
  }, []);

  const state = useRef({});
  state.current = { paletteOpen, guideOpen, menu, closeGuide };

  const focusAsk = useCallback(() => {
    const box = document.querySelector("[data-ask-box]");
    if (box) box.focus();
    else {
      askWanted.current = true;
      navigate("/knowledge");
    }
  }, []);

  useEffect(() => {
    const onKeyDown = createShellKeys({
      openPalette: () => {
        setMenu(null);
        setPaletteOpen(true);
      },
      toggleSidebar: () => setSidebarOpen((o) => !o),
      openSettings: () => navigate("/settings"),
      focusAsk,
      go: (to) => navigate(to),
      closeTop: () => {
        const s = state.current;
        if (layers.current.length) {
          layers.current[layers.current.length - 1]();
          return true;
        }
        if (s.paletteOpen) setPaletteOpen(false);
        else if (s.guideOpen) s.closeGuide();
        else if (s.menu) setMenu(null);
        else return false;
        return true;
      },
      isMac: /Mac/.test(navigator.platform || ""),
    });
    document.addEventListener("keydown", onKeyDown);
    return () => document.removeEventListener("keydown", onKeyDown);
  }, [focusAsk]);

  // A quit asked for while a live session runs asks here first, on whichever page is open.
  const [quitAsked, setQuitAsked] = useState(null);
  useEffect(() => {
    if (!desktop) return undefined;
    return listenForQuit((done, question) => {
      // The owed save's words are read as it is asked: why its save failed.
      const owed = { unsaved: liveOwedSave, undeleted: liveOwedDelete, saving: liveSaving }[question];
      setQuitAsked({ done, question, session: true, owed: owed ? owed() : null });
      return {
        close: () => setQuitAsked(null),
        reword: (session) => setQuitAsked((asked) => (asked ? { ...asked, session } : asked)),
      };
    });
  }, [desktop]);
  const answerQuit = useCallback(
    (yes) => {
      setQuitAsked(null);
      if (quitAsked) quitAsked.done(yes);
    },
    [quitAsked],
  );

  // A sign-out over a save still owed asks as the quit does; over one that
  // waits on the drive, its question goes by itself once the save answers.
  const [signOutAsked, setSignOutAsked] = useState(null);
  useEffect(() => {
    let open = null;
    const stop = asksBeforeSignOut(
      (owed, until) =>
        new Promise((done) => {
          open = done;
          setSignOutAsked({ owed, done });
          if (until)
            until.then(() => {
              setSignOutAsked((asked) => (asked && asked.done === done ? null : asked));
              done("saved");
            });
        }),
    );
    // A window that goes with the question open (its sign-in ran out) has signed out already.
    return () => {
      stop();
      if (open) open(true);
    };
  }, []);
  const answerSignOut = useCallback(
    (yes) => {
      setSignOutAsked(null);
      if (signOutAsked) signOutAsked.done(yes);
    },
    [signOutAsked],
  );

  const signOut = useCallback(() => {
    setMenu(null);
    Promise.resolve(onSignOut()).catch(() => null);
  }, [onSignOut]);

  // The same exit as the tray's Quit, asking first while a live session runs.
  const quit = useCallback(() => {
    setMenu(null);
    invoke("desktop_quit").catch(() => null);
  }, []);

  const actions = useMemo(
    () => [
      { id: "ask", label: "Search your material", keywords: "ask find passages", run: focusAsk },
      { id: "sound", label: "Check sound", keywords: "sound check microphone speakers test audio", run: () => navigate(SOUND_CHECK_AT) },
      { id: "note", label: "Add a note", keywords: "notes write", run: () => navigate("/knowledge#notes") },
      { id: "guide", label: "Open the guide", keywords: "help tour start", run: openGuide },
      { id: "sidebar", label: "Show or hide the sidebar", keywords: "toggle menu", run: () => setSidebarOpen((o) => !o) },
      { id: "signout", label: "Sign out", keywords: "log out leave", run: signOut },
    ],
    [focusAsk, signOut],
  );

  const shell = useMemo(
    () => ({
      desktop,
      workspaceId,
      connected: enrollment !== null,
      notify,
      status,
      ...keeping,
      focusAsk,
      // The ask box asks once whether the shell sent the user to it.
      takeAskFocus: () => {
        const wanted = askWanted.current;
        askWanted.current = false;
        return wanted;
      },
      pushLayer(close) {
        layers.current.push(close);
        return () => {
          layers.current = layers.current.filter((c) => c !== close);
        };
      },
    }),
    [desktop, workspaceId, enrollment, notify, status, keeping, focusAsk],
  );

  // The router's address when it names one: the window's own may lag behind a move.
  const here = at ?? (typeof location !== "undefined" ? location.pathname : "");
  useGuideWhereLanded({ desktop, connected: enrollment !== null, enrolled: Boolean(enrollment && enrollment.deviceId), workspaceId, modelState: status.modelState, here });
  return (
    <ShellContext.Provider value={shell}>
      {/* The first stop of the Tab key: past the sidebar and the bar to the page itself. */}
      <a
        className="skip-link"
        href="#content"
        onClick={(e) => {
          e.preventDefault();
          if (content.current) focusEntry(entryIn(content.current));
        }}
      >
        Skip to content
      </a>
      <div className={sidebarOpen ? "shell" : "shell sidebar-hidden"}>
        {sidebarOpen ? (
          <nav className="sidebar" aria-label="Areas">
            <ul>
              {AREAS.map(([to, label]) => (
                <li key={to}>
                  <AppLink to={to} preload={preloaders[to]} aria-current={here === to || here.startsWith(`${to}/`) ? "page" : undefined}>
                    {label}
                  </AppLink>
                </li>
              ))}
            </ul>
            <AppLink to="/settings" preload={preloaders["/settings"]} aria-current={here.startsWith("/settings") ? "page" : undefined}>
              Settings
            </AppLink>
          </nav>
        ) : null}
        <div className="shell-main">
          <header className="shell-bar" ref={bar}>
            <button aria-label={sidebarOpen ? "Hide the sidebar" : "Show the sidebar"} onClick={() => setSidebarOpen((o) => !o)}>
              ☰
            </button>
            {/* Its keys beside its words, left out where the bar is short of room. */}
            <button aria-label="Search or jump to... (Ctrl+K)" aria-keyshortcuts="Control+K" onClick={() => setPaletteOpen(true)}>
              Search or jump to...<kbd className="bar-keys">Ctrl+K</kbd>
            </button>
            {desktop ? <ConnectionStatus session={session} enrollment={enrollment} openLink={openLink} /> : null}
            <Menu name="inbox" label={inbox.length ? `Notifications (${inbox.length})` : "Notifications"} menu={menu} setMenu={setMenu}>
              <Inbox onClose={closeMenu} />
            </Menu>
            <Menu name="help" label="Help" menu={menu} setMenu={setMenu}>
              <ul role="menu" aria-label="Help">
                <li role="menuitem">
                  <button
                    onClick={() => {
                      closeMenu();
                      openGuide();
                    }}
                  >
                    Guide
                  </button>
                </li>
                <li role="menuitem">
                  <AppLink to="/help" onNavigate={closeMenu}>
                    Help articles
                  </AppLink>
                </li>
              </ul>
            </Menu>
            <Menu name="account" label="Account" menu={menu} setMenu={setMenu}>
              <ul role="menu" aria-label="Account">
                <li role="menuitem">
                  <AppLink to="/settings/account" onNavigate={closeMenu}>
                    Your account
                  </AppLink>
                </li>
                {desktop ? (
                  <li role="menuitem">
                    <AppLink to="/settings/computer" onNavigate={closeMenu}>
                      This computer
                    </AppLink>
                  </li>
                ) : null}
                <li role="menuitem">
                  <button onClick={signOut}>Sign out</button>
                </li>
                {desktop ? (
                  <li role="menuitem">
                    {/* The window takes Ctrl+Q itself, on every page. */}
                    <button aria-keyshortcuts="Control+Q" onClick={quit}>
                      Quit
                    </button>{" "}
                    <kbd>Ctrl+Q</kbd>
                  </li>
                ) : null}
              </ul>
            </Menu>
          </header>
          <TopBanner />
          {desktop ? <StatusBanners status={status} modelsBanner={modelsBanner} keeping={keeping.keeping} here={here} /> : null}
          {desktop ? <ModelsNotices /> : null}
          <KeepingElsewhere keeping={keeping.keeping} here={here} modelsBanner={desktop && modelsBanner} />
          <main id="content" className="shell-content" ref={content}>
            {children}
          </main>
        </div>
      </div>
      {paletteOpen ? <ShellPalette desktop={desktop} actions={actions} onClose={() => setPaletteOpen(false)} /> : null}
      {guideOpen ? <FirstRunGuide desktop={desktop} connected={enrollment !== null} onClose={closeGuide} /> : null}
      {signOutAsked ? (
        <ConfirmDialog
          title={signOutAsked.owed.saving ? QUIT_SAVING_TITLE : SIGN_OUT_UNSAVED_TITLE}
          confirmLabel="Sign out anyway"
          onConfirm={() => answerSignOut(true)}
          onCancel={() => answerSignOut(false)}
        >
          <p>{signOutAsked.owed.saving ? quitSavingText(signOutAsked.owed, "sign out") : quitUnsavedText(signOutAsked.owed, "sign out")}</p>
        </ConfirmDialog>
      ) : null}
      {quitAsked && quitAsked.question === "unsaved" ? (
        <ConfirmDialog title={QUIT_UNSAVED_TITLE} confirmLabel="Quit anyway" onConfirm={() => answerQuit(true)} onCancel={() => answerQuit(false)}>
          <p>{quitUnsavedText(quitAsked.owed)}</p>
        </ConfirmDialog>
      ) : quitAsked && quitAsked.question === "saving" ? (
        <ConfirmDialog title={QUIT_SAVING_TITLE} confirmLabel="Quit anyway" onConfirm={() => answerQuit(true)} onCancel={() => answerQuit(false)}>
          <p>{quitSavingText(quitAsked.owed)}</p>
        </ConfirmDialog>
      ) : quitAsked && quitAsked.question === "undeleted" ? (
        <ConfirmDialog title={QUIT_UNDELETED_TITLE} confirmLabel="Quit anyway" onConfirm={() => answerQuit(true)} onCancel={() => answerQuit(false)}>
          <p>{quitUndeletedText(quitAsked.owed)}</p>
        </ConfirmDialog>
      ) : quitAsked ? (
        quitAsked.session ? (
          <ConfirmDialog title="End the session and quit?" confirmLabel="End and quit" onConfirm={() => answerQuit(true)} onCancel={() => answerQuit(false)}>
            <p>The live session ends as it does when you end it, and then Brisvander quits.</p>
          </ConfirmDialog>
        ) : (
          // The session ended while the user was asked: only the quit is left to answer.
          <ConfirmDialog title="Quit Brisvander?" confirmLabel="Quit" destructive={false} onConfirm={() => answerQuit(true)} onCancel={() => answerQuit(false)}>
            <p>The live session has ended.</p>
          </ConfirmDialog>
        )
      ) : null}
    </ShellContext.Provider>
  );
}

// openLink: how the connection status joins this computer's live link.
// here: the page's path as the router has it.
export function SignedInShell({ children, onSignOut = signOutHere, preloaders = {}, openLink, here }) {
  return (
    <NotificationProvider>
      <ShellFrame onSignOut={onSignOut} preloaders={preloaders} openLink={openLink} at={here}>
        {children}
      </ShellFrame>
    </NotificationProvider>
  );
}
