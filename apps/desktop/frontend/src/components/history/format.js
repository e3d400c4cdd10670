// Times and lengths as the History pages show them.
export function when(ms) {
  return Number.isFinite(ms) ? new Date(ms).toLocaleString() : "";
}

export function durationText(seconds) {
  if (!Number.isFinite(seconds) || seconds < 0) return "-";
  if (seconds < 60) return "< 1 min";
  const m = Math.round(seconds / 60);
  return m < 60 ? `${m} min` : `${Math.floor(m / 60)} h ${m % 60} min`;
}

export function plural(n, one, many) {
  return `${n} ${n === 1 ? one : many}`;
}
