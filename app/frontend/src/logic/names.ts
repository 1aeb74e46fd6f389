// The user's own names for phones, kept in local storage under the hardware address when known and
// the LAN address otherwise.
import { parseRecord } from '../storage';
import type { Device } from '../types';
import type { LaneRow } from './lanes';
import { twoDigits } from './lanes';

export type Names = Record<string, string>;
export const kNamesKey = 'tw-phone-names';

export function parseNames(raw: string | null): Names {
  return parseRecord(raw, (v): v is string => typeof v === 'string');
}

export function nameKey(ip: string, device?: Device): string {
  return device?.mac || ip;
}

export function localName(names: Names, ip: string, device?: Device): string {
  const key = nameKey(ip, device);
  if (Object.prototype.hasOwnProperty.call(names, key)) return names[key];
  if (Object.prototype.hasOwnProperty.call(names, ip)) return names[ip];
  return '';
}

export function platformWord(platform: string | undefined): string {
  if (platform === 'ios') return 'iPhone';
  if (platform === 'android') return 'Android';
  return 'Phone';
}

export function defaultName(row: Pick<LaneRow, 'label' | 'lane'>, device?: Device): string {
  return row.label || device?.hostname || `${platformWord(device?.platform)} ${twoDigits(row.lane)}`;
}

export function shownName(names: Names, row: Pick<LaneRow, 'label' | 'lane' | 'ip'>, device?: Device): string {
  return localName(names, row.ip, device) || defaultName(row, device);
}

// The line under a card's name.
export function nameSource(names: Names, row: Pick<LaneRow, 'label' | 'lane' | 'ip'>, device?: Device): string {
  const word = platformWord(device?.platform);
  const host = device?.hostname ?? '';
  if (!host) return `${word} · name not shared on the network`;
  const local = localName(names, row.ip, device);
  if (local && local !== host) return `${word} · seen as ${host}`;
  return `${word} · name from your router`;
}

// Saving a name equal to the default, or an empty one, forgets the local name.
export function saveName(names: Names, key: string, text: string, default_name: string): Names {
  const next = { ...names };
  const name = text.trim();
  if (!name || name === default_name) delete next[key];
  else next[key] = name;
  return next;
}
