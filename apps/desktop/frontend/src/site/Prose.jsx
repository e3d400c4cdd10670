// The pages' text: paragraphs, lists ("- " lines), code blocks ("```") and
// inline links "[text](/path)" and `code`; a section may end with a
// screenshot of the program (`shot`, a path of screenshots.js).
import { Fragment } from "react";
import { Screenshot } from "./Screenshot.jsx";

const INLINE = /\[([^\]]+)\]\(([^)\s]+)\)|`([^`]+)`/g;

export function Inline({ text }) {
  const out = [];
  let last = 0;
  let m;
  INLINE.lastIndex = 0;
  while ((m = INLINE.exec(text))) {
    if (m.index > last) out.push(text.slice(last, m.index));
    if (m[1] !== undefined) out.push(<a key={m.index} href={m[2]}>{m[1]}</a>);
    else out.push(<code key={m.index}>{m[3]}</code>);
    last = m.index + m[0].length;
  }
  if (last < text.length) out.push(text.slice(last));
  return <>{out}</>;
}

export function Blocks({ body }) {
  const out = [];
  for (let i = 0; i < body.length; i++) {
    const line = body[i];
    if (line.startsWith("- ")) {
      const items = [];
      while (i < body.length && body[i].startsWith("- ")) items.push(body[i++].slice(2));
      i--;
      out.push(
        <ul key={i}>
          {items.map((t, k) => (
            <li key={k}><Inline text={t} /></li>
          ))}
        </ul>,
      );
    } else if (line.startsWith("```")) {
      out.push(<pre key={i}><code>{line.slice(3)}</code></pre>);
    } else {
      out.push(<p key={i}><Inline text={line} /></p>);
    }
  }
  return <>{out}</>;
}

export function Sections({ sections }) {
  return (
    <>
      {sections.map((s) => (
        <Fragment key={s.h}>
          <section id={slugOf(s.h)}>
            <h2>{s.h}</h2>
            <Blocks body={s.body} />
            {s.shot ? <Screenshot path={s.shot} /> : null}
          </section>
        </Fragment>
      ))}
    </>
  );
}

export function slugOf(text) {
  return text.toLowerCase().replace(/[^a-z0-9]+/g, "-").replace(/^-|-$/g, "");
}
