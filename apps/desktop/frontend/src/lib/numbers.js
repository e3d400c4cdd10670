// Counts as the pages show them, with the separators of the user's locale
// ("20,000 files"). `locale` is for tests; the pages use the browser's.
export function countText(n, { locale } = {}) {
  return Number.isFinite(n) ? n.toLocaleString(locale, { maximumFractionDigits: 0 }) : "";
}

// A count with its noun, the count as countText writes it ("6,004 files").
export function plural(n, one, many) {
  return `${countText(n)} ${n === 1 ? one : many}`;
}
