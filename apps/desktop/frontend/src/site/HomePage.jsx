// The public home page.
import { Tour } from "./Tour.jsx";
import { DOWNLOADS, DownloadOffer } from "./islands.jsx";


const POINTS = [
  ["It listens on your computer", "Your microphone and the sound of the call, transcribed on the device or by a cloud service you choose. No bot joins the call."],
  ["It answers from your files", "Kept folders, session files such as a CV or a job description, and your notes, searched on this computer."],
  ["It shows where answers come from", "Search your material in Knowledge and each passage names its file and lines, so you can check before you speak."],
  ["It helps you practise", "Questions from your own material, answered out loud and checked against your notes."],
  ["It keeps your data home", "Private sessions stay on this computer, sealed, and every byte that leaves is recorded."],
];

export function HomePage() {
  return (
    <article className="site-home">
      <section className="site-hero">
        <h1>Answers from your own notes while you talk</h1>
        <p className="site-lead">
          Brisvander is a Linux desktop assistant for interviews, calls and meetings. It notices the questions that are
          asked and shows short answers from your own files, on your own computer.
        </p>
        <p className="site-actions">
          <a className="button primary" href="/install">Install on Linux</a>
          <a href="/how-it-works">How it works</a>
        </p>
        <div data-island="download"><DownloadOffer /></div>
        <p className="site-downloads">
          Other systems:{" "}
          {DOWNLOADS.map(([href, name], i) => (
            <span key={href}>
              {i ? ", " : ""}
              <a href={href}>{name} (not available yet)</a>
            </span>
          ))}
        </p>
      </section>
      <section className="site-points">
        <h2>What it does</h2>
        <ul>
          {POINTS.map(([title, text]) => (
            <li key={title}>
              <h3>{title}</h3>
              <p>{text}</p>
            </li>
          ))}
        </ul>
      </section>
      <section>
        <h2>A look inside</h2>
        <Tour only={["live-answers", "practice", "private"]} />
        <p><a href="/product-tour">See the whole tour</a></p>
      </section>
      <section>
        <h2>Use it fairly</h2>
        <p>
          Tell the people you talk with that an assistant listens, and follow the rules of interviews and exams.{" "}
          <a href="/help/tell-the-others-before-you-start">Why and how</a>.
        </p>
      </section>
    </article>
  );
}
