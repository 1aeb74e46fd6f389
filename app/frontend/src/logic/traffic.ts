// A phone's traffic in words: its rate both ways and what it moved since routing started.
import type { LaneRow } from './lanes';

// Decimal units (1 KB = 1000 bytes), as the system's own file sizes and network figures read.
const kUnits = ['B', 'KB', 'MB', 'GB', 'TB', 'PB'];

// "0 B", "999 B", "1.2 KB", "40 KB", "3.4 GB": one decimal below ten, whole numbers above.
export function formatBytes(n: number): string {
  if (!Number.isFinite(n) || n < 1000) return `${Math.max(0, Math.round(Number.isFinite(n) ? n : 0))} B`;
  let unit = 0;
  let v = n;
  while (v >= 1000 && unit < kUnits.length - 1) {
    v /= 1000;
    unit++;
  }
  // rounding may carry into the next unit: 999.6 KB reads 1.0 MB, not 1000 KB
  if (v >= 9.95 && Math.round(v) >= 1000 && unit < kUnits.length - 1) {
    v /= 1000;
    unit++;
  }
  const text = v < 9.95 ? v.toFixed(1) : String(Math.round(v));
  return `${text} ${kUnits[unit]}`;
}

export function formatRate(bytes_per_second: number): string {
  return `${formatBytes(bytes_per_second)}/s`;
}

export interface TrafficView {
  rate: string;   // "↓ 1.2 MB/s ↑ 40 KB/s", or "idle" when nothing moves now
  total: string;  // "3.4 GB since routing started"
  title: string;  // the tooltip: each way, and what the total counts
}

// Nothing to show for a phone that moved nothing since routing started (or while it is off).
export function trafficOf(row: Pick<LaneRow, 'bytesUp' | 'bytesDown' | 'rateUp' | 'rateDown'>): TrafficView | null {
  const total = row.bytesUp + row.bytesDown;
  if (total <= 0) return null;
  const moving = row.rateUp > 0 || row.rateDown > 0;
  return {
    rate: moving ? `↓ ${formatRate(row.rateDown)} ↑ ${formatRate(row.rateUp)}` : 'idle',
    total: `${formatBytes(total)} since routing started`,
    title:
      `${formatBytes(row.bytesDown)} down, ${formatBytes(row.bytesUp)} up since routing started on this computer ` +
      '(the helper keeps no totals per day). The rate is over the last five seconds.',
  };
}

// SYNs the helper dropped because the phone opened too many connections at once; '' for none.
export function burstDropText(n: number): string {
  if (n <= 0) return '';
  return `${n} connection ${n === 1 ? 'attempt' : 'attempts'} dropped (too many opened at once)`;
}
