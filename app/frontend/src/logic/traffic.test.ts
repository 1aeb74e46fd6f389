import { describe, expect, it } from 'vitest';
import { burstDropText, formatBytes, formatRate, trafficOf } from './traffic';

describe('byte figures', () => {
  it.each([
    [0, '0 B'],
    [1, '1 B'],
    [999, '999 B'],
    [1000, '1.0 KB'],
    [1234, '1.2 KB'],
    [9949, '9.9 KB'],
    [9950, '10 KB'],
    [40_000, '40 KB'],
    [999_499, '999 KB'],
    [999_500, '1.0 MB'], // rounding carries into the next unit
    [1_200_000, '1.2 MB'],
    [3_400_000_000, '3.4 GB'],
    [5_000_000_000_000, '5.0 TB'],
    [-5, '0 B'],
    [Number.NaN, '0 B'],
  ])('%d bytes read %s', (n, want) => {
    expect(formatBytes(n)).toBe(want);
  });

  it('a rate is a figure per second', () => {
    expect(formatRate(1_200_000)).toBe('1.2 MB/s');
    expect(formatRate(0)).toBe('0 B/s');
  });
});

describe('a phone’s traffic', () => {
  const none = { bytesUp: 0, bytesDown: 0, rateUp: 0, rateDown: 0 };
  it('is hidden while nothing moved since routing started', () => {
    expect(trafficOf(none)).toBeNull();
  });
  it('shows both ways while it moves, with the total since routing started', () => {
    const t = trafficOf({ bytesUp: 400_000_000, bytesDown: 3_000_000_000, rateUp: 40_000, rateDown: 1_200_000 });
    expect(t?.rate).toBe('↓ 1.2 MB/s ↑ 40 KB/s');
    expect(t?.total).toBe('3.4 GB since routing started');
    expect(t?.title).toContain('3.0 GB down, 400 MB up since routing started');
    expect(t?.title).toContain('no totals per day');
  });
  it('a download alone still names both ways', () => {
    expect(trafficOf({ ...none, bytesDown: 5000, rateDown: 1000 })?.rate).toBe('↓ 1.0 KB/s ↑ 0 B/s');
  });
  it('is idle once nothing moves, and keeps its total', () => {
    const t = trafficOf({ ...none, bytesUp: 1500, bytesDown: 2500 });
    expect(t?.rate).toBe('idle');
    expect(t?.total).toBe('4.0 KB since routing started');
  });
});

describe('connection attempts dropped in a burst', () => {
  it.each([
    [0, ''],
    [1, '1 connection attempt dropped (too many opened at once)'],
    [320, '320 connection attempts dropped (too many opened at once)'],
  ])('%d', (n, want) => {
    expect(burstDropText(n)).toBe(want);
  });
});
