// Every page of the public website, by path, with its group, title and
// description; the router, the prerendering build, the site map and
// /llms.txt all read this one list.
import { GUIDES } from "./content/guides.js";
import { HELP } from "./content/help.js";
import { LEGAL } from "./content/legal.js";
import { PRODUCT } from "./content/product.js";
import { USE_CASES } from "./content/useCases.js";

export const SITE_ORIGIN = "https://brisvander.app";

const under = (base, group, list) => list.map((p) => ({ ...p, path: `${base}/${p.slug}`, group, kind: "article" }));

export const PUBLIC_PAGES = [
  { path: "/", group: "Home", kind: "home", title: "Brisvander: answers from your own notes in live conversations",
    description: "A Linux desktop assistant that listens to interviews, calls and meetings and shows short answers from your own files, on your own computer." },
  ...PRODUCT.filter((p) => p.path !== "/compare/general-ai-chat-assistants" && p.path !== "/contact").map((p) => ({ ...p, group: "Product", kind: "article" })),
  { path: "/product-tour", group: "Product", kind: "tour", title: "Product tour", description: "Brisvander's screens, from the live answers to practice and private sessions." },
  { path: "/open-source", group: "Product", kind: "open-source", title: "Open source",
    description: "The open-source software inside Brisvander and its licences." },
  { path: "/use-cases", group: "Use cases", kind: "index", title: "Use cases", description: "Who Brisvander is for: interviews, meetings, client calls, code, talks, study and support.", children: "/use-cases/" },
  ...under("/use-cases", "Use cases", USE_CASES),
  { path: "/guides", group: "Guides", kind: "index", title: "Guides", description: "Short guides to preparing for interviews, meetings and exams, and to using AI honestly.", children: "/guides/" },
  ...under("/guides", "Guides", GUIDES),
  { path: "/help", group: "Help", kind: "index", title: "Help", description: "How to set up and use Brisvander on Linux.", children: "/help/" },
  ...under("/help", "Help", HELP),
  { ...PRODUCT.find((p) => p.path === "/compare/general-ai-chat-assistants"), group: "Comparison and tools", kind: "article" },
  { path: "/tools/star-answer-builder", group: "Comparison and tools", kind: "star", title: "STAR answer builder",
    description: "Draft an interview answer in the situation, task, action, result structure. It runs in your browser and sends nothing." },
  { ...PRODUCT.find((p) => p.path === "/contact"), group: "Contact and legal", kind: "article" },
  { path: "/participant-request", group: "Contact and legal", kind: "participant", title: "Participant request",
    description: "Someone used Brisvander in a conversation with you: ask what was kept, or ask for it to be deleted." },
  ...under("/legal", "Contact and legal", LEGAL),
];

const BY_PATH = new Map(PUBLIC_PAGES.map((p) => [p.path, p]));

export function normalisePublicPath(pathname) {
  const p = pathname.replace(/\/+$/, "");
  return p === "" ? "/" : p;
}

export function publicPage(pathname) {
  return BY_PATH.get(normalisePublicPath(pathname)) || null;
}

export function childrenOf(page) {
  return page.children ? PUBLIC_PAGES.filter((p) => p.path.startsWith(page.children)) : [];
}

// The file of the table that holds a page's prerendered copy.
export function fileOf(path) {
  return path === "/" ? "index.html" : `${path.slice(1)}/index.html`;
}
