// The answer cards and their streams: a card from the back end's answer
// context (instant, kept local, or refined by Cloud AI after the repair of
// its question), questions asked by hand, from a line, the phone, a
// screenshot or the watchdog, follow-ups, reshaping and feedback, the
// stream's retries, and the cards' mirror in the compact window.
import { invoke } from "../bridge.js";
import { compactState, compactWindow } from "../compactWindow.js";
import { folders, search } from "../bindings/signedIn.js";
import { ANSWER_MODELS, LIVE_MODELS } from "../bindings/models.js";
import { normaliseQuestion } from "./questionIds.js";
import { isDeadline, streamErrorText } from "./answerStream.js";
import { signInRefused } from "./accountCalls.js";
import { reshapeFailedText, TEXT } from "./texts.js";
import { isRecord, sleep, text } from "./values.js";
import { closestText, readFound } from "./verdict.js";

export const REPAIR_WAIT_MS = 500;
export const PROVIDER_RETRY_MS = 300;
export const HAND_STEP_MS = 200;
export const HAND_WAIT_MS = 8000;
const HINT_TERMS = 40;
const HINT_TITLES = 10;
const HINT_CHARS = 120;
// A private session's card when nothing on this computer answers its
// question: heard, typed or played by the test audio alike.
const NOTHING_HERE = "Nothing on this computer answers this yet.";

const passagesOf = (list) => (Array.isArray(list) ? list.filter((e) => isRecord(e) && typeof e.text === "string") : []);

const cut = (list, n) => list.filter((x) => typeof x === "string").slice(0, n).map((x) => Array.from(x).slice(0, HINT_CHARS).join(""));

