// A participant of a conversation asks about it. The conversation is kept on
// the computer of the person who used Brisvander, so the request is written
// to them and to us as an e-mail from the participant's own mail app.
import { useState } from "react";
import { LegalTicks } from "./LegalTicks.jsx";

export const PRIVACY_ADDRESS = "privacy@brisvander.app";

export const REQUESTS = [
  ["copy", "A copy of what was kept about me"],
  ["delete", "Delete what was kept about me"],
  ["question", "A question about the conversation"],
];

const TICKS = [{ id: "privacy", text: "I have read the", doc: "privacy-policy", docTitle: "privacy policy" }];

const EMAIL = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;

// The form's fields -> the list of problems, empty when it can be sent.
export function participantProblems(f) {
  const out = [];
  if (!f.name.trim()) out.push("Enter your name.");
  if (!EMAIL.test(f.email.trim())) out.push("Enter an e-mail address we can answer.");
  if (!f.when.trim()) out.push("Say when the conversation took place.");
  if (!f.privacy) out.push("Tick that you have read the privacy policy.");
  return out;
}

export function participantMail(f) {
  const kind = (REQUESTS.find(([k]) => k === f.kind) || REQUESTS[0])[1];
  const body = [
    `Request: ${kind}`,
    `Name: ${f.name.trim()}`,
    `E-mail: ${f.email.trim()}`,
    `Conversation: ${f.when.trim()}`,
    f.who.trim() ? `Who used Brisvander: ${f.who.trim()}` : null,
    "",
    f.message.trim(),
  ].filter((l) => l !== null).join("\n");
  return `mailto:${PRIVACY_ADDRESS}?subject=${encodeURIComponent(`Participant request: ${kind}`)}&body=${encodeURIComponent(body)}`;
}

export function ParticipantRequestForm({ open = (href) => { location.href = href; } }) {
  const [f, setF] = useState({ kind: "copy", name: "", email: "", when: "", who: "", message: "", privacy: false });
  const [problems, setProblems] = useState([]);
  const [sent, setSent] = useState(false);
  const set = (key) => (e) => setF({ ...f, [key]: e.target.value });
  const submit = (e) => {
    e.preventDefault();
    const p = participantProblems(f);
    setProblems(p);
    if (p.length) return;
    open(participantMail(f));
    setSent(true);
  };
  return (
    <form className="site-form" onSubmit={submit} noValidate>
      <label>
        <span>What do you ask for?</span>
        <select value={f.kind} onChange={set("kind")}>
          {REQUESTS.map(([k, text]) => (
            <option key={k} value={k}>{text}</option>
          ))}
        </select>
      </label>
      <label><span>Your name</span><input value={f.name} onChange={set("name")} autoComplete="name" /></label>
      <label><span>Your e-mail</span><input type="email" value={f.email} onChange={set("email")} autoComplete="email" /></label>
      <label><span>When was the conversation?</span><input value={f.when} onChange={set("when")} placeholder="For example: a call on 3 March" /></label>
      <label><span>Who used Brisvander, if you know</span><input value={f.who} onChange={set("who")} /></label>
      <label><span>Anything else</span><textarea rows={4} value={f.message} onChange={set("message")} /></label>
      <LegalTicks ticks={TICKS} value={{ privacy: f.privacy }} onChange={(v) => setF({ ...f, privacy: v.privacy })} />
      {problems.length ? (
        <ul role="alert">
          {problems.map((p) => <li key={p}>{p}</li>)}
        </ul>
      ) : null}
      <button type="submit">Write the request</button>
      {sent ? <p role="status">Your e-mail app opens with the request to {PRIVACY_ADDRESS}. Send it from there.</p> : null}
    </form>
  );
}

export function ParticipantRequestPage({ page }) {
  return (
    <article className="site-article">
      <h1>{page.title}</h1>
      <p className="site-lead">{page.description}</p>
      <p>
        Brisvander keeps conversations on the computer of the person who used it, not with us, unless they kept the
        session on a remote account. The quickest way is to ask that person. You can also write to us with this form.
      </p>
      <div data-island="participant">
        <ParticipantRequestForm />
      </div>
    </article>
  );
}
