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
  // Each screen at a wide desktop window and at the window's minimum size (820 x 560).
  const sizes = [
    { suffix: '', width: 1280, height: 800 },
    { suffix: '-min', width: 820, height: 560 },
  ];
  const shot = async (name) => {
    for (const size of sizes) {
      await page.setViewportSize({ width: size.width, height: size.height });
      await page.waitForTimeout(700); // let the screen's entrance animation settle
      await page.screenshot({ path: `${shots}/${name}${size.suffix}.png` });
    }
    await page.setViewportSize({ width: 920, height: 640 });
    step(`screenshot ${name}.png`);
  };
  return { browser, page, pageErrors, byId: (id) => page.getByTestId(id), shot };
}
