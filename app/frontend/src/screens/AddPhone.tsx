// The add-phone wizard: helper, routing, a reserved lane, the phone's settings with a QR code, the
// companion app, and the wait for the phone's first traffic.
import { useEffect, useRef, useState, type ReactNode } from 'react';
import QRCode from 'qrcode';
import { AddPhoneNote, FriendlyError } from '../logic/errors';
import { LaneRows, TwoDigits } from '../logic/lanes';
import { InstallPill, IsLinked, kSteps, OnboardingLink, PrefixOf, StepAt, VisibleSteps, WelcomeCaption, type Snapshot } from '../logic/onboarding';
import { useNav, useShared } from '../state';
import { kOnboardedKey, StoreSet } from '../storage';
import { Band, Caption, Chip, Logo, Note, Pattern, Pill, Radar, Scramble, Section, Title } from '../ui';

export function AddPhone() {
  const { s } = useShared();
  const [position, setPosition] = useState(0);
  const [snapshot, setSnapshot] = useState<Snapshot>({ installed: s.install.installed, running: s.helper.running });
  const [reserved, setReserved] = useState('');
  const [reservedAt, setReservedAt] = useState(0);
  const [note, setNote] = useState('');
  const [dir, setDir] = useState(1);
  const verifyAt = useRef(0);

  const { wizardBusy } = useNav();
  useEffect(() => {
    wizardBusy.current = position > 0;
  }, [position, wizardBusy]);
  useEffect(() => () => void (wizardBusy.current = false), [wizardBusy]);

  useEffect(() => {
    if (position === 0) setSnapshot({ installed: s.install.installed, running: s.helper.running });
  }, [position, s.install.installed, s.helper.running]);

  const steps = VisibleSteps(snapshot);
  const step = StepAt(steps, position);
  const shownPosition = Math.min(position, steps.length - 1);
  const next = () => {
    setDir(1);
    setNote('');
    setPosition((p) => Math.min(p + 1, steps.length - 1));
  };
  const back = () => {
    setDir(-1);
    setNote('');
    setPosition((p) => Math.max(Math.min(p, steps.length - 1) - 1, 0));
  };
  const nav = { next, back, note, setNote };

  return (
    <div className="screen-body" data-testid="wizard">
      <Pattern seed={31} />
      <Section>
        <Band n={shownPosition + 1} count={steps.length} name={kSteps[step].toUpperCase()} testid="wizard-band" />
        <div className="progress">
          <div className="progress-fill" style={{ width: `${((shownPosition + 1) / steps.length) * 100}%` }} />
        </div>
        <div key={step} className={`wizard-step ${dir > 0 ? 'from-right' : 'from-left'}`} data-testid="wizard-step" data-step={kSteps[step]}>
          {step === 0 && <Welcome snapshot={snapshot} next={next} />}
          {step === 1 && <HelperStep {...nav} />}
          {step === 2 && <NetworkStep {...nav} />}
          {step === 3 && (
            <ConnectStep
              {...nav}
              reserved={reserved}
              onReserved={(ip) => {
                setReserved(ip);
                setReservedAt(Date.now());
              }}
            />
          )}
          {step === 4 && <InstallAppStep {...nav} />}
          {step === 5 && <VerifyStep back={back} reserved={reserved} reservedAt={reservedAt} verifyAt={verifyAt} />}
        </div>
      </Section>
    </div>
  );
}

interface NavProps {
  next(): void;
  back(): void;
  note: string;
  setNote(note: string): void;
}

function Navigation({ back, next, label, disabled }: { back?: () => void; next?: () => void; label: ReactNode; disabled?: boolean }) {
  return (
    <div className="wizard-nav">
      {back && (
        <button type="button" className="btn btn-ghost" data-testid="wizard-back" onClick={back}>
          ← Back
        </button>
      )}
      {next && (
        <button type="button" className="btn btn-primary" data-testid="wizard-next" disabled={disabled} onClick={next}>
          {label}
        </button>
      )}
    </div>
  );
}

function Welcome({ snapshot, next }: { snapshot: Snapshot; next(): void }) {
  const { s } = useShared();
  const more = (s.account.lanes?.length ?? 0) > 0;
  const caption = WelcomeCaption(snapshot);
  return (
    <div className="step">
      <div className="logo-frame">
        <Logo size={28} />
      </div>
      <Title lines={more ? ['Add another', 'phone.'] : ['Add your', 'first phone.']} />
      <p className="lead">
        This machine becomes a private router for the phone.{' '}
        <span className="muted">Its traffic exits through its own clean IP. No VPN badge, no app store, about two minutes.</span>
      </p>
      {caption && (
        <Caption tone="ok" testid="wizard-welcome-caption">
          {caption}
        </Caption>
      )}
      <Navigation next={next} label="Begin setup →" />
    </div>
  );
}

