// Reading the pages of one file: text layers kept as they are, figures read
// for their labels, and scans read upright, as a table or turned.
import { shapeText } from "./shapeText.js";

export const UPRIGHT_ACCEPT = 60;
export const TURNED_ACCEPT = 70;
export const LOW_CONFIDENCE = 60;
export const LONE_PICTURE_WORDS = 20;

const hasText = (read) => Boolean(read) && read.text.trim() !== "";

export function countWords(text) {
  return text.split(/\s+/).filter((w) => /[\p{L}\p{N}]/u.test(w)).length;
}

// tools: recognize(picture, layout) -> read or null; hasRuledTable(picture);
// preparedPage(picture, {stripLines, quarterTurns}) -> picture or null.
export async function readScan(picture, tools) {
  const upright = await tools.recognize(picture, "auto");
  if (!upright) return null;
  if (hasText(upright) && (await tools.hasRuledTable(picture))) {
    const stripped = await tools.preparedPage(picture, { stripLines: true, quarterTurns: 0 });
    const sparse = stripped ? await tools.recognize(stripped, "sparse") : null;
    const from = hasText(sparse) ? sparse : upright;
    return { text: from.text, confidence: from.confidence, reason: "table", quarterTurns: 0 };
  }
  if (hasText(upright) && upright.confidence >= UPRIGHT_ACCEPT) {
    return { text: shapeText(upright), confidence: upright.confidence, reason: null, quarterTurns: 0 };
  }
  let best = null;
  let bestConfidence = upright.confidence;
  let bestTurns = 0;
  for (let turns = 1; turns <= 3; turns++) {
    const turned = await tools.preparedPage(picture, { stripLines: false, quarterTurns: turns });
    if (!turned) continue;
    const read = await tools.recognize(turned, "auto");
    if (hasText(read) && read.confidence > bestConfidence) {
      best = read;
      bestConfidence = read.confidence;
      bestTurns = turns;
    }
  }
  if (best && best.confidence >= TURNED_ACCEPT) {
    return { text: shapeText(best), confidence: best.confidence, reason: null, quarterTurns: bestTurns };
  }
  return {
    text: shapeText(upright),
    confidence: upright.confidence,
    reason: hasText(upright) ? "unclear" : "no_text",
    quarterTurns: 0,
  };
}

// The figure's line, or null when nothing of it was read.
export async function readFigure(picture, page, tools) {
  const stripped = await tools.preparedPage(picture, { stripLines: true, quarterTurns: 0 });
  const read = await tools.recognize(stripped ?? picture, "auto");
  if (!hasText(read)) return null;
  const labels = read.text
    .split("\n")
    .map((l) => l.replace(/\s+/g, " ").trim())
    .filter((l) => l !== "");
  return `Figure on page ${page} (labels only): ${labels.join("; ")}.\n`;
}

const withBreak = (text) => (text === "" || text.endsWith("\n") ? text : text + "\n");

// items: {kind: "text", page, text, figures: [picture|null]},
// {kind: "image", page, picture} or {kind: "skipped", page}.
export async function readPages(items, tools, { imageFile = false } = {}) {
  const texts = [];
  const hardPages = [];
  let lowConfidencePages = 0;
  let skippedPages = 0;
  let highest = 0;
  const put = (page, text) => {
    while (texts.length < page - 1) texts.push("");
    texts[page - 1] = text;
  };
  for (const item of items) {
    highest = Math.max(highest, item.page);
    if (item.kind === "text" && item.figures.length === 0) {
      put(item.page, item.text);
    } else if (item.kind === "text") {
      let text = withBreak(item.text);
      for (const figure of item.figures) {
        if (!figure) continue;
        const line = await readFigure(figure, item.page, tools);
        figure.release();
        if (line) text += line;
      }
      put(item.page, text);
      hardPages.push({ page: item.page, reason: "figure" });
    } else if (item.kind === "image") {
      const outcome = await readScan(item.picture, tools);
      item.picture.release();
      if (!outcome) {
        skippedPages += 1;
        continue;
      }
      if (outcome.text.trim() !== "") {
        put(item.page, withBreak(outcome.text));
        if (outcome.confidence < LOW_CONFIDENCE) lowConfidencePages += 1;
      }
      if (outcome.reason) {
        hardPages.push({ page: item.page, reason: outcome.reason });
      } else if (imageFile && items.length === 1 && countWords(outcome.text) < LONE_PICTURE_WORDS) {
        hardPages.push({ page: item.page, reason: "figure" });
      }
    } else {
      skippedPages += 1;
    }
  }
  while (texts.length < highest) texts.push("");
  for (let i = 0; i < texts.length; i++) if (texts[i] === undefined) texts[i] = "";
  return { texts, hardPages, lowConfidencePages, skippedPages };
}
