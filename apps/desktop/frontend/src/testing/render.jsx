// Mounting views in the test document and acting on them as a user would.
import { act } from "react";
import { createRoot } from "react-dom/client";
import { QueryClientProvider } from "@tanstack/react-query";
import { createQueryClient } from "../lib/queryCache.js";
import { createProgressBar } from "../lib/progressBar.js";

globalThis.IS_REACT_ACT_ENVIRONMENT = true;

const mounted = [];

export async function mount(element, { client } = {}) {
  const el = document.createElement("div");
  document.body.appendChild(el);
  const root = createRoot(el);
  const queries = client ?? createQueryClient({ retry: false, progress: () => createProgressBar() });
  await act(async () => root.render(<QueryClientProvider client={queries}>{element}</QueryClientProvider>));
  await settle();
  mounted.push(root);
  return { el, root, client: queries };
}

export async function unmountAll() {
  while (mounted.length) {
    const root = mounted.pop();
    await act(async () => root.unmount());
  }
  document.body.innerHTML = "";
}

// Lets pending promises and the renders they cause finish.
export async function settle(rounds = 5) {
  for (let i = 0; i < rounds; i++) await act(async () => {});
}

export function byText(root, selector, text) {
  const found = [...root.querySelectorAll(selector)].filter((n) => n.textContent.trim() === text);
  if (found.length === 0) throw new Error(`no ${selector} reads "${text}"`);
  return found[0];
}

export function queryByText(root, selector, text) {
  return [...root.querySelectorAll(selector)].find((n) => n.textContent.trim() === text) ?? null;
}

export async function click(node) {
  await act(async () => node.dispatchEvent(new MouseEvent("click", { bubbles: true, button: 0 })));
  await settle();
}

export async function type(input, value) {
  const proto = input.tagName === "TEXTAREA" ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
  Object.getOwnPropertyDescriptor(proto, "value").set.call(input, value);
  await act(async () => input.dispatchEvent(new Event("input", { bubbles: true })));
}

export async function submit(form) {
  await act(async () => form.dispatchEvent(new Event("submit", { bubbles: true, cancelable: true })));
  await settle();
}

export async function key(target, k, init = {}) {
  await act(async () => target.dispatchEvent(new KeyboardEvent("keydown", { key: k, bubbles: true, cancelable: true, ...init })));
  await settle(2);
}

// Waits, in real time, until the check passes: for work that no act round
// covers, such as the first load of a lazily imported module.
export async function until(check, timeoutMs = 5000) {
  const start = Date.now();
  for (;;) {
    try {
      return check();
    } catch (e) {
      if (Date.now() - start > timeoutMs) throw e;
    }
    await act(async () => new Promise((r) => setTimeout(r, 10)));
  }
}

// The page's own drop-downs (components/Select.jsx): the chosen value, the
// values it offers, and choosing one as a user does, by clicks.
export const selectValue = (button) => button.getAttribute("data-value");

export async function selectOptions(button) {
  await click(button);
  const list = document.getElementById(button.getAttribute("aria-controls"));
  const values = list ? [...list.querySelectorAll('[role="option"]')].map((o) => o.getAttribute("data-value")) : [];
  await click(button);
  return values;
}

export async function chooseOption(button, value) {
  await click(button);
  const list = document.getElementById(button.getAttribute("aria-controls"));
  const option = list && [...list.querySelectorAll('[role="option"]')].find((o) => o.getAttribute("data-value") === String(value));
  if (!option) throw new Error(`no option ${value}`);
  await click(option);
}

// Tab or Shift+Tab as a browser takes it: the key goes to what has the
// focus, and unless a handler took it the focus moves to the next stop in
// the document's order after it (or before it), wrapping round at the ends.
export async function tab({ shift = false } = {}) {
  const from = document.activeElement || document.body;
  let taken = false;
  await act(async () => {
    taken = !from.dispatchEvent(new KeyboardEvent("keydown", { key: "Tab", shiftKey: shift, bubbles: true, cancelable: true }));
  });
  if (!taken) {
    const stops = [...document.querySelectorAll('a[href], button:not([disabled]), input:not([disabled]):not([type="hidden"]), select:not([disabled]), textarea:not([disabled]), [tabindex]')].filter((el) => el.tabIndex >= 0);
    // A stop after `from` in the document's order: its own contents count as after it.
    const after = (el) => el !== from && (from === document.body || (from.compareDocumentPosition(el) & Node.DOCUMENT_POSITION_FOLLOWING) !== 0);
    const next = shift ? stops.filter((el) => el !== from && !after(el)).pop() ?? stops[stops.length - 1] : stops.find(after) ?? stops[0];
    if (next) await act(async () => next.focus());
  }
  await settle(2);
  return document.activeElement;
}
