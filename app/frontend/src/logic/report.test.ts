import { describe, expect, it, vi } from 'vitest';
import { ErrorReport, RejectionReport, ReportLimiter } from './report';

describe('error reports', () => {
  it.each([
    [ErrorReport('x is undefined', 'app://tarnwick/assets/index-abc.js', 12), 'x is undefined @ index-abc.js:12'],
    [ErrorReport('boom', '', 0), 'boom @ :0'],
    [ErrorReport('m'.repeat(400), 'a.js', 1), 'm'.repeat(300)],
    [RejectionReport(new Error('nope')), 'unhandled: nope'],
    [RejectionReport('r'.repeat(250)), 'unhandled: ' + 'r'.repeat(200)],
    [RejectionReport(undefined), 'unhandled: undefined'],
  ])('%s', (got, want) => expect(got).toBe(want));

  it('sends 21 reports per page load and ignores failures of sending', async () => {
    const send = vi.fn(() => Promise.reject(new Error('native gone')));
    const report = ReportLimiter(send);
    for (let i = 0; i < 30; i++) report(`e${i}`);
    await Promise.resolve();
    expect(send).toHaveBeenCalledTimes(21);
    expect(send).toHaveBeenLastCalledWith('e20');
  });
});
