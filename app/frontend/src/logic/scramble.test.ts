import { describe, expect, it } from 'vitest';
import { scrambleFrame } from './scramble';

describe('scramble', () => {
  const zero = () => 0; // always "A"
  it.each([
    ['ROUTING', 0, 'AAAAAAA'],
    ['ROUTING', 1, 'ROUTING'],
    // position b settles once p >= 0.15 + 0.85*b/n
    ['ABCD', 0.15, 'AAAA'],
    ['WXYZ', 0.15, 'WAAA'],
    ['WXYZ', 0.3625, 'WXAA'],
    ['192.168.1.10', 0, 'AAA.AAA.A.AA'],
    ['[ 01 / 03 ]', 0, '[ AA / AA ]'],
    ['LANE 01 · US', 0, 'AAAA AA · AA'],
    ['9%-:', 0, 'A%-:'],
    ['', 0.5, ''],
  ])('%s at %d', (text, p, want) => expect(scrambleFrame(text, p, zero)).toBe(want));
});
