// The layout of /open-source-licenses.txt, shared by the build that writes it
// and the page that lists its packages.
export const LICENCE_TITLE = "Open-source software in Brisvander and its licences";
export const RULE = "=".repeat(72);

// sections: [{ names: [..], text }] -> the file's text.
export function formatLicenceFile(sections) {
  let out = LICENCE_TITLE + "\n";
  for (const s of sections) {
    out += `${RULE}\n${s.names.join(", ")}\n${RULE}\n\n${s.text.replace(/\s+$/, "")}\n\n`;
  }
  return out;
}

export function parseLicenceFile(text) {
  const lines = text.split("\n");
  const sections = [];
  let i = 1;
  while (i < lines.length) {
    if (lines[i] === RULE && lines[i + 2] === RULE) {
      const names = lines[i + 1].split(", ").filter(Boolean);
      i += 4;
      const body = [];
      while (i < lines.length && !(lines[i] === RULE && lines[i + 2] === RULE)) body.push(lines[i++]);
      sections.push({ names, text: body.join("\n").replace(/\s+$/, "") });
    } else {
      i++;
    }
  }
  return sections;
}

// A name for the licence of one text, for grouping on the page.
const PATTERNS = [
  ["Apache-2.0", /Apache License,?\s+Version 2\.0|Apache-2\.0/i],
  ["MIT", /Permission is hereby granted, free of charge|\bMIT License\b|^License: (Expat|MIT)\b/im],
  ["ISC", /\bISC License\b|Permission to use, copy, modify, and\/or distribute this software/i],
  ["BSD-3-Clause", /Neither the name of|BSD-3-clause/i],
  ["BSD-2-Clause", /Redistributions in binary form must reproduce|BSD-2-clause/i],
  ["LGPL", /GNU (Lesser|Library) General Public License|^License: LGPL/im],
  ["GPL", /GNU General Public License|^License: GPL/im],
  ["MPL-2.0", /Mozilla Public License/i],
  ["Zlib", /^License: Zlib|This software is provided 'as-is'/im],
];

export function licenceOf(text) {
  // Machine-readable Debian copyright files name the licence of their first
  // stanza for the whole package.
  const dep5 = /^License:\s*(\S[^\n]*)/m.exec(text);
  if (/^Format:\s*https?:\/\/www\.debian\.org\/doc\/packaging-manuals\/copyright-format/m.test(text) && dep5) return dep5[1].trim();
  for (const [name, re] of PATTERNS) if (re.test(text)) return name;
  return "Other";
}

// The family a licence name belongs to, so the page has one heading per
// family rather than one per version or spelling (and a Debian copyright
// file's "LPGL" is read as the LGPL it means).
const FAMILIES = [
  [/^AGPL/i, "AGPL"],
  [/^(LGPL|LPGL)/i, "LGPL"],
  [/^GPL/i, "GPL"],
  [/^MPL/i, "MPL-2.0"],
  [/^Apache/i, "Apache-2.0"],
  [/^BSD-?3/i, "BSD-3-Clause"],
  [/^BSD-?2/i, "BSD-2-Clause"],
  [/^BSD/i, "BSD"],
  [/^(MIT|Expat)/i, "MIT"],
  [/^ISC/i, "ISC"],
  [/^Zlib/i, "Zlib"],
];

export function licenceFamily(name) {
  const first = String(name).trim().split(/\s+(?:or|and)\s+|\s*[|,]\s*/i)[0];
  const hit = FAMILIES.find(([re]) => re.test(first));
  return hit ? hit[1] : first || "Other";
}

export function groupByLicence(sections) {
  const groups = new Map();
  for (const s of sections) {
    const l = licenceFamily(licenceOf(s.text));
    if (!groups.has(l)) groups.set(l, []);
    groups.get(l).push(...s.names);
  }
  return [...groups.entries()]
    .map(([licence, names]) => ({ licence, names: [...new Set(names)].sort() }))
    .sort((a, b) => b.names.length - a.names.length || a.licence.localeCompare(b.licence));
}
