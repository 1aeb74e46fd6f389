// The shared state's actions: each is one native call plus what it stores afterwards.
import type { Call } from '../bridge';
import type { Account, AddPhoneResult, HelperState, InstallState, NetworkInfo, SignIn, UpdateState } from '../types';
import { refreshAll } from './polling';

export interface Store {
  helper(value: HelperState): void;
  install(value: InstallState): void;
  net(value: NetworkInfo): void;
  account(value: Account): void;
  signin(value: SignIn): void;
  update(change: (previous: UpdateState) => UpdateState): void;
}

export interface Actions {
  refresh(): Promise<void>;
  refreshAccount(): Promise<Account>;
  refreshNet(): Promise<void>;
  start(): Promise<HelperState>;
  stop(): Promise<HelperState>;
  doInstall(): Promise<string>;
  doUninstall(): Promise<string>;
  openSettings(): Promise<void>;
  beginSignIn(): Promise<SignIn>;
  cancelSignIn(): Promise<void>;
  chooseTeam(id: string): Promise<Account>;
  signOut(): Promise<Account>;
  openWeb(path: string): Promise<void>;
  addPhone(ip: string, mac: string, label: string): Promise<AddPhoneResult>;
  removePhone(lane: number): Promise<string>;
  checkUpdate(): Promise<void>;
  installUpdate(): Promise<boolean>;
}

export const kIdleSignIn: SignIn = { state: 'idle', code: '', url: '', error: '' };

export function makeActions(call: Call, store: Store): Actions {
  const ignore = () => undefined;
  const refresh = () =>
    refreshAll(
      (op) => call(op),
      (op, value) => {
        if (value == null) return;
        if (op === 'Status') store.helper(value as HelperState);
        else if (op === 'HelperInstall') store.install(value as InstallState);
        else if (op === 'Account') store.account(value as Account);
        else if (op === 'SignInProgress') store.signin(value as SignIn);
        else store.update(() => value as UpdateState);
      },
    );
  const refreshAccount = async () => {
    const account = await call('RefreshAccount');
    store.account(account);
    return account;
  };
  return {
    refresh,
    refreshAccount,
    refreshNet: async () => {
      try {
        store.net(await call('Onboarding'));
      } catch {
        // keep the values on screen
      }
    },
    start: async () => {
      const helper = await call('StartRouting');
      store.helper(helper);
      // starting may have renewed the team session: show the lanes it brought
      refreshAccount().catch(ignore);
      return helper;
    },
    stop: async () => {
      const helper = await call('StopRouting');
      store.helper(helper);
      return helper;
    },
    doInstall: async () => {
      const message = await call('InstallHelper');
      await refresh();
      return message ?? '';
    },
    doUninstall: async () => {
      const message = await call('UninstallHelper');
      await refresh();
      return message ?? '';
    },
    openSettings: () => call('OpenHelperSettings'),
    beginSignIn: async () => {
      const signin = await call('BeginSignIn');
      store.signin(signin);
      return signin;
    },
    cancelSignIn: async () => {
      await call('CancelSignIn');
      store.signin(kIdleSignIn);
    },
    chooseTeam: async (id) => {
      const account = await call('ChooseTeam', id);
      store.account(account);
      return account;
    },
    signOut: async () => {
      const account = await call('SignOut');
      store.account(account);
      await refresh();
      return account;
    },
    openWeb: (path) => call('OpenWeb', path),
    addPhone: async (ip, mac, label) => {
      const result = await call('AddPhone', ip, mac, label);
      await refresh();
      return result;
    },
    removePhone: async (lane) => {
      const error = await call('RemovePhone', lane);
      await refresh();
      return error ?? '';
    },
    checkUpdate: async () => {
      await call('CheckForUpdates');
      store.update((u) => (u.state === 'ready' ? u : { ...u, state: 'checking' }));
    },
    installUpdate: () => call('InstallUpdate'),
  };
}
