// A lane's exit address that changed between two checks through the same proxy (the proxy
// rotated). Its Fleet card says so until the user has seen it; what was seen is kept in local
// storage, per phone address, as the time of the change.
import { parseRecord } from '../storage';
import type { HelperLane } from '../types';

export interface ExitChange {
  from: string;
  to: string;
  at: number; // milliseconds since 1970
}

export type SeenChanges = Record<string, number>;
export const kExitSeenKey = 'tw-exit-changes-seen';

export function exitChangeOf(live: HelperLane | undefined): ExitChange | undefined {
  if (!live?.exit_prev || !live.exit_new || !live.exit_changed) return undefined;
  const at = Date.parse(live.exit_changed);
  if (!Number.isFinite(at) || at <= 0) return undefined;
  return { from: live.exit_prev, to: live.exit_new, at };
}

export function parseSeen(raw: string | null): SeenChanges {
  return parseRecord(raw, (v): v is number => typeof v === 'number');
}

// A later change of the same phone shows again.
export function unseenChange(ip: string, change: ExitChange | undefined, seen: SeenChanges): ExitChange | undefined {
  if (!change) return undefined;
  return (seen[ip] ?? 0) >= change.at ? undefined : change;
}

export function markSeen(seen: SeenChanges, ip: string, change: ExitChange): SeenChanges {
  return { ...seen, [ip]: change.at };
}

export function exitChangeText(change: ExitChange): string {
  return `Exit IP changed from ${change.from} to ${change.to}: the proxy gave this phone a new address.`;
}
