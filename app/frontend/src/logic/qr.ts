// How the companion link's QR code is drawn: dark modules on a light quiet zone, which every
// scanner reads (many do not read a light-on-dark code), each module a whole number of pixels so
// the edges stay sharp.
import QRCode from 'qrcode';

export const kQrQuietModules = 4;
export const kQrTargetPx = 124;
export const kQrDark = '#01010dff';
export const kQrLight = '#ffffffff';

// `modules` is the symbol's width in modules; the result is the pixels of one module and of the
// whole code with its quiet zone.
export function qrLayout(modules: number): { modulePx: number; boxPx: number } {
  const modulePx = Math.max(2, Math.round(kQrTargetPx / Math.max(1, modules)));
  return { modulePx, boxPx: modulePx * (modules + 2 * kQrQuietModules) };
}

// The code of `text` as an SVG document; rejects when the text does not fit in a code.
export async function qrSvg(text: string): Promise<string> {
  const modules = QRCode.create(text, { errorCorrectionLevel: 'M' }).modules.size;
  const svg = await QRCode.toString(text, {
    type: 'svg',
    errorCorrectionLevel: 'M',
    margin: kQrQuietModules,
    width: qrLayout(modules).boxPx,
    color: { dark: kQrDark, light: kQrLight },
  });
  // the library's trailing newline would add a line of page colour under the code
  return svg.trim();
}
