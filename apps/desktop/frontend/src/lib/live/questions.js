// What the session hears: the transcript's lines and their upload for
// notes, the back end's question events (the cascade's verdicts, triggers
// and suppressions), questions found across languages, and the watchdog
// that asks a question no card answered and fails a card that never ends.
import { applyTranscript, openLineOf, tierAfterEvent } from "./transcript.js";
import { normaliseQuestion } from "./questionIds.js";
import { TEXT } from "./texts.js";
import { finishedCard } from "./summary.js";
import { isRecord, text } from "./values.js";

export const ASK_AFTER_MS = 6000;
export const FAIL_AFTER_MS = 75000;
export const CHECK_CONTEXT_MS = 30000;
export const CHECK_CONTEXT_CHARS = 2000;
const SKIPPED_LIMIT = 200;

export function createQuestions(ctx) {
  const { d, life, patch, dispatch } = ctx;
  const may = life.permits;
  const checkCache = new Map();
  let lineSeq = 0;

  function onTranscript(p) {
    const s = life.session;
    if (!may("transcript", s) || !isRecord(p)) return;
    const state = ctx.state;
    const kind = p.kind;
    if (kind === "error") return patch({ notice: TEXT.speechStopped });
    if (kind === "reconnecting") {
      if (s.cloudOnly) patch({ speechTier: { tier: "cloud", reason: "reconnecting" } });
      return;
    }
    if (kind === "tier") {
      const tier = tierAfterEvent({ cloudSpeech: s.cloudSpeech, cloudOnly: s.cloudOnly, speechDegraded: s.acct.speechState === "degraded" }, p.tier);
      if (tier) patch({ speechTier: tier });
      return;
    }
    const { lines, finalLine } = applyTranscript(state.transcriptLines, p, { now: d.now(), newId: () => `line-${++lineSeq}` });
    if (lines !== state.transcriptLines) patch({ transcriptLines: lines, ...testAudioLine(s, lines, p.source) });
    if (!finalLine) return;
    if (s.keepForNotes && s.liveSessionId) {
      s.uploads.push({ source: finalLine.source, text: finalLine.text, spanStartMicros: finalLine.spanStartMicros ?? null, spanEndMicros: finalLine.spanEndMicros ?? null });
      s.linesHeard++;
    }
    const otherSide = finalLine.source === (ctx.state.othersAre === "in_room" ? "mic" : "loopback");
    if (!s.english && !s.private && otherSide && !ctx.state.screenshot) detectAcrossLanguages(s, finalLine);
  }

  // The other side's lines while the test audio plays came from it.
  function testAudioLine(s, lines, source) {
    if (!s.testAudio || source !== "loopback") return {};
    const line = lines[openLineOf(lines, source)] || [...lines].reverse().find((l) => l.source === source);
    if (!line || ctx.state.testAudioIds.has(line.id)) return {};
    return { testAudioIds: new Set([...ctx.state.testAudioIds, line.id]) };
  }

  function setTestAudio(playing) {
    if (life.session) life.session.testAudio = playing === true;
  }

  async function detectAcrossLanguages(s, line) {
    if (!may("lookup", s)) return;
    const previous = s.previousOther || null;
    s.previousOther = line.text;
    try {
      const answer = await d.account.post("/live/questions/detect", { liveSessionId: s.liveSessionId, text: line.text, previous });
      if (life.session === s && isRecord(answer) && typeof answer.question === "string" && answer.question.trim()) ctx.cards.askQuestion(answer.question, line.source);
    } catch {
      // Not found is the same as no question.
    }
  }

  // Also at the end, unless someone objected: then what was said stays here,
  // a batch waiting for a fresh sign-in too.
  function flushUploads(s) {
    if (!s.uploads.length || !s.liveSessionId || !may("upload", s) || !ctx.signOut.holds(s)) return Promise.resolve();
    const lines = s.uploads.splice(0);
    return ctx.track(
      ctx.accountCalls.postSignedIn("/prep/sessions/live/transcript", { sessionId: s.liveSessionId, lines }, () => may("upload", s) && ctx.signOut.holds(s)).then(
        () => {
          s.linesTaken += lines.length;
        },
        (err) => {
          // Sent again with the next batch; the summary says why if none goes.
          s.uploadError = err;
          s.uploads.unshift(...lines);
        },
      ),
    );
  }

  function heldBack(source) {
    return source === "mic" && life.session && life.session.micQuestions === "off";
  }

  function addDetected(id, source, questionText, extra = {}) {
    const s = life.session;
    if (!s.questionInfo.has(id)) s.questionInfo.set(id, { detectedAt: d.now(), ...extra });
    dispatch({ type: "detected", question: { id, source, text: questionText } });
    ctx.phone.publish("question.detected", { id, source, text: questionText });
  }

  function addSkipped(item) {
    if (ctx.state.suppressedQuestions.length >= SKIPPED_LIMIT) return;
    dispatch({ type: "suppressed", item });
    ctx.phone.publish("question.suppressed", { id: item.id, reason: item.reason });
  }

  async function onCascade(p) {
    const s = life.session;
    if (!may("cascade", s) || !isRecord(p) || typeof p.text !== "string" || typeof p.source !== "string") return;
    s.verdicts.set(normaliseQuestion(p.text), p.verdict === "likely_question" ? "question" : "other");
    let context = null;
    if (p.source === "loopback") {
      const last = s.lastLoopback;
      if (last && d.now() - last.at <= CHECK_CONTEXT_MS) context = last.text.slice(-CHECK_CONTEXT_CHARS);
      s.lastLoopback = { text: p.text, at: d.now() };
    }
    if (p.verdict !== "uncertain" || !s.english || p.source !== "loopback" || ctx.state.screenshot || s.private) return;
    if (!s.acct.questionCheckContext) context = null;
    const key = JSON.stringify([p.text, context]);
    let yes = checkCache.get(key);
    if (yes === undefined) {
      if (!may("lookup", s)) return;
      try {
        const answer = await d.account.post("/question-check", context ? { text: p.text, context } : { text: p.text });
        yes = isRecord(answer) && answer.answer === "yes";
        checkCache.set(key, yes);
      } catch {
        return;
      }
    }
    if (yes && life.session === s) ctx.cards.askQuestion(context ? `${context} ${p.text}` : p.text, "loopback");
  }

  function onTrigger(p) {
    const s = life.session;
    const state = ctx.state;
    if (!may("question", s) || !isRecord(p) || !s.english || state.screenshot) return;
    const source = text(p.source);
    const qText = text(p.text) || text(p.normalizedText);
    if (!qText.trim()) return;
    const id = ctx.questionIds.idFor(text(p.normalizedText) || qText, d.now());
    if (p.kind === "triggered") {
      if (heldBack(source)) return addSkipped({ id, source, text: qText, reason: "answer_mode", askAs: text(p.normalizedText) || qText });
      const relatedIds = Array.isArray(p.relatedIds) ? p.relatedIds.filter((x) => typeof x === "string") : [];
      addDetected(id, source, qText, {
        correlationId: text(p.correlationId) || null,
        relation: text(p.relation) || "new",
        relatedIds,
        unsure: p.unsure === true,
        repeatOf: text(p.repeatOf) || null,
      });
      if (p.relation === "clarifies") {
        for (const c of ctx.state.liveAnswers)
          if (!c.done && (relatedIds.includes(c.questionId) || relatedIds.includes(c.correlationId))) ctx.cards.stopCard(c.id, { stopped: true, error: TEXT.clarified });
      }
      return;
    }
    const reason = text(p.reason) || "suppressed";
    if (reason === "directed_at_user" && s.sessionType === "mock_interview" && s.files.some((f) => f.aboutYou && text(f.text).trim())) {
      return ctx.cards.askQuestion(qText, source, { questionId: id });
    }
    if (reason === "duplicate") {
      const of = text(p.duplicateOf);
      // A card cut short is no answer to show again, whatever words it had.
      const earlier = state.liveAnswers.find((c) => (c.questionId === of || c.correlationId === of) && finishedCard(c));
      if (earlier) {
        const card = ctx.cards.newCard({ questionId: id, correlationId: text(p.correlationId) || null, source, question: earlier.question });
        dispatch({ type: "addCard", card: { ...card, text: earlier.text, closest: earlier.closest, instantPassage: earlier.instantPassage, mode: earlier.mode, references: earlier.references, done: true, askedEarlier: true, repeatOf: earlier.id } });
        return;
      }
    }
    addSkipped({ id, source, text: qText, reason, askAs: text(p.normalizedText) || undefined });
  }

  function watchdog(s) {
    if (!may("timer", s)) return;
    const now = d.now();
    for (const q of ctx.state.detectedQuestions) {
      const info = s.questionInfo.get(q.id);
      if (!info || info.settled) continue;
      const card = ctx.state.liveAnswers.find((c) => c.questionId === q.id);
      if (card && card.done) {
        info.settled = true;
      } else if (!card && now - info.detectedAt >= ASK_AFTER_MS) {
        ctx.cards.askQuestion(q.text, q.source, { questionId: q.id });
      } else if (card && now - info.detectedAt >= FAIL_AFTER_MS) {
        info.settled = true;
        ctx.cards.stopCard(card.id, { error: TEXT.unfinished, reaskable: true });
      }
    }
  }

  return { onTranscript, setTestAudio, flushUploads, heldBack, addDetected, onCascade, onTrigger, watchdog };
}
