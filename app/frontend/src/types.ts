// Records the native side returns, with their JSON keys.

export interface Team {
  id: string;
  name: string;
  role: string;
}

// One phone of the team as the service describes it.
export interface AccountLane {
  lane: number;
  phone_ip: string;
  phone_mac?: string | null;
  label?: string | null;
  proxy_id?: number | null;
  country?: string | null;
  exit_ip?: string | null;
}

export interface Account {
  loaded: boolean;
  signedIn: boolean;
  email: string;
  machine: string;
  teams: Team[] | null;
  team: Team | null;
  lanes: AccountLane[] | null;
  problem: string;
  detail: string;
  site: string;
  checked: number;
}

// One lane's live state as the helper reports it.
export interface HelperLane {
  phone_ip: string;
  label?: string;
  lane?: number;
  blocked?: boolean;
  exit_ip?: string;
  exit_ok?: boolean;
  exit_err?: string;
  checked?: string;
  latency_ms?: number;
  conns?: number;
  last_seen?: string;
  // bytes since the session began, up (phone to proxy) and down, and their rate in bytes/s
  bytes_up?: number;
  bytes_down?: number;
  rate_up?: number;
  rate_down?: number;
  // the helper's engine (its queue number) that serves the phone
  engine?: number;
  over_limit?: number;
  syn_dropped?: number;
  // UDP to fake addresses: carried through the lane's proxy, its flows now, datagrams dropped
  udp?: boolean;
  udp_flows?: number;
  udp_dropped?: number;
  // the latest change of the exit address through the same proxy (the proxy rotated)
  exit_prev?: string;
  exit_new?: string;
  exit_changed?: string;
}

export interface HelperState {
  connected: boolean;
  running: boolean;
  mode: string;
  tunName: string;
  phones: string[] | null;
  lanes: HelperLane[] | null;
  lanIp: string;
  unknown?: string[] | null;
  version: string;
  outdated: boolean;
  lastSync: number;
  problem: string;
  problemDetail: string;
  // a problem of the LAN seen while routing: "ipv6_bypass" with the advertising router's address
  lanProblem?: string;
  lanProblemDetail?: string;
  error?: string;
  // what `error` is, for the words shown (errors.ts); the text stays for support
  code?: string;
}

// The helper's registration as a system service.
export type InstallStatus = 'notRegistered' | 'enabled' | 'requiresApproval' | 'notFound' | 'unsupported';

export interface InstallState {
  supported: boolean;
  status: InstallStatus;
  installed: boolean;
  // "macos" or "linux"; older native sides leave it out.
  os?: string;
  // A helper answers that the service manager does not have: started by hand, nothing to uninstall.
  byHand?: boolean;
}

export interface NetworkInfo {
  gateway: string;
  dns: string;
  mask: string;
  prefix: number;
  phoneIp: string;
  buddy: string;
  host: string;
}

// idle before and after a flow; waiting while the browser is open; then done, expired, denied or error.
export type SignInState = 'idle' | 'waiting' | 'done' | 'expired' | 'denied' | 'error';

export interface SignIn {
  state: SignInState;
  code: string;
  url: string;
  error: string;
}

export type UpdateStateName = 'idle' | 'checking' | 'downloading' | 'ready' | 'current' | 'error' | 'unsupported';

export interface UpdateState {
  state: UpdateStateName;
  version: string;
  error: string;
}

// Empty on failure; the service's own word passes through unchanged, the page does not read it.
export type AddPhoneStatus = 'ready' | 'waiting_for_proxy' | '';

export interface AddPhoneResult {
  ok: boolean;
  lane: AccountLane | null;
  created: boolean;
  status: AddPhoneStatus;
  error: string;
}

export interface Device {
  ip: string;
  mac: string;
  privateMac: boolean;
  hostname: string;
  platform: string;
}

export interface DiagResult {
  id: string;
  error: string;
}
