import QRCode from 'qrcode';
import { describe, expect, it } from 'vitest';
import { onboardingLink } from './onboarding';
import { kQrQuietModules, qrLayout, qrSvg } from './qr';

describe('qr layout', () => {
  // symbol widths of versions 1, 4, 6 and 10, and a link as long as a real one
  it.each([21, 33, 41, 57])('%i modules: whole pixels, at least four modules of quiet zone, about 124 px', (modules) => {
    const { modulePx, boxPx } = qrLayout(modules);
    expect(Number.isInteger(modulePx)).toBe(true);
    expect(boxPx).toBe(modulePx * (modules + 2 * kQrQuietModules));
    expect(Math.abs(modulePx * modules - 124)).toBeLessThanOrEqual(modules / 2 + 1);
  });

  it('the drawn code is dark on a light ground with the quiet zone inside its box', async () => {
    const link = onboardingLink({ gateway: '192.168.77.1', dns: '192.168.77.1', mask: '255.255.255.0', prefix: 24, phoneIp: '192.168.77.250', buddy: 'http://10.77.0.2:8080/buddy', host: '' });
    const n = QRCode.create(link, { errorCorrectionLevel: 'M' }).modules.size;
    const svg = await qrSvg(link);
    const total = n + 2 * kQrQuietModules;
    expect(svg).toContain(`viewBox="0 0 ${total} ${total}"`);
    expect(svg).toMatch(/<path fill="#ffffff" d="M0 0h\d+v\d+H0z"\/>/);
    expect(svg).toContain('stroke="#01010d"');
    expect(svg).toContain(`width="${qrLayout(n).boxPx}"`);
  });
});
