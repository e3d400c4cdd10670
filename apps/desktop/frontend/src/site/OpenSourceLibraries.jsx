// The open-source software inside the program, grouped by licence, read from
// the licence file that the build writes from what it ships.
import { useEffect, useState } from "react";
import { groupByLicence, parseLicenceFile } from "./licences.js";

export const LICENCE_FILE = "/open-source-licenses.txt";

async function fetchLicences() {
  const res = await fetch(LICENCE_FILE);
  if (!res.ok) throw new Error(`status ${res.status}`);
  return res.text();
}

export function OpenSourceLibraries({ load = fetchLicences }) {
  const [state, setState] = useState({ groups: null, failed: false });
  useEffect(() => {
    let live = true;
    load()
      .then((text) => live && setState({ groups: groupByLicence(parseLicenceFile(text)), failed: false }))
      .catch(() => live && setState({ groups: null, failed: true }));
    return () => {
      live = false;
    };
  }, [load]);
  return (
    <section className="open-source-libraries" aria-label="Open-source software">
      {state.failed ? <p role="alert">Couldn't load the list of open-source software. The full texts are in <a href={LICENCE_FILE}>the licence file</a>.</p> : null}
      {!state.failed && !state.groups ? <p>Loading the list of open-source software...</p> : null}
      {state.groups
        ? state.groups.map((g) => (
            <div key={g.licence}>
              <h3>{g.licence} <small>({g.names.length})</small></h3>
              <p>{g.names.join(", ")}</p>
            </div>
          ))
        : null}
      <p><a href={LICENCE_FILE}>Read the full licence texts</a></p>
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
