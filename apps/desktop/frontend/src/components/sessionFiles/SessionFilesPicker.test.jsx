import { afterEach, describe, expect, it } from "vitest";
import { act } from "react";
import { installFakeBridge, removeFakeBridge } from "../../testing/fakeBridge.js";
import { byText, chooseOption, click, mount, queryByText, selectValue, settle, type, unmountAll } from "../../testing/render.jsx";
import { createLocalSessionFileStore } from "../../lib/sessionFiles/localStore.js";
import { SessionFilesPicker } from "./SessionFilesPicker.jsx";

afterEach(async () => {
  await unmountAll();
  removeFakeBridge();
  localStorage.clear();
});

async function chooseFile(input, file) {
  Object.defineProperty(input, "files", { value: [file], configurable: true });
  await act(async () => input.dispatchEvent(new Event("change", { bubbles: true })));
  await settle();
}

async function select(el, value) {
  await chooseOption(el.querySelector('[role="combobox"]'), value);
  await settle();
}

function setup(script = {}) {
  const b = installFakeBridge({ session_file_read: { text: "Role: build payment systems.", pagesTotal: 14, pagesUsed: 10 }, ...script });
  const store = createLocalSessionFileStore({ workspaceId: "ws-1" });
  const seen = [];
  return { b, store, seen, view: () => mount(<SessionFilesPicker store={store} context="mock_interview" onChange={(c) => seen.push(c)} />) };
}

