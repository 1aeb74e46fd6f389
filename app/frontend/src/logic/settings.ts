// The Settings screen's system rows.

export interface UpdateRow {
  text: string;
  button: '' | 'Check now' | 'Restart to update';
  disabled: boolean;
  warn: boolean;
}

export function updateRowOf(state: string, version: string): UpdateRow {
  const check = (text: string, disabled = false): UpdateRow => ({ text, button: 'Check now', disabled, warn: false });
  switch (state) {
    case 'checking':
      return check('Checking for updates…', true);
    case 'current':
      return check('Up to date');
    case 'downloading':
      return check(`Downloading ${version}…`, true);
    case 'ready':
      return { text: `${version} is ready`, button: 'Restart to update', disabled: false, warn: false };
    case 'error':
      return { ...check("Couldn't check for updates"), warn: true };
    case 'idle':
      return check('Checks every few hours');
    case 'unsupported':
      return { text: 'Updates work in the installed app', button: '', disabled: false, warn: false };
    default:
      return check(state);
  }
}

export function versionText(app_version: string, helper_version: string): string {
  const text = `Tarnwick ${app_version || '—'}`;
  return helper_version && helper_version !== app_version ? `${text} · helper ${helper_version}` : text;
}

export function diagnosticsText(sent_id: string, error: string): string {
  if (sent_id) return `Sent. Quote ${sent_id} when you contact us.`;
  if (error) return error;
  return 'Sends the recent log, scrubbed, so we can look into a problem with you.';
}