function HelperStep({ next, back, note, setNote }: NavProps) {
  const { s, a } = useShared();
  const [busy, setBusy] = useState(false);
  const status = s.install.status;
  const installed = s.install.installed;
  const approval = status === 'requiresApproval';
  const pill = InstallPill(status);
  let sentence = 'macOS will ask you to approve it once, in System Settings → Login Items. No password, no Terminal.';
  if (installed) sentence = 'Installed and approved. Tarnwick can open the network interface.';
  else if (approval)
    sentence =
      'One switch left: in System Settings → General → Login Items & Extensions, turn on Tarnwick under Allow in the Background. This screen updates by itself.';
  return (
    <div className="step">
      <h2 className="step-title">Install the helper</h2>
      <p className="muted">A small background component opens the network interface with system privilege. The UI never runs as root.</p>
      <div className="frame">
        <div className="frame-head">
          <span className="strong">Root helper</span>
          <Pill tone={pill.tone} testid="install-status">
            {pill.pill}
          </Pill>
        </div>
        <p className="small">{sentence}</p>
        {!installed && !approval && (
          <button
            type="button"
            className="btn btn-primary"
            data-testid="wizard-install"
            disabled={busy || !s.install.supported}
            onClick={() => {
              setBusy(true);
              a.doInstall()
                .then(setNote)
                .catch((e: unknown) => setNote(e instanceof Error ? e.message : String(e)))
                .finally(() => setBusy(false));
            }}
          >
            {busy ? 'Installing…' : 'Install helper'}
          </button>
        )}
        {approval && (
          <button type="button" className="btn btn-primary" data-testid="wizard-open-settings" onClick={() => a.openSettings().catch(() => undefined)}>
            Open System Settings
          </button>
        )}
      </div>
      {note && !installed && !approval && <Note testid="wizard-note">{note}</Note>}
      <Navigation back={back} next={next} label={installed ? 'Continue →' : 'Skip for now →'} />
    </div>
  );
}

function NetworkStep({ next, back, note, setNote }: NavProps) {
  const { s, a } = useShared();
  const [busy, setBusy] = useState(false);
  const running = s.helper.running;
  return (
    <div className="step">
      <h2 className="step-title">This machine is the router</h2>
      <p className="muted">Your phone will send its traffic here. Start routing so the gateway is live.</p>
      <div className="two-cards">
        <div className="frame">
          <Caption>GATEWAY (this mac)</Caption>
          <div className="big mono" data-testid="wizard-gateway">
            <Scramble text={s.net.gateway} />
          </div>
        </div>
        <div className="frame">
          <Caption>ROUTING</Caption>
          <div className="frame-head">
            <span className="big mono">
              <Scramble text={running ? 'LIVE' : 'IDLE'} />
            </span>
            <Pill tone={running ? 'ok' : 'idle'}>{running ? 'ON' : 'OFF'}</Pill>
          </div>
        </div>
      </div>
      {!running && (
        <button
          type="button"
          className="btn btn-primary"
          data-testid="wizard-start-routing"
          disabled={busy}
          onClick={() => {
            setBusy(true);
            setNote('');
            a.start()
              .then((h) => setNote(h.error ? FriendlyError(h.error) : ''))
              .catch((e: unknown) => setNote(FriendlyError(e instanceof Error ? e.message : String(e))))
              .finally(() => setBusy(false));
          }}
        >
          {busy ? 'Starting…' : 'Start routing'}
        </button>
      )}
      {note && <Note testid="wizard-note">{note}</Note>}
      <Navigation back={back} next={next} label="My gateway is ready →" />
    </div>
  );
}

function ConnectStep({ next, back, note, setNote, reserved, onReserved }: NavProps & { reserved: string; onReserved(ip: string): void }) {
  const { s, a } = useShared();
  const [busy, setBusy] = useState(false);
  const [name, setName] = useState('');
  const phone = reserved || s.net.phoneIp || '';

  if (!reserved) {
    const submit = () => {
      if (busy || !phone) return;
      setBusy(true);
      setNote('');
      a.addPhone(phone, '', name.trim())
        .then((r) => {
          if (r.ok) onReserved(phone);
          else setNote(AddPhoneNote(r.error));
        })
        .catch((e: unknown) => setNote(AddPhoneNote(e instanceof Error ? e.message : String(e))))
        .finally(() => setBusy(false));
    };
    return (
      <div className="step">
        <h2 className="step-title">Reserve this phone&apos;s lane</h2>
        <p className="muted">First the phone gets its own lane and proxy. Then you point it at this Mac, so its traffic is protected from the first second.</p>
        <form
          className="frame form"
          onSubmit={(e) => {
            e.preventDefault();
            submit();
          }}
        >
          <label className="form-row">
            <Caption>NAME</Caption>
            <input
              autoFocus
              className="text-input"
              data-testid="wizard-name"
              maxLength={40}
              placeholder="e.g. iPhone 13 · TikTok US 1 (optional)"
              value={name}
              onChange={(e) => setName(e.target.value)}
            />
          </label>
          <div className="form-row">
            <Caption>FIXED ADDRESS</Caption>
            <div className="mono big" data-testid="wizard-ip">
              {phone || '—'}
            </div>
          </div>
        </form>
        {!phone && (
          <Note testid="wizard-no-address">
            {`Couldn't find a free address for the phone on this Mac's network (${s.net.gateway}). If a VPN or proxy app like Surge is on, quit it, then come back to this step.`}
          </Note>
        )}
        {note && <Note testid="wizard-note">{note}</Note>}
        <Navigation back={back} next={submit} disabled={busy || !phone} label={busy ? 'Assigning a proxy…' : 'Reserve a lane and proxy →'} />
      </div>
    );
  }

  return <PointPhone phone={phone} back={back} next={next} />;
}

