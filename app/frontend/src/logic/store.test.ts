import { describe, expect, it } from 'vitest';
import { bind } from '../bridge';
import { createShared, sameJson } from './store';

// A native side answering from a table that a test may change between refreshes.
function fakeNative(answers: Record<string, unknown>) {
  return bind((op) => Promise.resolve(answers[op] ?? null));
}

const kAccount = {
  loaded: true, signedIn: true, email: 'ann@example.com', machine: '', teams: [], team: null, lanes: [], problem: '', detail: '',
  site: '', checked: 1,
};
const kHelper = (conns: number) => ({
  connected: true, running: true, mode: 'cloud', tunName: '', phones: [], lanIp: '', version: '', outdated: false, lastSync: 0,
  problem: '', problemDetail: '', lanes: [{ phone_ip: '192.168.1.50', conns }],
});
const kSignIn = { state: 'idle', code: '', url: '', error: '' };

describe('shared state parts', () => {
  it('a refresh with a changed helper and the same account tells only the helper part', async () => {
    const answers: Record<string, unknown> = { Status: kHelper(1), Account: kAccount, SignInProgress: kSignIn };
    const shared = createShared(fakeNative(answers));
    await shared.actions.refresh();
    const account = shared.account.get();
    let helperChanges = 0;
    let accountChanges = 0;
    shared.helper.subscribe(() => helperChanges++);
    shared.account.subscribe(() => accountChanges++);

    answers.Status = kHelper(2);
    answers.Account = { ...kAccount }; // a new object with the same content, as every poll brings
    await shared.actions.refresh();
    expect(helperChanges).toBeGreaterThan(0);
    expect(accountChanges).toBe(0);
    expect(shared.account.get()).toBe(account);
    expect(shared.helper.get().helper.lanes?.[0].conns).toBe(2);

    answers.Account = { ...kAccount, lanes: [{ lane: 1, phone_ip: '192.168.1.50' }] };
    await shared.actions.refresh();
    expect(accountChanges).toBe(1);
    expect(shared.account.get().account.lanes).toHaveLength(1);
  });

  it('a sign-in that moves on changes the account part', async () => {
    const answers: Record<string, unknown> = { Account: kAccount, SignInProgress: kSignIn };
    const shared = createShared(fakeNative(answers));
    await shared.actions.refresh();
    let accountChanges = 0;
    shared.account.subscribe(() => accountChanges++);
    answers.SignInProgress = { ...kSignIn, state: 'waiting', code: 'ABCD-EFGH' };
    await shared.actions.refresh();
    expect(accountChanges).toBe(1);
    expect(shared.account.get().signin.code).toBe('ABCD-EFGH');
  });

  it.each([
    [{ a: 1, b: [1, 2] }, { a: 1, b: [1, 2] }, true],
    [{ a: 1, b: [1, 2] }, { a: 1, b: [2, 1] }, false],
    [{ a: null }, { a: null }, true],
    [{ a: null }, {}, false],
  ])('same records %j and %j: %s', (a, b, want) => expect(sameJson(a, b)).toBe(want));
});
