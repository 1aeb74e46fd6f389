import { describe, expect, it, vi } from 'vitest';
import { errorReport, rejectionReport, reportLimiter } from './report';

describe('error reports', () => {
  it.each([
    [errorReport('x is undefined', 'app://tarnwick/assets/index-abc.js', 12), 'x is undefined @ index-abc.js:12'],
    [errorReport('boom', '', 0), 'boom @ :0'],
    [errorReport('m'.repeat(400), 'a.js', 1), 'm'.repeat(300)],
    [rejectionReport(new Error('nope')), 'unhandled: nope'],
    [rejectionReport('r'.repeat(250)), 'unhandled: ' + 'r'.repeat(200)],
    [rejectionReport(undefined), 'unhandled: undefined'],
  ])('%s', (got, want) => expect(got).toBe(want));

  it('sends 21 reports per page load and ignores failures of sending', async () => {
    const send = vi.fn(() => Promise.reject(new Error('native gone')));
    const report = reportLimiter(send);
    for (let i = 0; i < 30; i++) report(`e${i}`);
    await Promise.resolve();
    expect(send).toHaveBeenCalledTimes(21);
    expect(send).toHaveBeenLastCalledWith('e20');
  });
});
