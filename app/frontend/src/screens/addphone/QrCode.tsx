// The companion link as a QR code.
import { useEffect, useState } from 'react';
import { qrSvg } from '../../logic/qr';

export function QrCode({ text }: { text: string }) {
  const [svg, setSvg] = useState('');
  useEffect(() => {
    let live = true;
    qrSvg(text)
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
