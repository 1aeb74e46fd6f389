import { describe, expect, it, vi } from 'vitest';
import { bind, createInvoke, type BridgeWindow, type FetchLike } from './bridge';
import { operations } from './operations';

function fakeWindow(hash = '', stored: Record<string, string> = {}): BridgeWindow & { url: string; store: Record<string, string> } {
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
    const win = fakeWindow();
    win.webkit = { messageHandlers: { tarnwick: { postMessage: (m) => posted.push(m as (typeof posted)[number]) } } };
    const invoke = createInvoke(win, kNoFetch);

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
    const win = fakeWindow('#token=ab%2Fc');
    createInvoke(win, kNoFetch);
    expect(win.store['tw-token']).toBe('ab/c');
    expect(win.url).toBe('/index.html');
    // a reload has no fragment but the same tab keeps the token
    const again = fakeWindow('', win.store);
    const fetch_fn = vi.fn<FetchLike>(() => Promise.resolve({ ok: true, status: 200, text: () => Promise.resolve('{"result":"0.2.7"}') }));
    return createInvoke(again, fetch_fn)('Version', []).then((v) => {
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
    const call = createInvoke(fakeWindow('#token=t'), fetch_fn)('Devices', [['10.0.0.1']]);
    if (error) await expect(call).rejects.toThrow(error);
    else await expect(call).resolves.toEqual(result);
  });

  it('rejects when the host cannot be reached', async () => {
    const call = createInvoke(fakeWindow(), () => Promise.reject(new TypeError('Failed to fetch')))('Status', []);
    await expect(call).rejects.toThrow('Failed to fetch');
  });
});

describe('operations', () => {
  const calls: [string, unknown[]][] = [];
  const call = bind((op, args) => {
    calls.push([op, args]);
    return Promise.resolve(null);
  });
  it.each([
    [() => call('Status'), 'Status', []],
    [() => call('StartRouting'), 'StartRouting', []],
    [() => call('ChooseTeam', 'team-7'), 'ChooseTeam', ['team-7']],
    [() => call('OpenWeb', '/device?code=AB%20C'), 'OpenWeb', ['/device?code=AB%20C']],
    [() => call('AddPhone', '192.168.1.50', '', 'Work'), 'AddPhone', ['192.168.1.50', '', 'Work']],
    [() => call('RemovePhone', 12), 'RemovePhone', [12]],
    [() => call('Devices', ['10.0.0.1', '10.0.0.2']), 'Devices', [['10.0.0.1', '10.0.0.2']]],
    [() => call('SetTelemetry', false), 'SetTelemetry', [false]],
    [() => call('SendDiagnostics', ''), 'SendDiagnostics', ['']],
    [() => call('ReportUIError', 'boom @ a.js:1'), 'ReportUIError', ['boom @ a.js:1']],
  ] as const)('%#: %s', async (run, op, args) => {
    calls.length = 0;
    await run();
    expect(calls).toEqual([[op, args]]);
  });

  it('does not compile a call outside the list', () => {
    const never = () => {
      // @ts-expect-error an operation the native side does not have
      void call('Nope');
      // @ts-expect-error an argument too few
      void call('AddPhone', '192.168.1.50', '');
      // @ts-expect-error a lane number as text
      void call('RemovePhone', '12');
      // @ts-expect-error one address instead of a list
      void call('Devices', '10.0.0.1');
      // @ts-expect-error an argument where none is taken
      void call('Status', true);
    };
    expect(typeof never).toBe('function');
  });
});

// Every operation the page's own code names, wherever it names one, is in the list the native
// dispatch table is checked against.
describe('operation names in the page', () => {
  const sources = import.meta.glob(['./**/*.ts', './**/*.tsx', '!./**/*.test.ts'], { query: '?raw', import: 'default', eager: true }) as Record<string, string>;
  const named = new Map<string, string>();
  for (const [file, text] of Object.entries(sources)) {
    for (const m of text.matchAll(/\bcall\(\s*['"]([A-Za-z]+)['"]/g)) named.set(m[1], file);
    for (const m of text.matchAll(/kRefreshCalls\s*=\s*\[([^\]]*)\]/g))
      for (const op of m[1].matchAll(/['"]([A-Za-z]+)['"]/g)) named.set(op[1], file);
  }

  it('finds the calls of the screens and the shared state', () => {
    for (const op of ['Status', 'Account', 'AddPhone', 'RemovePhone', 'Devices', 'SendDiagnostics', 'ReportUIError']) expect(named.has(op)).toBe(true);
  });

  it.each([...named.entries()])('%s (in %s) is a native operation', (op) => expect(Object.keys(operations)).toContain(op));
});
