// Small pieces every screen uses: bands, pills, captions, the text reveal, the line pattern, the
// radar, copy chips and the logo.
import { useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { bandNumber, type Tone } from './logic/shell';
import { kScrambleMs, scrambleFrame } from './logic/scramble';

export function Band({ n, count, name, right, testid }: { n: number; count: number; name: string; right?: string; testid?: string }) {
  return (
    <div className="band" data-testid={testid}>
      <span className="band-num">{bandNumber(n, count)}</span>
      <span className="band-rule" />
      <span className="band-name">
        <Scramble text={right ?? `[ ${name} ]`} />
      </span>
    </div>
  );
}

export function Pill({ tone, children, testid, title }: { tone: Tone; children: ReactNode; testid?: string; title?: string }) {
  return (
    <span className={`pill tone-${tone}`} data-testid={testid} title={title}>
      {children}
    </span>
  );
}

export function Caption({ children, tone, testid }: { children: ReactNode; tone?: Tone; testid?: string }) {
  return (
    <div className={`caption${tone ? ` tone-text-${tone}` : ''}`} data-testid={testid}>
      {children}
    </div>
  );
}

function reducedMotion(): boolean {
  try {
    return window.matchMedia('(prefers-reduced-motion: reduce)').matches;
  } catch {
    return false;
  }
}

// Shows a changing value with a short scramble before it settles.
export function Scramble({ text }: { text: string }) {
  const [shown, setShown] = useState(text);
  const first = useRef(true);
  useEffect(() => {
    if (first.current || reducedMotion()) {
      first.current = false;
      setShown(text);
      return;
    }
    let frame = 0;
    const started = performance.now();
    const step = (now: number) => {
      const p = Math.min(1, (now - started) / kScrambleMs);
      setShown(scrambleFrame(text, p, Math.random));
      if (p < 1) frame = requestAnimationFrame(step);
    };
    frame = requestAnimationFrame(step);
    return () => cancelAnimationFrame(frame);
  }, [text]);
  return <>{shown}</>;
}

// A small deterministic generator so each screen's pattern is the same on every render.
function seeded(seed: number): () => number {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

export function Pattern({ seed }: { seed: number }) {
  const lines = useMemo(() => {
    const rand = seeded(seed);
    const out: { x1: number; y1: number; x2: number; y2: number; o: number }[] = [];
    for (let i = 0; i < 28; i++) {
      const x = Math.round(rand() * 100);
      const y = Math.round(rand() * 100);
      const horizontal = rand() < 0.5;
      const len = 6 + Math.round(rand() * 30);
      out.push({ x1: x, y1: y, x2: horizontal ? x + len : x, y2: horizontal ? y : y + len, o: 0.03 + rand() * 0.05 });
    }
    return out;
  }, [seed]);
  return (
    <svg className="pattern" viewBox="0 0 100 100" preserveAspectRatio="none" aria-hidden="true">
      {lines.map((l, i) => (
        <line key={i} x1={l.x1} y1={l.y1} x2={l.x2} y2={l.y2} strokeOpacity={l.o} vectorEffect="non-scaling-stroke" />
      ))}
    </svg>
  );
}

export function Logo({ size = 22 }: { size?: number }) {
  return (
    <svg width={size} height={size} viewBox="0 0 24 24" aria-hidden="true" className="logo">
      <rect x="1.5" y="1.5" width="21" height="21" fill="none" stroke="currentColor" strokeWidth="1.5" />
      <path d="M6 7h12M12 7v11" stroke="currentColor" strokeWidth="2" fill="none" />
      <rect x="15.5" y="14.5" width="3" height="3" fill="var(--accent)" />
    </svg>
  );
}

export type RadarMode = 'linked' | 'scanning' | 'idle';

export function Radar({ size, mode, testid }: { size: number; mode: RadarMode; testid?: string }) {
  return (
    <div className={`radar radar-${mode}`} style={{ width: size, height: size }} data-testid={testid} data-mode={mode}>
      <svg viewBox="0 0 100 100" width={size} height={size} aria-hidden="true">
        <g className="radar-frame">
          <path d="M2 8V2h6M92 2h6v6M98 92v6h-6M8 98H2v-6" />
          <circle cx="50" cy="50" r="40" />
          <circle cx="50" cy="50" r="24" />
          <path d="M50 6v88M6 50h88" strokeOpacity="0.5" />
          <circle className="radar-ring" cx="50" cy="50" r="6" />
          <circle cx="50" cy="50" r="2" className="radar-dot" />
        </g>
        {mode !== 'idle' && (
          <g className="radar-squares">
            <rect x="40" y="40" width="20" height="20" style={{ animationDelay: '0s' }} />
            <rect x="40" y="40" width="20" height="20" style={{ animationDelay: '0.8s' }} />
            <rect x="40" y="40" width="20" height="20" style={{ animationDelay: '1.6s' }} />
          </g>
        )}
        {mode === 'scanning' && (
          <g className="radar-sweep">
            <path d="M50 50L50 10A40 40 0 0 1 78.3 21.7Z" />
          </g>
        )}
      </svg>
    </div>
  );
}

async function copyText(text: string): Promise<void> {
  try {
    await navigator.clipboard.writeText(text);
    return;
  } catch {
    // older web views: fall back to a selection copy
  }
  const area = document.createElement('textarea');
  area.value = text;
  area.style.position = 'fixed';
  area.style.opacity = '0';
  document.body.appendChild(area);
  area.select();
  try {
    document.execCommand('copy');
  } finally {
    area.remove();
  }
}

export function Chip({ label, value, testid }: { label: string; value: string; testid?: string }) {
  const [copied, setCopied] = useState(false);
  const timer = useRef<number>();
  useEffect(() => () => window.clearTimeout(timer.current), []);
  return (
    <button
      type="button"
      className="chip"
      title="Copy"
      data-testid={testid}
      onClick={() => {
        copyText(value).catch(() => undefined);
        setCopied(true);
        window.clearTimeout(timer.current);
        timer.current = window.setTimeout(() => setCopied(false), 1100);
      }}
    >
      <span className="chip-label">{label.toUpperCase()}</span>
      {/* both words share one cell, so the chip keeps the width of the longer one */}
      <span className="chip-value">
        <span className={copied ? 'chip-hidden' : undefined} aria-hidden={copied}>
          {value || '—'}
        </span>
        <span className={copied ? undefined : 'chip-hidden'} aria-hidden={!copied}>
          copied
        </span>
      </span>
    </button>
  );
}

// A button that starts an operation: disabled, and with its busy label, while the operation runs.
export function ActionButton({
  busy,
  label,
  busyLabel,
  className,
  testid,
  disabled,
  onClick,
}: {
  busy: boolean;
  label: ReactNode;
  busyLabel: ReactNode;
  className: string;
  testid: string;
  disabled?: boolean;
  onClick(): void;
}) {
  return (
    <button type="button" className={className} data-testid={testid} disabled={busy || disabled} onClick={onClick}>
      {busy ? busyLabel : label}
    </button>
  );
}

// A framed section with its band.
export function Section({ children, className }: { children: ReactNode; className?: string }) {
  return <section className={`section${className ? ` ${className}` : ''}`}>{children}</section>;
}

export function Title({ lines, testid }: { lines: [string, string]; testid?: string }) {
  return (
    <h1 className="title" data-testid={testid}>
      {lines[0]}
      <br />
      <span className="title-2">{lines[1]}</span>
    </h1>
  );
}

export function Note({ title = 'NOTE', children, tone = 'warn', testid }: { title?: string; children: ReactNode; tone?: Tone; testid?: string }) {
  return (
    <div className={`note tone-border-${tone}`} data-testid={testid}>
      <div className={`caption tone-text-${tone}`}>{title}</div>
      <div className="note-text">{children}</div>
    </div>
  );
}

export function PhoneArt({ platform, lane, routed }: { platform: string; lane: string; routed: boolean }) {
  const kind = platform === 'ios' ? 'ios' : platform === 'android' ? 'android' : 'neutral';
  return (
    <svg className={`phone-art ${routed ? 'routed' : 'idle'}`} width="44" height="78" viewBox="0 0 44 78" aria-hidden="true">
      <rect x="1" y="1" width="42" height="76" rx={kind === 'ios' ? 9 : kind === 'android' ? 5 : 3} className="phone-body" />
      {kind === 'ios' && <rect x="15" y="5" width="14" height="4" rx="2" className="phone-mark" />}
      {kind === 'android' && <circle cx="22" cy="7" r="2" className="phone-mark" />}
      {kind === 'neutral' && <line x1="16" y1="71" x2="28" y2="71" className="phone-mark" />}
      <text x="22" y="38" textAnchor="middle" className="phone-lane">
        {lane}
      </text>
      <text x="22" y="52" textAnchor="middle" className="phone-state">
        {routed ? 'ROUTED' : 'IDLE'}
      </text>
    </svg>
  );
}
