import { describe, expect, it } from 'vitest';
import { kPlatformTexts, noAddressNote, platformOf, type PlatformTexts } from './platform';

const kLinuxChrome = 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36';
const kMacWebKit = 'Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko)';

describe('platform', () => {
  it.each([
    ['linux', kMacWebKit, 'linux'],
    ['macos', kLinuxChrome, 'macos'],
    ['', kLinuxChrome, 'linux'],
    ['', kMacWebKit, 'macos'],
    [undefined, kMacWebKit, 'macos'],
    ['windows', kLinuxChrome, 'linux'],
  ])('os %j in %s', (os, agent, want) => expect(platformOf(os, agent)).toBe(want));
});

describe('texts per platform', () => {
  const mac = kPlatformTexts.macos;
  const linux = kPlatformTexts.linux;
  it.each<[keyof PlatformTexts, PlatformTexts[keyof PlatformTexts], PlatformTexts[keyof PlatformTexts]]>([
    ['computerTitle', 'This Mac', 'This computer'],
    ['installSentence', 'macOS will ask you to approve it once, in System Settings → Login Items. No password, no Terminal.',
      'The system asks for your password once, in its own password dialog. From a terminal: Tarnwick --install-helper.'],
    ['approvalButton', 'Open System Settings', null],
    ['gatewayCaption', 'GATEWAY (this mac)', 'GATEWAY (this computer)'],
    ['pointTitle', 'Point the phone at this Mac', 'Point the phone at this computer'],
    ['headerInset', 82, 16],
  ])('%s', (key, on_mac, on_linux) => {
    expect(mac[key]).toBe(on_mac);
    expect(linux[key]).toBe(on_linux);
  });

  it('no Linux text names macOS things', () => {
    const texts = [...Object.entries(linux), ...Object.entries(linux.codeWords)];
    for (const [key, text] of texts) {
      if (typeof text !== 'string') continue;
      expect(text, key).not.toMatch(/\bMac\b|macOS|System Settings|Login Items|this mac|approve/i);
    }
  });

  it.each([
    [mac, "Couldn't find a free address for the phone on this Mac's network (192.168.1.1). If a VPN or proxy app like Surge is on, quit it, then come back to this step."],
    [linux, "Couldn't find a free address for the phone on this computer's network (192.168.1.1). If a VPN or proxy app like Surge is on, quit it, then come back to this step."],
  ])('no-address note %#', (texts, want) => expect(noAddressNote(texts, '192.168.1.1')).toBe(want));
});
