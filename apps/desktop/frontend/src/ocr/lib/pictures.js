// Page pictures as the reader holds them: fetched on first use, released
// when their page is done, and known by their leading bytes.

const SIGNATURES = [
  ["png", [137, 80, 78, 71]],
  ["jpeg", [255, 216, 255]],
  ["pgm", [80, 53]],
  ["ppm", [80, 54]],
];

// The whole signature a format's bytes must begin with before the engine sees them.
const FULL_SIGNATURES = {
  png: [137, 80, 78, 71, 13, 10, 26, 10],
  jpeg: [255, 216, 255],
  pgm: [80, 53],
  ppm: [80, 54],
};

const startsWith = (bytes, sig) => bytes.length >= sig.length && sig.every((b, i) => bytes[i] === b);

// "png", "jpeg", "pgm", "ppm", or null for bytes of no known kind.
export function pictureFormat(bytes) {
  for (const [format, sig] of SIGNATURES) if (startsWith(bytes, sig)) return format;
  return null;
}

export function hasFullSignature(bytes, format) {
  const sig = FULL_SIGNATURES[format];
  return Boolean(sig && bytes instanceof Uint8Array && startsWith(bytes, sig));
}

export class LazyPageImage {
  // fetch resolves to {bytes, format} or null; without one the picture
  // keeps the outcome it was made with.
  constructor(fetch, outcome = null) {
    this.fetch = fetch;
    this.outcome = outcome;
    this.loaded = !fetch;
  }

  static of(bytes, format) {
    return new LazyPageImage(null, { bytes, format });
  }

  async load() {
    if (!this.loaded) {
      this.outcome = await this.fetch();
      this.loaded = true;
    }
    return this.outcome;
  }

  release() {
    if (this.fetch) {
      this.outcome = null;
      this.loaded = false;
    }
  }
}
