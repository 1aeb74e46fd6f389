// Uncaught errors and unhandled rejections of the page, as short texts for ReportUIError.

export const kMaxReports = 21;

export function errorReport(message: string, filename: string, line: number): string {
  const file = (filename || '').split('/').pop() ?? '';
  return `${message} @ ${file}:${line}`.slice(0, 300);
}

export function rejectionReport(reason: unknown): string {
  const text = reason instanceof Error ? reason.message : String(reason);
  return `unhandled: ${text.slice(0, 200)}`.slice(0, 300);
}

// Passes at most kMaxReports texts per page load to send; failures of sending are ignored.
export function reportLimiter(send: (text: string) => Promise<unknown> | void): (text: string) => void {
  let sent = 0;
  return (text) => {
    if (sent >= kMaxReports) return;
    sent += 1;
    try {
      Promise.resolve(send(text)).catch(() => undefined);
    } catch {
      // reporting must never raise a new error
    }
  };
}