function PointPhone({ phone, back, next }: { phone: string; back(): void; next(): void }) {
  const { s, a } = useShared();
  const [tab, setTab] = useState<'iphone' | 'android'>('iphone');
  const rows = LaneRows(s.account, s.helper, Date.now());
  const row = rows.find((r) => r.ip === phone);
  const waiting = row?.status === 'waiting_proxy';
  const net = s.net;
  const prefix = String(PrefixOf(net));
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
      <h2 className="step-title">Point the phone at this Mac</h2>
      <p className="muted">Same Wi-Fi as before. You only change where the phone sends its traffic.</p>
      <div className="lane-banner" data-testid="wizard-lane-banner">
        <span className="mono">{`LANE ${row ? TwoDigits(row.lane) : '01'} · ${phone}`}</span>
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
                <span className="caption instr-num">{TwoDigits(i + 1)}</span>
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
          <QR text={OnboardingLink(net)} />
          <Caption>SCAN · OPENS BUDDY</Caption>
        </div>
      </div>
      <Navigation
        back={back}
        next={() => {
          a.refreshNet()
            .catch(() => undefined)
            .finally(next);
        }}
        label="Phone is set →"
      />
    </div>
  );
}

function QR({ text }: { text: string }) {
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

function InstallAppStep({ next, back }: NavProps) {
  const lines: [string, string][] = [
    ['01', "In the phone's browser, the Zezaz page is already open (from the scan)."],
    ['02', 'Tap the Share icon, then “Add to Home Screen”.'],
    ['03', 'Open Tarnwick Zezaz from the home screen and allow notifications.'],
  ];
  return (
    <div className="step">
      <h2 className="step-title">Install the companion app</h2>
      <p className="muted">Add Tarnwick Zezaz to the phone&apos;s home screen. It runs full screen and sends you alerts.</p>
      <ol className="instructions">
        {lines.map(([n, text]) => (
          <li key={n}>
            <span className="caption instr-num">{n}</span>
            <div className="small">{text}</div>
          </li>
        ))}
      </ol>
      <Navigation back={back} next={next} label="Installed, verify the link →" />
    </div>
  );
}

function VerifyStep({
  back,
  reserved,
  reservedAt,
  verifyAt,
}: {
  back(): void;
  reserved: string;
  reservedAt: number;
  verifyAt: { current: number };
}) {
  const { s } = useShared();
  const { go } = useNav();
  if (!verifyAt.current) verifyAt.current = Date.now();
  useEffect(() => {
    StoreSet(kOnboardedKey, '1');
  }, []);
  const rows = LaneRows(s.account, s.helper, Date.now());
  const row = reserved ? rows.find((r) => r.ip === reserved) : undefined;
  const linked = IsLinked(row, verifyAt.current, reservedAt);

  let waitingText: string;
  if (!s.helper.running) waitingText = 'Routing is off, so the phone has no internet yet. Start routing on the Overview.';
  else if (row?.status === 'waiting_proxy')
    waitingText = "We're assigning this phone a proxy. Until it has one its traffic is blocked, never sent out on your real IP.";
  else waitingText = `Open any app or website on the phone (${reserved || 'its new address'}). It shows up here as soon as its traffic arrives.`;

  let linkedText = 'This phone is routing through Tarnwick';
  if (row?.exitIp) linkedText += ` and exits on ${row.exitIp}${row.country ? ` (${row.country})` : ''}`;
  else linkedText += ' with its own exit IP';
  linkedText += '.';

  return (
    <div className="step verify">
      <Radar size={150} mode={linked ? 'linked' : 'scanning'} testid="wizard-radar" />
      <Caption tone={linked ? 'ok' : 'accent'}>{linked ? 'LINK ESTABLISHED · LANE ONLINE' : 'WATCHING THE GATEWAY FOR TRAFFIC'}</Caption>
      {linked ? (
        <div data-testid="wizard-routed">
          <h2 className="step-title">Link established.</h2>
          <p className="muted">{linkedText}</p>
          <div className="wizard-nav">
            <button type="button" className="btn btn-primary" data-testid="wizard-see-fleet" onClick={() => go('fleet')}>
              See the fleet →
            </button>
          </div>
        </div>
      ) : (
        <div data-testid="wizard-watching">
          <h2 className="step-title">Watching for your phone…</h2>
          <p className="muted">{waitingText}</p>
          <div className="wizard-nav">
            <button type="button" className="btn btn-ghost" data-testid="wizard-back" onClick={back}>
              ← Back
            </button>
            <button type="button" className="btn" data-testid="wizard-finish" onClick={() => go('overview')}>
              Finish, I&apos;ll check later
            </button>
          </div>
        </div>
      )}
    </div>
  );
}
