import { describe, expect, it } from 'vitest';
import type { Device } from '../types';
import { defaultName, nameKey, nameSource, parseNames, saveName, shownName } from './names';

const dev = (over: Partial<Device> = {}): Device => ({ ip: '10.0.0.5', mac: '', privateMac: false, hostname: '', platform: '', ...over });
const row = { lane: 4, ip: '10.0.0.5', label: '' };

describe('stored names', () => {
  it.each([
    [null, {}],
    ['', {}],
    ['not json', {}],
    ['[1,2]', {}],
    ['"text"', {}],
    ['{"aa:bb":"Work phone","10.0.0.5":7}', { 'aa:bb': 'Work phone' }],
  ])('parseNames(%s)', (raw, want) => expect(parseNames(raw)).toEqual(want));
});

describe('shown name', () => {
  it.each([
    ['label first', { ...row, label: 'Sales 1' }, dev({ hostname: 'janes-iphone', platform: 'ios' }), {}, 'Sales 1'],
    ['then the host name', row, dev({ hostname: 'janes-iphone', platform: 'ios' }), {}, 'janes-iphone'],
    ['then the platform word', row, dev({ platform: 'android' }), {}, 'Android 04'],
    ['neutral without details', row, undefined, {}, 'Phone 04'],
    ['a local name under the hardware address', row, dev({ mac: 'aa:bb' }), { 'aa:bb': 'Mine' }, 'Mine'],
    ['hardware-address name hidden while unresolved', row, dev(), { 'aa:bb': 'Mine' }, 'Phone 04'],
    ['an address name still shown once the hardware address is known', row, dev({ mac: 'aa:bb' }), { '10.0.0.5': 'Old' }, 'Old'],
  ])('%s', (_name, r, device, names, want) => expect(shownName(names, r, device)).toBe(want));

  it.each([
    ['no host name', dev({ platform: 'ios' }), {}, 'iPhone · name not shared on the network'],
    ['host name shown', dev({ hostname: 'pixel-7', platform: 'android' }), {}, 'Android · name from your router'],
    ['renamed', dev({ hostname: 'pixel-7', mac: 'aa' }), { aa: 'Ads 2' }, 'Phone · seen as pixel-7'],
  ])('source line: %s', (_name, device, names, want) => expect(nameSource(names, row, device)).toBe(want));
});

describe('saving a name', () => {
  const def = defaultName(row, dev());
  it.each([
    ['stores the trimmed text', 'aa', '  Ads 2 ', { x: 'y', aa: 'Ads 2' }],
    ['an empty text forgets', 'x', '   ', {}],
    ['the default name forgets', 'x', def, {}],
  ])('%s', (_name, key, text, want) => expect(saveName({ x: 'y' }, key, text, def)).toEqual(want));

  it('keys by hardware address when known, else by address', () => {
    expect(nameKey('10.0.0.5', dev({ mac: 'aa:bb' }))).toBe('aa:bb');
    expect(nameKey('10.0.0.5', dev())).toBe('10.0.0.5');
    expect(nameKey('10.0.0.5')).toBe('10.0.0.5');
  });
});
