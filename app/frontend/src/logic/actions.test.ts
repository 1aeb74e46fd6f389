import { describe, expect, it } from 'vitest';
import { bind } from '../bridge';
import type { UpdateState } from '../types';
import { makeActions, type Actions } from './actions';

// A fake native side that records calls and answers from a table; a store that records writes.
function harness(answers: Record<string, unknown> = {}) {
  const calls: string[] = [];
  const stored: string[] = [];
  let update: UpdateState = { state: 'idle', version: '', error: '' };
  const call = bind((op, args) => {
    calls.push(args.length ? `${op}(${args.map((a) => JSON.stringify(a)).join(',')})` : op);
    const answer = Object.prototype.hasOwnProperty.call(answers, op) ? answers[op] : { from: op };
    return answer instanceof Error ? Promise.reject(answer) : Promise.resolve(answer);
  });
  const record = (item: string) => (value: unknown) => stored.push(`${item}=${JSON.stringify(value)}`);
  const actions = makeActions(call, {
    helper: record('helper'),
    install: record('install'),
    net: record('net'),
    account: record('account'),
    signin: record('signin'),
    update: (change) => {
      update = change(update);
      stored.push(`update=${JSON.stringify(update)}`);
    },
  });
  return { actions, calls, stored, setUpdate: (u: UpdateState) => (update = u) };
}

const kRefresh = ['Status', 'HelperInstall', 'Account', 'SignInProgress', 'UpdateState'];
const kRefreshStored = [
  'helper={"from":"Status"}', 'install={"from":"HelperInstall"}', 'account={"from":"Account"}',
  'signin={"from":"SignInProgress"}', 'update={"from":"UpdateState"}',
];

describe('actions', () => {
  it.each<[string, (a: Actions) => Promise<unknown>, string[], string[]]>([
    ['stop', (a) => a.stop(), ['StopRouting'], ['helper={"from":"StopRouting"}']],
    ['start, then the account without waiting', (a) => a.start(), ['StartRouting', 'RefreshAccount'],
      ['helper={"from":"StartRouting"}', 'account={"from":"RefreshAccount"}']],
    ['install, then a full refresh', (a) => a.doInstall(), ['InstallHelper', ...kRefresh], kRefreshStored],
    ['add a phone, then a full refresh', (a) => a.addPhone('10.0.0.9', '', ''), ['AddPhone("10.0.0.9","","")', ...kRefresh], kRefreshStored],
    ['remove a phone, then a full refresh', (a) => a.removePhone(4), ['RemovePhone(4)', ...kRefresh], kRefreshStored],
    ['sign out stores the account, then refreshes', (a) => a.signOut(), ['SignOut', ...kRefresh],
      ['account={"from":"SignOut"}', ...kRefreshStored]],
    ['choose a team', (a) => a.chooseTeam('t2'), ['ChooseTeam("t2")'], ['account={"from":"ChooseTeam"}']],
    ['cancel sign-in resets the record', (a) => a.cancelSignIn(), ['CancelSignIn'], ['signin={"state":"idle","code":"","url":"","error":""}']],
    ['network values', (a) => a.refreshNet(), ['Onboarding'], ['net={"from":"Onboarding"}']],
    ['check for updates', (a) => a.checkUpdate(), ['CheckForUpdates'], ['update={"state":"checking","version":"","error":""}']],
  ])('%s', async (_name, run, calls, stored) => {
    const h = harness();
    await run(h.actions);
    await new Promise((r) => setTimeout(r, 0));
    expect(h.calls).toEqual(calls);
    expect(h.stored).toEqual(stored);
  });

  it('keeps a ready update ready when asked to check', async () => {
    const h = harness();
    h.setUpdate({ state: 'ready', version: '0.2.8', error: '' });
    await h.actions.checkUpdate();
    expect(h.stored).toEqual(['update={"state":"ready","version":"0.2.8","error":""}']);
  });

  it('leaves an item as it was when its call fails, and ignores a failing network refresh', async () => {
    const h = harness({ HelperInstall: new Error('gone'), Onboarding: new Error('no lan') });
    await h.actions.refresh();
    await h.actions.refreshNet();
    expect(h.stored).toEqual(['helper={"from":"Status"}', 'account={"from":"Account"}', 'signin={"from":"SignInProgress"}', 'update={"from":"UpdateState"}']);
  });
});
