// The text reveal: characters settle left to right over the effect's run.

export const kScrambleMs = 650;
const kAlphabet = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789';
const kKeep = new Set(['·', '.', ':', '/', '-', '%', '[', ']']);

// The text at progress p (0..1); rand returns numbers in [0, 1).
export function scrambleFrame(text: string, p: number, rand: () => number): string {
  const chars = Array.from(text);
  const n = chars.length;
  return chars
    .map((c, b) => {
      if (/\s/.test(c) || kKeep.has(c)) return c;
      if (p >= 0.15 + (0.85 * b) / Math.max(1, n)) return c;
      return kAlphabet[Math.floor(rand() * kAlphabet.length) % kAlphabet.length];
    })
    .join('');
}
