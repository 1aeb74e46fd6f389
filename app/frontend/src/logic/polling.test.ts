import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { refreshAll, startDevicePolling, startPolling } from './polling';

const kTimers = {
  setInterval: (fn: () => void, ms: number) => setInterval(fn, ms),
  clearInterval: (h: unknown) => clearInterval(h as ReturnType<typeof setInterval>),
};

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('page polling', () => {
  it.each([
    // elapsed ms, refreshes, account refreshes
    [0, 1, 0],
    [2499, 1, 0],
    [2500, 2, 0],
    [57_500, 24, 0],
    [60_000, 25, 1],
    [120_000, 49, 2],
  ])('after %d ms: %d refreshes, %d account refreshes', (elapsed, refreshes, accounts) => {
    const actions = { once: vi.fn(), refresh: vi.fn(() => Promise.resolve()), refreshAccount: vi.fn(() => Promise.resolve()) };
    const stop = startPolling(actions, kTimers);
    vi.advanceTimersByTime(elapsed);
    expect(actions.once).toHaveBeenCalledTimes(1);
    expect(actions.refresh).toHaveBeenCalledTimes(refreshes);
    expect(actions.refreshAccount).toHaveBeenCalledTimes(accounts);
    stop();
  });

  it('does not wait for a slow refresh, and stops when asked', () => {
    const actions = { once: vi.fn(), refresh: vi.fn(() => new Promise<void>(() => undefined)), refreshAccount: vi.fn(() => Promise.reject(new Error('x'))) };
    const stop = startPolling(actions, kTimers);
    vi.advanceTimersByTime(10_000);
    expect(actions.refresh).toHaveBeenCalledTimes(5);
    stop();
    vi.advanceTimersByTime(120_000);
    expect(actions.refresh).toHaveBeenCalledTimes(5);
    expect(actions.refreshAccount).not.toHaveBeenCalled();
  });
});

describe('device polling', () => {
  it('asks at once and every 10 s; drops answers that arrive after stop', async () => {
    const answers: string[][] = [];
    let release: (v: string[]) => void = () => undefined;
    const query = vi.fn((ips: string[]) => new Promise<string[]>((resolve) => (release = () => resolve(ips))));
    const stop = startDevicePolling(['10.0.0.1', '10.0.0.2'], query, (a) => answers.push(a), kTimers);
    expect(query).toHaveBeenCalledTimes(1);
    release([]);
    await vi.advanceTimersByTimeAsync(9_999);
    expect(answers).toEqual([['10.0.0.1', '10.0.0.2']]);
    await vi.advanceTimersByTimeAsync(1);
    expect(query).toHaveBeenCalledTimes(2);
    stop();
    release([]);
    await vi.advanceTimersByTimeAsync(30_000);
    expect(query).toHaveBeenCalledTimes(2);
    expect(answers).toHaveLength(1);
  });

  it('does not ask about an empty list', () => {
    const query = vi.fn(() => Promise.resolve([]));
    startDevicePolling([], query, () => undefined, kTimers)();
    vi.advanceTimersByTime(30_000);
    expect(query).not.toHaveBeenCalled();
  });
});

describe('refresh', () => {
  it('makes the five calls in order and keeps going past a failing one', async () => {
    const calls: string[] = [];
    const stored: string[] = [];
    await refreshAll(
      (op) => {
        calls.push(op);
        return op === 'Account' ? Promise.reject(new Error('down')) : Promise.resolve(op.toLowerCase());
      },
      (op, value) => stored.push(`${op}=${value}`),
    );
    expect(calls).toEqual(['Status', 'HelperInstall', 'Account', 'SignInProgress', 'UpdateState']);
    expect(stored).toEqual(['Status=status', 'HelperInstall=helperinstall', 'SignInProgress=signinprogress', 'UpdateState=updatestate']);
  });
});
