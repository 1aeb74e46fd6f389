// The second half of Connect: the values to type into the phone, per platform, and the QR code.
import { useState } from 'react';
import { laneRows, twoDigits } from '../../logic/lanes';
import { onboardingLink, prefixOf } from '../../logic/onboarding';
import { useAccount, useActions, useHelper, usePlatformTexts } from '../../state';
import { Caption, Chip, Pill } from '../../ui';
import { useAction } from '../../useAction';
import { Ipv6Note } from '../Ipv6Note';
import { Navigation } from './Navigation';
import { QrCode } from './QrCode';

export function PointPhone({ phone, back, next }: { phone: string; back(): void; next(): void }) {
  const { helper, net } = useHelper();
  const { account } = useAccount();
  const a = useActions();
  const texts = usePlatformTexts();
  // The next phone's proposal takes about a second to come; the button says so meanwhile, and a
  // failed refresh still moves on.
  const leaving = useAction(() => a.refreshNet().catch(() => undefined), { done: next });
  const [tab, setTab] = useState<'iphone' | 'android'>('iphone');
  const rows = laneRows(account, helper, Date.now());
  const row = rows.find((r) => r.ip === phone);
  const waiting = row?.status === 'waiting_proxy';
  const prefix = String(prefixOf(net));
  const steps: [string, { label: string; value: string }[]][] =
    tab === 'iphone'
      ? [
          ['Settings → Wi-Fi → tap ⓘ next to your network.', []],
          [
            'Configure IP → Manual, then fill in:',
            [
              { label: 'IP Address', value: phone },
              { label: 'Subnet Mask', value: net.mask },
              { label: 'Router', value: net.gateway },
            ],
          ],
          ['Save, go back, then Configure DNS → Manual. Remove the servers listed, Add Server:', [{ label: 'Server', value: net.dns }]],
          ['Scan the code to open Zezaz on the phone and check it.', []],
        ]
      : [
          ['Settings → Network & internet → Internet (Samsung: Connections → Wi-Fi) → ⚙ next to your network.', []],
          [
            'Tap Edit, open Advanced options, set IP settings to Static, then fill in:',
            [
              { label: 'IP address', value: phone },
              { label: 'Gateway', value: net.gateway },
              { label: 'Prefix length', value: prefix },
              { label: 'DNS 1', value: net.dns },
            ],
          ],
          ['Save. The phone reconnects to the same Wi-Fi.', []],
          ['Scan the code to open Zezaz on the phone and check it.', []],
        ];
  return (
    <div className="step">
      <h2 className="step-title">{texts.pointTitle}</h2>
      <p className="muted">Same Wi-Fi as before. You only change where the phone sends its traffic.</p>
      <div className="lane-banner" data-testid="wizard-lane-banner">
        <span className="mono">{`LANE ${row ? twoDigits(row.lane) : '01'} · ${phone}`}</span>
        <Pill tone={waiting ? 'warn' : 'ok'} testid="wizard-proxy-pill">
          {waiting ? 'PROXY BEING ASSIGNED' : `PROXY READY${row?.country ? ` · ${row.country}` : ''}`}
        </Pill>
      </div>
      <div className="connect">
        <div className="connect-steps">
          <div className="tabs" role="tablist">
            {(['iphone', 'android'] as const).map((t) => (
              <button
                key={t}
                type="button"
                role="tab"
                aria-selected={tab === t}
                className={`tab${tab === t ? ' current' : ''}`}
                data-testid={`wizard-tab-${t}`}
                onClick={() => setTab(t)}
              >
                {t === 'iphone' ? 'IPHONE' : 'ANDROID'}
              </button>
            ))}
          </div>
          <ol className="instructions">
            {steps.map(([text, chips], i) => (
              <li key={`${tab}-${i}`}>
                <span className="caption instr-num">{twoDigits(i + 1)}</span>
                <div>
                  <div className="small">{text}</div>
                  {chips.length > 0 && (
                    <div className="chips">
                      {chips.map((c) => (
                        <Chip key={c.label} label={c.label} value={c.value} testid={`wizard-chip-${c.label.toLowerCase().replace(/\s+/g, '-')}`} />
                      ))}
                    </div>
                  )}
                </div>
              </li>
            ))}
          </ol>
        </div>
        <div className="qr-col">
          <QrCode text={onboardingLink(net)} />
          <Caption>SCAN · OPENS BUDDY</Caption>
        </div>
      </div>
      <Ipv6Note testid="wizard-ipv6-bypass" />
      <Navigation
        back={back}
        next={() => {
          if (!leaving.busy) leaving.run();
        }}
        disabled={leaving.busy}
        label={leaving.busy ? 'One moment…' : 'Phone is set →'}
      />
    </div>
  );
}
