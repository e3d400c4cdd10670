// The open-source software inside the program, grouped by licence, read from
// the licence file that the build writes from what it ships.
import { useEffect, useState } from "react";
import { groupByLicence, parseLicenceFile } from "./licences.js";
import { ErrorMessage } from "../components/ErrorMessage.jsx";

export const LICENCE_FILE = "/open-source-licenses.txt";

async function fetchLicences() {
  const res = await fetch(LICENCE_FILE);
  if (!res.ok) throw new Error(`status ${res.status}`);
  return res.text();
}

// The full texts open on this page, under the list, with a button that
// closes them again: the file on its own would fill the window with plain
// text and no way back.
export function OpenSourceLibraries({ load = fetchLicences }) {
  const [state, setState] = useState({ text: null, groups: null, failed: false });
  const [tries, setTries] = useState(0);
  const [open, setOpen] = useState(false);
  useEffect(() => {
    let live = true;
    load()
      .then((text) => live && setState({ text, groups: groupByLicence(parseLicenceFile(text)), failed: false }))
      .catch(() => live && setState({ text: null, groups: null, failed: true }));
    return () => {
      live = false;
    };
  }, [load, tries]);
  return (
    <section className="open-source-libraries" aria-label="Open-source software">
      {state.failed ? (
        <ErrorMessage>
          Couldn't load the list of open-source software.{" "}
          <button type="button" onClick={() => setTries((n) => n + 1)}>
            Try again
          </button>
        </ErrorMessage>
      ) : null}
      {!state.failed && !state.groups ? <p>Loading the list of open-source software...</p> : null}
      {state.groups
        ? state.groups.map((g) => (
            <div key={g.licence}>
              <h3>{g.licence} <small>({g.names.length})</small></h3>
              <p>{g.names.join(", ")}</p>
            </div>
          ))
        : null}
      {state.text !== null ? (
        <p>
          <button type="button" aria-expanded={open} onClick={() => setOpen((o) => !o)}>
            {open ? "Hide the full licence texts" : "Read the full licence texts"}
          </button>
        </p>
      ) : null}
      {open && state.text !== null ? (
        <pre className="licence-texts" tabIndex={0} aria-label="The full licence texts">
          {state.text}
        </pre>
      ) : null}
    </section>
  );
}

export function OpenSourcePage({ page }) {
  return (
    <article className="site-article">
      <h1>{page.title}</h1>
      <p className="site-lead">{page.description}</p>
      <p>
        Brisvander is built on open-source software: the libraries of Debian that the program links and the npm
        packages inside its front end. The list below is drawn from the licence file that each build writes from
        what it ships.
      </p>
      <div data-island="open-source">
        <OpenSourceLibraries />
      </div>
    </article>
  );
}