describe("session files picker on this computer", () => {
  it("adds a pasted CV and a read file after asking to keep, then shows the summary", async () => {
    const { b, view, seen } = setup();
    const { el } = await view();
    expect(el.textContent).toContain("Add your CV, a job description or notes. They stay on this computer.");
    await click(byText(el, "button", "Add files"));
    expect(selectValue(el.querySelector('[role="combobox"]'))).toBe("job_interview");
    expect(el.textContent).toContain("Files are read on this computer and kept only here. Nothing is uploaded.");
    expect(el.textContent).toContain("PDF, Word (.docx) or Markdown, up to 5 MB. We read the first 10 pages.");
    const cvSlot = el.querySelector('[aria-label="Your CV or resume"]');
    await click(byText(cvSlot, "button", "Paste text"));
    await type(cvSlot.querySelector("textarea"), "Will Hope\nwill@example.com\nI build things.");
    await click(byText(cvSlot, "button", "Save text"));
    expect(el.textContent).toContain("Keep these files for next time?");
    expect(el.textContent).toContain("Kept files are ready when you start your next session. You can delete them at any time in Settings.");
    await click(byText(el, "button", "Keep for next time"));
    expect(cvSlot.textContent).toContain("Pasted text");
    await click(byText(cvSlot, "button", "View text"));
    expect(cvSlot.querySelector("pre").textContent).toBe("[removed] [removed]\n[removed]\nI build things.");

    const jdSlot = el.querySelector('[aria-label="Job description"]');
    await chooseFile(jdSlot.querySelector("input[type=file]"), new File(["%PDF-1.4"], "jd.pdf", { type: "application/pdf" }));
    expect(b.called("session_file_read")).toHaveLength(1);
    expect(jdSlot.textContent).toContain("jd.pdf");
    expect(jdSlot.textContent).toContain("First 10 of 14 pages used");
    await click(byText(el, "button", "Done"));
    expect(queryByText(el, "button", "Change")).not.toBeNull();
    expect(el.textContent).toContain("jd.pdf (First 10 of 14 pages used)");
    expect(seen.at(-1).files.map((f) => f.slot)).toEqual([1, 2]);
    expect(seen.at(-1).purpose).toBe("job_interview");
  });

  it("refuses a 6 MB file without a call and shows the reading failure's message", async () => {
    const { b, view } = setup({
      session_file_read: () => {
        throw { code: "session_files.scanned_pdf" };
      },
    });
    const { el } = await view();
    await click(byText(el, "button", "Add files"));
    const slot = el.querySelector('[aria-label="Job description"]');
    const big = new File(["x"], "big.pdf");
    Object.defineProperty(big, "size", { value: 6 * 1024 * 1024 });
    await chooseFile(slot.querySelector("input[type=file]"), big);
    expect(slot.querySelector('[role="alert"]').textContent).toBe("This file is over 5 MB. Export it again without images, or paste the text.");
    expect(b.called("session_file_read")).toHaveLength(0);
    await chooseFile(slot.querySelector("input[type=file]"), new File(["x"], "scan.pdf"));
    await click(byText(el, "button", "Just this session"));
    expect(slot.querySelector('[role="alert"]').textContent).toBe("This PDF is a scan, so it has no text to read. Paste the text instead.");
  });

  it("kept files come back as recent and ready; a file just for this session is removed with it", async () => {
    const { store, view } = setup();
    await store.setKeepChoice("job_interview", true);
    const old = (await store.paste({ purpose: "job_interview", slot: 2, keep: true, text: "Old JD" })).value;
    await new Promise((r) => setTimeout(r, 5));
    const newer = (await store.paste({ purpose: "job_interview", slot: 2, keep: true, text: "New JD" })).value;
    const { el } = await view();
    expect(el.textContent).toContain("Pasted text");
    await click(byText(el, "button", "Change"));
    const slot = el.querySelector('[aria-label="Job description"]');
    await click(byText(slot, "button", "Remove"));
    expect(slot.querySelectorAll(".session-file-recent li")).toHaveLength(2);
    expect((await store.list()).value.files.map((f) => f.id).sort()).toEqual([old.id, newer.id].sort());

    await store.setKeepChoice("job_interview", false);
    await unmountAll();
    const again = await mount(<SessionFilesPicker store={store} context="mock_interview" />);
    await click(byText(again.el, "button", "Add files"));
    const s2 = again.el.querySelector('[aria-label="Your CV or resume"]');
    await click(byText(s2, "button", "Paste text"));
    await type(s2.querySelector("textarea"), "notes");
    await click(byText(s2, "button", "Save text"));
    expect(s2.textContent).toContain("Deleted when this session ends.");
    await click(byText(s2, "button", "Remove"));
    expect((await store.list()).value.files.filter((f) => f.slot === 1)).toHaveLength(0);
  });

  it("the interviewer's candidate CV slot warns and is never kept; No files hides the slots and is remembered", async () => {
    const { view, store } = setup();
    const { el } = await view();
    await click(byText(el, "button", "Add files"));
    await select(el, "interviewing");
    const slot = el.querySelector("[aria-label=\"Candidate's CV\"]");
    expect(slot.textContent).toContain("Only add a candidate's CV if your organization allows it. It is deleted when the session ends.");
    await click(byText(slot, "button", "Paste text"));
    await type(slot.querySelector("textarea"), "Ann Lee\nSkills");
    await click(byText(slot, "button", "Save text"));
    expect(queryByText(el, "button", "Keep for next time")).toBeNull();
    expect((await store.list()).value.files[0]).toMatchObject({ purpose: "interviewing", slot: 1, keep: false });
    expect(JSON.parse(localStorage.getItem("brisvander.sessionFilesPurpose"))).toEqual({ mock_interview: "interviewing" });
    await select(el, "");
    expect(el.querySelector('[role="group"]')).toBeNull();
    expect(JSON.parse(localStorage.getItem("brisvander.sessionFilesPurpose"))).toEqual({});
  });

  it("a blank paste asks for text", async () => {
    const { view } = setup();
    const { el } = await view();
    await click(byText(el, "button", "Add files"));
    const slot = el.querySelector('[aria-label="Your CV or resume"]');
    await click(byText(slot, "button", "Paste text"));
    await type(slot.querySelector("textarea"), "   ");
    await click(byText(slot, "button", "Save text"));
    expect(slot.querySelector('[role="alert"]').textContent).toBe("Add some text first.");
  });
});

describe("session files picker on the account service", () => {
  it("an upload shows its progress and the user can stop it", async () => {
    let upload;
    const store = {
      local: false,
      list: async () => ({ ok: true, value: { files: [], choices: { job_interview: false } } }),
      upload: (args) =>
        new Promise((resolve) => {
          upload = args;
          args.signal.addEventListener("abort", () => resolve({ ok: false, error: { code: "cancelled", message: "The upload was stopped." } }));
        }),
    };
    const { el } = await mount(<SessionFilesPicker store={store} context="mock_interview" />);
    expect(el.textContent).toContain("Add your CV, a job description, an agenda or notes. Answers then fit you and the session.");
    await click(byText(el, "button", "Add files"));
    const slot = el.querySelector('[aria-label="Job description"]');
    await chooseFile(slot.querySelector("input[type=file]"), new File(["x"], "jd.pdf"));
    expect(upload).toMatchObject({ purpose: "job_interview", slot: 2, keep: false });
    await act(async () => upload.onProgress(0.4));
    expect(slot.querySelector('[role="status"]').textContent).toContain("Uploading 40%");
    await click(byText(slot, "button", "Cancel"));
    expect(slot.querySelector('[role="alert"]').textContent).toBe("The upload was stopped.");
  });
});
