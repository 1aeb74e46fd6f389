import { describe, expect, it, vi } from 'vitest';
import { Bind, CreateInvoke, type BridgeWindow, type FetchLike } from './bridge';

function FakeWindow(hash = '', stored: Record<string, string> = {}): BridgeWindow & { url: string; store: Record<string, string> } {
  const win = {
    url: '/index.html' + hash,
    store: { ...stored },
    location: { hash, pathname: '/index.html', search: '' },
    history: {
      replaceState(_d: unknown, _u: string, url?: string) {
        win.url = url ?? win.url;
        win.location.hash = '';
      },
    },
    sessionStorage: {
      getItem: (k: string) => win.store[k] ?? null,
      setItem: (k: string, v: string) => void (win.store[k] = v),
    },
  };
  return win;
}

const kNoFetch: FetchLike = () => Promise.reject(new Error('fetch must not be used'));

describe('window transport', () => {
  it('posts {id, op, args} with increasing ids and settles by id', async () => {
    const posted: { id: number; op: string; args: unknown[] }[] = [];
    const win = FakeWindow();
    win.webkit = { messageHandlers: { tarnwick: { postMessage: (m) => posted.push(m as (typeof posted)[number]) } } };
    const invoke = CreateInvoke(win, kNoFetch);

    const a = invoke('AddPhone', ['192.168.1.50', '', 'Work']);
    const b = invoke('RemovePhone', [3]);
    const c = invoke('SetTelemetry', [false]);
    expect(posted).toEqual([
      { id: 1, op: 'AddPhone', args: ['192.168.1.50', '', 'Work'] },
      { id: 2, op: 'RemovePhone', args: [3] },
      { id: 3, op: 'SetTelemetry', args: [false] },
    ]);
    win.__tarnwickResolve!(2, false, 'offline');
    win.__tarnwickResolve!(1, true, { ok: true, error: '' });
    win.__tarnwickResolve!(1, true, 'late duplicate is ignored');
    win.__tarnwickResolve!(3, true, false);
    await expect(a).resolves.toEqual({ ok: true, error: '' });
    await expect(b).rejects.toThrow('offline');
    await expect(c).resolves.toBe(false);
  });
});

describe('page-host transport', () => {
  it('takes the token from the fragment once, keeps it and clears the address bar', () => {
    const win = FakeWindow('#token=ab%2Fc');
    CreateInvoke(win, kNoFetch);
    expect(win.store['tw-token']).toBe('ab/c');
    expect(win.url).toBe('/index.html');
    // a reload has no fragment but the same tab keeps the token
    const again = FakeWindow('', win.store);
    const fetch_fn = vi.fn<FetchLike>(() => Promise.resolve({ ok: true, status: 200, text: () => Promise.resolve('{"result":"0.2.7"}') }));
    return CreateInvoke(again, fetch_fn)('Version', []).then((v) => {
      expect(v).toBe('0.2.7');
      expect(fetch_fn).toHaveBeenCalledWith('./api/call', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', Authorization: 'Bearer ab/c' },
        body: '{"op":"Version","args":[]}',
      });
    });
  });

  it.each([
    ['a result', 200, '{"result":{"id":"TW-1","error":""}}', { id: 'TW-1', error: '' }, ''],
    ['an empty result', 200, '{"result":null}', null, ''],
    ['a refusal with its text', 401, '{"error":"bad token"}', undefined, 'bad token'],
    ['an unknown operation', 404, '{"error":"unknown operation: Nope"}', undefined, 'unknown operation: Nope'],
    ['a failure without a body', 502, '', undefined, 'Devices: HTTP 502'],
    ['an unreadable answer', 200, '<html>', undefined, 'Devices: unreadable answer'],
  ])('%s', async (_name, status, text, result, error) => {
    const fetch_fn: FetchLike = () => Promise.resolve({ ok: status === 200, status, text: () => Promise.resolve(text) });
    const call = CreateInvoke(FakeWindow('#token=t'), fetch_fn)('Devices', [['10.0.0.1']]);
    if (error) await expect(call).rejects.toThrow(error);
    else await expect(call).resolves.toEqual(result);
  });

  it('rejects when the host cannot be reached', async () => {
    const call = CreateInvoke(FakeWindow(), () => Promise.reject(new TypeError('Failed to fetch')))('Status', []);
    await expect(call).rejects.toThrow('Failed to fetch');
  });
});

describe('operations', () => {
  const calls: [string, unknown[]][] = [];
  const ops = Bind((op, args) => {
    calls.push([op, args]);
    return Promise.resolve(null);
  });
  it.each([
    [() => ops.Status(), 'Status', []],
    [() => ops.StartRouting(), 'StartRouting', []],
    [() => ops.ChooseTeam('team-7'), 'ChooseTeam', ['team-7']],
    [() => ops.OpenWeb('/device?code=AB%20C'), 'OpenWeb', ['/device?code=AB%20C']],
    [() => ops.AddPhone('192.168.1.50', '', 'Work'), 'AddPhone', ['192.168.1.50', '', 'Work']],
    [() => ops.RemovePhone(12), 'RemovePhone', [12]],
    [() => ops.Devices(['10.0.0.1', '10.0.0.2']), 'Devices', [['10.0.0.1', '10.0.0.2']]],
    [() => ops.SetTelemetry(false), 'SetTelemetry', [false]],
    [() => ops.SendDiagnostics(''), 'SendDiagnostics', ['']],
    [() => ops.ReportUIError('boom @ a.js:1'), 'ReportUIError', ['boom @ a.js:1']],
  ] as const)('%#: %s', async (run, op, args) => {
    calls.length = 0;
    await run();
    expect(calls).toEqual([[op, args]]);
  });
});