export function createCards(ctx) {
  const { d, life, dispatch } = ctx;
  const may = life.permits;
  const { patchCard, cardById } = ctx;
  let cardSeq = 0;

  function stopCard(id, p) {
    const s = life.session;
    const ctl = s && s.streams.get(id);
    if (ctl) {
      s.streams.delete(id);
      ctl.abort();
    }
    patchCard(id, { done: true, streaming: false, ...p });
  }

  function newCard({ questionId, correlationId = null, source, question, searchedAs = null }) {
    const session = life.session;
    const info = (session && session.questionInfo.get(questionId)) || {};
    return {
      id: `card-${++cardSeq}`,
      questionId,
      correlationId: correlationId || info.correlationId || null,
      source,
      question,
      searchedAs,
      text: "",
      instantText: null,
      done: false,
      error: null,
      confidenceMarginal: false,
      feedback: null,
      keptLocal: false,
      mode: null,
      references: [],
      followUps: [],
      relation: info.relation || "new",
      relatedIds: info.relatedIds || [],
      unsure: info.unsure === true,
      repeatOf: info.repeatOf || null,
      cloudReason: null,
      cloudOffer: null,
      closest: null,
      instantPassage: null,
      ...modelLines(),
      notesQuestions: notesFor(question),
      notice: null,
      reaskable: false,
      reshapeable: !!(session && session.cloudAnswers),
      numbered: cardSeq,
      stopped: false,
      streaming: false,
      slow: false,
      evidence: [],
    };
  }

  // While the models this session answers with are not all on this computer,
  // a card says how far their download is (readiness), or, once it holds its
  // answer, that the answer came without them (readinessAnswered); a failed
  // download is its notice.
  const NO_LINES = { readiness: null, readinessAnswered: null, modelNotice: null };
  const FAILURES = new Set(["offline", "failed", "no_space"]);
  // Why the answer came without them, in the words the banner and the notice use for the cause.
  function answeredCause(gate, mb) {
    switch (gate.kind) {
      case "downloading":
        return `, still downloading: ${mb(gate.pendingDone)} MB of ${mb(gate.pendingTotal)} MB`;
      case "offline":
        return ": waiting for the internet";
      case "failed":
        return ": the download failed";
      case "no_space":
        return ": the download failed, the disk is full";
      default:
        return ", whose download needs the internet";
    }
  }
  function modelLines() {
    const session = life.session;
    const m = session && session.models;
    if (!m) return NO_LINES;
    let gate = null;
    let notice = null;
    try {
      gate = m.gate(session.private ? ANSWER_MODELS : LIVE_MODELS);
      notice = m.notice();
    } catch {
      return NO_LINES;
    }
    const waiting = gate && gate.open === false && typeof gate.label === "string";
    const failed = isRecord(notice) && notice.kind === "failed" ? notice : null;
    // The notice says the failed download and what it costs: the card says it once.
    if (failed && waiting && FAILURES.has(gate.kind)) return { ...NO_LINES, modelNotice: failed };
    const mb = (bytes) => Math.round(bytes / 1000000);
    const names = waiting && typeof gate.names === "string" ? gate.names : "on-device models";
    return {
      readiness: waiting ? gate.label : null,
      readinessAnswered: waiting ? `Answered without the ${names}${answeredCause(gate, mb)}` : null,
      modelNotice: failed,
    };
  }

  // The cards' lines follow the download while the session runs: each says
  // how far it is now, and the line goes once the models are here.
  function followModels(s) {
    const m = s.models;
    if (!m || typeof m.subscribe !== "function") return;
    const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);
    s.unfollowModels = m.subscribe(() => {
      if (life.session !== s) return;
      const lines = modelLines();
      for (const c of ctx.state.liveAnswers) {
        if (!c.readiness && !c.modelNotice) continue;
        const now = { readiness: c.readiness, readinessAnswered: c.readinessAnswered ?? null, modelNotice: c.modelNotice };
        if (!same(now, lines)) patchCard(c.id, lines);
      }
    });
  }

  function unfollowModels(s) {
    if (typeof s.unfollowModels === "function") s.unfollowModels();
    s.unfollowModels = null;
  }

  // The user's own notes kept for this same question, newest first.
  function notesFor(question) {
    const notes = (life.session && life.session.notes) || [];
    const asked = normaliseQuestion(question);
    if (!asked) return [];
    return notes.filter((n) => typeof n.question === "string" && normaliseQuestion(n.question) === asked).map((n) => ({ id: n.id, text: n.text }));
  }

  // Also while the session ends: the end's finish of the transcription brings
  // the last words said, whose card is kept (a Cloud answer is not started).
  function onAnswerContext(p) {
    const s = life.session;
    const state = ctx.state;
    if (!may("question", s) || !isRecord(p) || !s.english || state.screenshot) return;
    const source = text(p.source);
    if (ctx.questions.heldBack(source)) return;
    const qText = text(p.askedAs) || text(p.normalizedText);
    if (!qText.trim()) return;
    const correlationId = text(p.correlationId) || null;
    const known = state.detectedQuestions.find((q) => correlationId && s.questionInfo.get(q.id)?.correlationId === correlationId);
    const questionId = known ? known.id : ctx.questionIds.idFor(text(p.normalizedText) || qText, d.now());
    if (!known) ctx.questions.addDetected(questionId, source, qText, { correlationId });
    if (ctx.state.liveAnswers.some((c) => c.questionId === questionId && !c.error)) return;
    const ic = isRecord(p.instantCard) ? p.instantCard : null;
    const found = readFound(p, ic, s.private);
    const instant = found.answer;
    const evidence = passagesOf(p.evidence);
    const card = {
      ...newCard({ questionId, correlationId, source, question: qText, searchedAs: text(p.searchedAs) || null }),
      instantText: instant,
      instantPassage: found.passage,
      keptLocal: !!(ic && ic.keptLocal === true),
      confidenceMarginal: p.retrievalConfidenceMarginal === true,
      evidence,
      closest: found.closest,
    };
    const path = text(p.answerPath);
    const needsRepair = p.needsRepair === true;
    if (s.private) {
      const done = privateFinish(found, evidence, path === "instant_then_refine" || needsRepair || p.reasoningHeavy === true);
      dispatch({ type: "addCard", card: { ...card, ...done.patch } });
      if (done.shown) publishFinished(card, done.shown);
      return;
    }
    const final = instant && s.answerSource !== "always_cloud" && (path === "kept_local_only" || (path === "instant_only" && !needsRepair));
    if (final) {
      dispatch({ type: "addCard", card: { ...card, text: instant, done: true, mode: "grounded" } });
      ctx.phone.publish("answer.completed", { id: card.id, text: instant }, { correlationId });
      return;
    }
    dispatch({ type: "addCard", card });
    refine(card.id, {
      needsRepair,
      candidateKeyterms: Array.isArray(p.candidateKeyterms) ? p.candidateKeyterms : [],
      retrievedTitles: Array.isArray(p.retrievedTitles) ? p.retrievedTitles : [],
    });
  }

  // A private session's card completes on this computer: with its answer,
  // with the closest passage shown apart, or saying nothing here answers it.
  // Cloud AI is offered where the account has it, for a card without an
  // answer or (wantsMore) one the back end would have refined. shown: what
  // the phone is told the card holds, none while only Cloud AI is offered.
  function privateFinish(found, evidence, wantsMore) {
    const s = life.session;
    const offer = s.acct.cloudAnswers === true && (!found.answer || wantsMore);
    const synced = evidence.filter((e) => e.origin === "synced_bundle");
    const cloudOffer = offer ? { offered: true, passages: synced, withheld: evidence.length - synced.length, needsExplanation: !found.answer } : null;
    const nothing = !found.answer && !found.closest && !cloudOffer;
    const shown = found.answer || (found.closest ? closestText(found.closest) : nothing ? NOTHING_HERE : null);
    const patch = { text: found.answer || "", closest: found.closest, instantPassage: found.passage, done: true, mode: "kept_local", cloudOffer, error: nothing ? NOTHING_HERE : null };
    return { patch, shown };
  }

  // A card answered at once, without a stream, as the phone sees it.
  function publishFinished(card, answerText) {
    ctx.phone.publish("answer.started", { id: card.id, question: card.question }, { correlationId: card.correlationId });
    ctx.phone.publish("answer.completed", { id: card.id, text: answerText }, { correlationId: card.correlationId });
  }

  async function repairQuestion(question) {
    let corrected = null;
    try {
      const answer = await Promise.race([d.account.post("/transcript-repair/resolve", { question }), sleep(REPAIR_WAIT_MS).then(() => null)]);
      corrected = isRecord(answer) && typeof answer.corrected === "string" ? answer.corrected.trim() : null;
    } catch {
      corrected = null;
    }
    if (!corrected || corrected === question) return question;
    try {
      const gate = await invoke("gate_transcript_repair", { original: question, proposed: corrected, notesTerms: [] });
      return isRecord(gate) && gate.kind === "accepted" && typeof gate.repaired === "string" && gate.repaired.trim() ? gate.repaired : question;
    } catch {
      return question;
    }
  }

  // The question goes to the repair service and the answer stream only while
  // the session runs: the last words heard as it ends stay on this computer.
  async function refine(cardId, { needsRepair = false, candidateKeyterms = [], retrievedTitles = [] } = {}) {
    const s = life.session;
    const card = cardById(cardId);
    if (!s || !card) return;
    if (!may("answer", s)) return cutShort(cardId);
    let question = card.question;
    let hints = null;
    if (needsRepair) {
      if (s.acct.repairHints) hints = { candidateKeyterms: cut(candidateKeyterms, HINT_TERMS), retrievedTitles: cut(retrievedTitles, HINT_TITLES) };
      else if (may("lookup", s)) question = await repairQuestion(question);
      if (!may("answer", s)) return cutShort(cardId);
      if (question !== card.question) patchCard(cardId, { question });
    }
    await runStream(cardId, { question, hints });
  }

  function streamBody(card, { question, hints, style, codeLanguage }) {
    const s = life.session;
    const body = {
      question: question || card.question,
      evidence: card.evidence,
      session: {
        liveSessionId: s.liveSessionId || null,
        sessionType: s.sessionType,
        answerSource: s.answerSource,
        answerStyle: style || ctx.state.answerStyle,
        instantAnswer: card.instantText,
      },
    };
    if (s.cloudAnswers && s.displayLanguage) body.session.displayLanguage = s.displayLanguage;
    if (hints) body.hints = hints;
    if (codeLanguage) body.codeLanguage = codeLanguage;
    return body;
  }

  // A card whose answer can no longer start (its session is ending or over) is cut short.
  function cutShort(cardId) {
    const c = cardById(cardId);
    if (c && !c.done) patchCard(cardId, { done: true, streaming: false, stopped: true });
  }

  async function runStream(cardId, opts) {
    const s = life.session;
    let card = cardById(cardId);
    if (!may("answer", s)) return cutShort(cardId);
    if (!card || s.streams.has(cardId)) return;
    const tried = { auth: false, provider: false, consent: false };
    // A finished answer being reshaped comes back whole when the new one fails.
    const before = card.done && !card.error && card.text ? { text: card.text, mode: card.mode, references: card.references, followUps: card.followUps } : null;
    patchCard(cardId, { text: "", done: false, error: null, reshapeError: null, streaming: true, slow: false, reaskable: false });
    ctx.phone.publish("answer.started", { id: cardId, question: card.question }, { correlationId: card.correlationId });
    for (;;) {
      card = cardById(cardId);
      const ctl = new AbortController();
      s.streams.set(cardId, ctl);
      let words = "";
      const outcome = await d.stream(streamBody(card, opts), {
        signal: ctl.signal,
        onEvent: (e) => {
          if (s.streams.get(cardId) !== ctl) return;
          if (e.type === "slow") patchCard(cardId, { slow: true });
          else if (e.type === "delta") {
            words += e.text;
            patchCard(cardId, (c) => ({ text: c.text + e.text }));
            ctx.phone.publish("answer.delta", { id: cardId, text: e.text }, { correlationId: card.correlationId });
          }
        },
      });
      // Stopped by the watchdog, a newer question or the end: that card is settled.
      if (s.streams.get(cardId) !== ctl) return;
      s.streams.delete(cardId);
      if (outcome.type === "final") {
        patchCard(cardId, { text: outcome.text || words, mode: outcome.mode, references: outcome.references, followUps: outcome.followUps, done: true, streaming: false });
        ctx.phone.publish("answer.completed", { id: cardId, text: outcome.text || words }, { correlationId: card.correlationId });
        return;
      }
      const none = !outcome.words && !words;
      if (signInRefused(outcome) && none && !tried.auth) {
        tried.auth = true;
        try {
          await ctx.accountCalls.refreshSignIn();
          if (!may("answer", s)) return cutShort(cardId);
          continue;
        } catch {
          // Falls through to the card's error.
        }
      }
      if (outcome.code === "llm.provider_unreachable" && none && !tried.provider) {
        tried.provider = true;
        await sleep(PROVIDER_RETRY_MS);
        if (!may("answer", s)) return cutShort(cardId);
        continue;
      }
      const folderPassages = card.evidence.filter((e) => e.origin === "local_folder");
      if (outcome.code === "consent.missing" && folderPassages.length && !tried.consent) {
        tried.consent = true;
        const sources = [...new Set(folderPassages.map((e) => e.sourceId).filter((x) => typeof x === "string"))];
        for (const id of sources) await folders.setCloudRead(id, null).catch(() => {});
        if (!may("answer", s)) return cutShort(cardId);
        patchCard(cardId, { evidence: card.evidence.filter((e) => e.origin !== "local_folder"), notice: TEXT.folderConsent, text: "" });
        continue;
      }
      const message = streamErrorText(outcome);
      if (before) {
        patchCard(cardId, { ...before, done: true, streaming: false, reshapeError: reshapeFailedText(opts, message) });
        ctx.phone.publish("answer.completed", { id: cardId, text: before.text }, { correlationId: card.correlationId });
        return;
      }
      patchCard(cardId, { done: true, streaming: false, error: message, reaskable: message !== null && isDeadline(outcome) });
      return;
    }
  }

  // A question asked by hand, from the phone, a screenshot or the watchdog:
  // a detected entry and a card at once.
  // recentQuestion: the question this one follows, when known; else the
  // newest one asked before it, so a follow-up is searched in its context.
  async function askQuestion(questionText, source, { questionId = null, recentQuestion = null } = {}) {
    const s = life.session;
    const q = String(questionText ?? "").trim();
    if (!may("ask", s) || !q) return null;
    const id = questionId || ctx.questionIds.idFor(q, d.now());
    const before = recentQuestion || questionBefore(id);
    if (!ctx.state.detectedQuestions.some((x) => x.id === id)) ctx.questions.addDetected(id, source, q);
    if (ctx.state.liveAnswers.some((c) => c.questionId === id && !c.error && !c.stopped)) return null;
    const card = newCard({ questionId: id, source, question: q });
    dispatch({ type: "addCard", card });
    if (s.private) {
      let best = null;
      try {
        best = await search.best(q, before);
      } catch {
        best = null;
      }
      // Ending or ended meanwhile: the end settles its card, and its relay is gone.
      if (!may("ask", s)) return card.id;
      const found = readFound(best, best, true);
      const evidence = isRecord(best) ? passagesOf(best.evidence) : [];
      const done = privateFinish(found, evidence, false);
      patchCard(card.id, { ...done.patch, keptLocal: !!found.answer });
      if (done.shown) publishFinished(card, done.shown);
      return card.id;
    }
    if (s.english) {
      let hits = [];
      try {
        hits = await search.passages(q);
      } catch {
        hits = [];
      }
      if (!may("ask", s)) return card.id;
      const evidence = (Array.isArray(hits) ? hits : []).filter((h) => isRecord(h) && typeof h.text === "string").map((h) => ({
        chunkId: h.chunk_id, text: h.text, contextHeader: h.context_header, origin: h.origin, sourceId: h.source_id, relativePath: h.relative_path, page: h.page ?? null, readWithCloud: h.read_with_cloud === true,
      }));
      patchCard(card.id, { evidence });
    }
    if (!may("ask", s)) return card.id;
    await runStream(card.id, { question: q });
    return card.id;
  }

  // The newest question asked before `id` in this session, if any; one
  // corrected on the phone is not: its correction stands for it.
  function questionBefore(id) {
    const list = ctx.state.detectedQuestions;
    const corrected = new Set(ctx.state.liveAnswers.filter((c) => c.correctedTo).map((c) => c.questionId));
    const at = list.findIndex((x) => x.id === id);
    const earlier = (at < 0 ? list : list.slice(0, at)).filter((x) => !corrected.has(x.id) && typeof x.text === "string" && x.text.trim());
    return earlier.length ? earlier[earlier.length - 1].text.trim() : null;
  }

  // Asking a transcript line by hand (or the "answer" shortcut's line).
  async function askLine(lineId) {
    const s = life.session;
    const line = ctx.state.transcriptLines.find((l) => l.id === lineId);
    if (!may("ask", s) || !line || s.askedLines.has(lineId)) return;
    s.askedLines.add(lineId);
    ctx.patch({ askedLines: [...s.askedLines] });
    if (s.english) {
      for (;;) {
        const l = ctx.state.transcriptLines.find((x) => x.id === lineId) || line;
        const norm = normaliseQuestion(l.text);
        if (ctx.state.liveAnswers.some((c) => normaliseQuestion(c.question) === norm)) return;
        if (l.final && d.now() - l.endedAt >= HAND_WAIT_MS) break;
        if (l.final && s.verdicts.get(norm) === "other") break;
        await sleep(HAND_STEP_MS);
        if (!may("ask", s)) return;
      }
    }
    const l = ctx.state.transcriptLines.find((x) => x.id === lineId) || line;
    await askQuestion(l.text, l.source);
  }

  function onShortcut(action) {
    if (!ctx.state.active) return;
    if (action === "screenshot") ctx.screenshots.screenshot();
    else if (action === "click_through") compactWindow.setClickThrough(null).catch(() => {});
    else if (action === "answer") {
      const latest = [...ctx.state.transcriptLines].reverse().find((l) => l.source === "loopback" && l.final);
      if (latest) askLine(latest.id);
    }
  }

  async function typed(questionText) {
    if (!may("ask", life.session)) return;
    ctx.running.markActivity();
    await askQuestion(questionText, "typed");
  }

  // False when the card takes no follow-up (none, not finished, or asked).
  function followUp(cardId, question) {
    const card = cardById(cardId);
    if (!may("ask", life.session) || !card || !card.done || card.followUpAsked) return false;
    patchCard(cardId, { followUpAsked: true });
    return askQuestion(question, "typed", { recentQuestion: card.question });
  }

  // "again", a style, or a code language: the finished card is answered anew.
  function reshape(cardId, { style = null, codeLanguage = null } = {}) {
    const card = cardById(cardId);
    if (!may("ask", life.session) || !card || !card.done || card.streaming || !card.reshapeable) return false;
    runStream(cardId, { question: card.question, style, codeLanguage });
    return true;
  }

  function askCloud(cardId) {
    const card = cardById(cardId);
    if (!may("ask", life.session) || !card || !card.cloudOffer) return;
    patchCard(cardId, { evidence: card.cloudOffer.passages, cloudOffer: { ...card.cloudOffer, offered: false }, cloudReason: "asked" });
    return runStream(cardId, { question: card.question, cloud: true });
  }

  function feedback(cardId, value) {
    const card = cardById(cardId);
    if (!card || !card.done) return;
    patchCard(cardId, { feedback: value });
    const session = life.session;
    if (session && !session.private && session.liveSessionId)
      ctx.track(d.account.post("/answers/feedback", { liveSessionId: session.liveSessionId, cardId, feedback: value }).catch(() => {}));
  }

  // The compact window shows the running session's newest answers.
  function compactMirror() {
    const session = life.session;
    if (!d.desktop || !ctx.state.active || !session) return;
    const update = compactState(ctx.state.liveAnswers, {
      active: true,
      clickThroughKey: session.shortcuts ? session.shortcuts.click_through : null,
      privateSession: session.private,
    });
    compactWindow.update(update).catch(() => {});
  }

  return { stopCard, newCard, followModels, unfollowModels, onAnswerContext, askQuestion, askLine, onShortcut, typed, followUp, reshape, askCloud, feedback, compactMirror };
}
