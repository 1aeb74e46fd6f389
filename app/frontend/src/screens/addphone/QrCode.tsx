// The companion link as a QR code.
import { useEffect, useState } from 'react';
import QRCode from 'qrcode';

export function QrCode({ text }: { text: string }) {
  const [svg, setSvg] = useState('');
  useEffect(() => {
    let live = true;
    QRCode.toString(text, { type: 'svg', errorCorrectionLevel: 'M', margin: 0, color: { dark: '#ededf8ff', light: '#00000000' } })
      .then((out) => {
        if (live) setSvg(out);
      })
      .catch(() => undefined);
    return () => {
      live = false;
    };
  }, [text]);
  return <div className="qr" data-testid="wizard-qr" data-link={text} dangerouslySetInnerHTML={{ __html: svg }} />;
}
