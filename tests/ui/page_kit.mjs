// What the browser scripts share: their settings, devcloud's controls, and a page in headless
// Chromium that remembers its errors and leaves screenshots.
import { chromium } from 'playwright-core';

export const env = (name) => {
  const v = process.env[name];
  if (!v) throw new Error(`${name} is not set`);
  return v;
};

export async function control(cloud, name, body) {
  const res = await fetch(`${cloud}/_dev/${name}`, { method: 'POST', body: JSON.stringify(body) });
  if (!res.ok) throw new Error(`devcloud ${name}: ${res.status} ${await res.text()}`);
  return res.json();
}

// The window's size and theme; `step` logs, `shot` lets the entrance animation settle first.
export async function openPage(shots, step) {
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox', '--disable-gpu'] });
  const context = await browser.newContext({ viewport: { width: 920, height: 640 }, colorScheme: 'dark' });
  const page = await context.newPage();
  const pageErrors = [];
  page.on('pageerror', (e) => pageErrors.push(String(e)));
  const shot = async (name) => {
    await page.waitForTimeout(700);
    await page.screenshot({ path: `${shots}/${name}.png` });
    step(`screenshot ${name}.png`);
  };
  return { browser, page, pageErrors, byId: (id) => page.getByTestId(id), shot };
}
