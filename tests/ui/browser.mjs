// Walks the page as a user would, in headless Chromium: sign in, choose a team, start routing, add
// a phone that then really sends traffic, rename and remove it, the settings, and the helper going
// away behind the page's back. Leaves a screenshot of each main screen in $SHOTS.
import { execFileSync, spawn } from 'node:child_process';
import { createConnection } from 'node:net';
import { control as devControl, env, openPage } from './page_kit.mjs';

const pageUrl = env('PAGE_URL');
const cloud = env('CLOUD_URL');
const phoneNs = env('PHONE_NS');
const phoneDev = env('PHONE_DEV');
const helperPid = Number(env('HELPER_PID'));
const shots = env('SHOTS');
const routerNs = env('ROUTER_NS');
const raTool = env('RA_TOOL');
const inetNs = env('INET_NS');
const helperSock = env('HELPER_SOCK');
const clientTool = env('CLIENT_TOOL');
const synFlood = env('SYN_FLOOD_TOOL');

const step = (what) => console.log(`browser: ${what}`);

const control = (name, body) => devControl(cloud, name, body);

function inPhone(args) {
  return execFileSync('ip', ['netns', 'exec', phoneNs, ...args], { encoding: 'utf8', timeout: 30000 });
}

// What the web server sees the phone come from, through the gateway; '' when refused.
function phoneFetch() {
  try {
    return inPhone(['curl', '-s', '--max-time', '5', 'http://web.test:8080/whoami']).trim();
  } catch {
    return '';
  }
}

// One control request to the helper, as root; resolves with its answer line.
function helperCall(cmd) {
  return new Promise((resolve, reject) => {
    const c = createConnection(helperSock, () => c.write(`${JSON.stringify({ cmd })}\n`));
    let answer = '';
    c.setTimeout(30000, () => c.destroy(new Error(`helper ${cmd}: no answer`)));
    c.on('data', (d) => {
      answer += d;
      if (answer.includes('\n')) c.end();
    });
    c.on('close', () => resolve(answer));
    c.on('error', reject);
  });
}

// The HTTP proxy of the phone's lane stops answering (connections to it are refused) and comes back.
const kBlock = 'table inet tw_ui_block {\n chain input {\n  type filter hook input priority 0;\n  tcp dport 3128 reject with tcp reset\n }\n}\n';
function blockProxy(on) {
  if (on) execFileSync('ip', ['netns', 'exec', inetNs, 'nft', '-f', '-'], { input: kBlock, timeout: 30000 });
  else execFileSync('ip', ['netns', 'exec', inetNs, 'nft', 'delete', 'table', 'inet', 'tw_ui_block'], { timeout: 30000 });
}

const zbar = (file) =>
  execFileSync('zbarimg', ['--quiet', '--raw', '-Sdisable', '-Sqrcode.enable', file], { encoding: 'utf8', timeout: 30000 }).trim();

const waitCard = (id, re, timeout) =>
  page.waitForFunction(([i, src]) => new RegExp(src).test(document.querySelector(`[data-testid="${i}"]`)?.textContent || ''), [id, re.source], { timeout });

const { browser, page, pageErrors, byId, shot } = await openPage(shots, step);

try {
  // ---- sign-in and team
  await page.goto(pageUrl);
  await page.locator('[data-testid="gate"][data-panel="signin"]').waitFor({ timeout: 20000 });
  if (page.url().includes('token=')) throw new Error('the token stayed in the address bar');
  await shot('gate');
  await byId('signin-open').click();
  await byId('signin-code').waitFor();
  const code = (await byId('signin-code').innerText()).trim();
  step(`sign-in code ${code}`);
  await shot('signin-code');
  await control('device/approve', { code, email: 'ann@example.com' });
  await byId('team-chooser').waitFor({ timeout: 20000 });
  await shot('team-choice');
  await byId('team-choice-team-1').click();

  // ---- overview: the helper is there but not routing; start it
  await byId('screen-overview').waitFor({ timeout: 20000 });
  await byId('start-routing').waitFor({ timeout: 20000 });
  if ((await byId('readout-helper').innerText()).trim() !== 'CONNECTED') throw new Error('helper not shown as connected');
  await byId('start-routing').click();
  await byId('stop-routing').waitFor({ timeout: 30000 });
  await byId('lane-row-1').waitFor();
  await page.waitForFunction(
    () => document.querySelector('[data-testid="lane-status-1"]')?.textContent?.trim().length > 0,
  );
  step(`lane 1: ${(await byId('lane-status-1').innerText()).trim()}`);
  await shot('overview-running');

  // ---- the add-phone wizard, to the QR code, then the phone is set and sends traffic
  await byId('nav-add-phone').click();
  await byId('wizard').waitFor();
  for (let i = 0; i < 4; i++) {
    const name = await byId('wizard-step').getAttribute('data-step');
    if (name === 'Connect') break;
    await shot(`wizard-${name.toLowerCase()}`);
    await byId('wizard-next').click();
    await page.waitForTimeout(400);
  }
  if ((await byId('wizard-step').getAttribute('data-step')) !== 'Connect') throw new Error('the wizard never reached Connect');
  await page.waitForFunction(() => /\d+\.\d+\.\d+\.\d+/.test(document.querySelector('[data-testid="wizard-ip"]')?.textContent || ''), null, { timeout: 30000 });
  const ip = (await byId('wizard-ip').innerText()).trim();
  step(`proposed address ${ip}`);
  await shot('wizard-reserve');
  await byId('wizard-name').fill('Desk phone');
  await byId('wizard-next').click();
  await byId('wizard-qr').waitFor({ timeout: 20000 });
  const link = await byId('wizard-qr').getAttribute('data-link');
  if (!link || !link.includes(`ip=${encodeURIComponent(ip)}`)) throw new Error(`QR link without the address: ${link}`);
  await page.waitForFunction(() => /PROXY READY/.test(document.querySelector('[data-testid="wizard-proxy-pill"]')?.textContent || ''), null, { timeout: 20000 });
  await shot('wizard-qr');
  // The code reads from the screenshot of the whole window, as a phone's camera would see it.
  const fromShot = zbar(`${shots}/wizard-qr.png`);
  if (fromShot !== link) throw new Error(`the window's screenshot reads '${fromShot}', not '${link}'`);
  step('zbarimg reads the companion link from the screenshot of the window');
  // At the window's minimum size the step's forward button is on screen without scrolling.
  await page.setViewportSize({ width: 820, height: 560 });
  await page.waitForTimeout(300);
  const nextBox = await byId('wizard-next').boundingBox();
  if (!nextBox || nextBox.y < 0 || nextBox.y + nextBox.height > 560) throw new Error(`"Phone is set" is off screen at 820 x 560: ${JSON.stringify(nextBox)}`);
  await page.setViewportSize({ width: 920, height: 640 });
  // A scanner reads the code as the screen shows it: zbarimg, which like many phones reads only
  // dark modules on a light quiet zone.
  await byId('wizard-qr').screenshot({ path: `${shots}/wizard-qr-code.png` });
  const scanned = zbar(`${shots}/wizard-qr-code.png`);
  if (scanned !== link) throw new Error(`the QR code reads '${scanned}', not '${link}'`);
  step('zbarimg reads the companion link from the QR code');

  // A router on the LAN starts advertising IPv6: the Connect step says so and how to stop it, and
  // the box goes when the router stops.
  const router = spawn('ip', ['netns', 'exec', routerNs, 'python3', raTool, 'eth0', '0.5', '1800', '2001:db8:77::'], {
    stdio: 'ignore',
  });
  try {
    await byId('wizard-ipv6-bypass').waitFor({ timeout: 30000 });
    await shot('wizard-ipv6-bypass');
  } finally {
    router.kill('SIGTERM');
  }
  await byId('wizard-ipv6-bypass').waitFor({ state: 'detached', timeout: 30000 });
  step('the IPv6 note came and went with the router');

  // The user types the values into the phone: its fixed address, the gateway as router and DNS.
  inPhone(['ip', 'addr', 'flush', 'dev', phoneDev]);
  inPhone(['ip', 'addr', 'add', `${ip}/24`, 'dev', phoneDev]);
  inPhone(['ip', 'route', 'replace', 'default', 'via', '192.168.77.1']);
  await byId('wizard-next').click(); // Phone is set
  await page.waitForFunction(() => document.querySelector('[data-testid="wizard-step"]')?.getAttribute('data-step') === 'Install app', null, { timeout: 10000 });
  await shot('wizard-install-app');
  await byId('wizard-next').click(); // Installed, verify the link
  await byId('wizard-watching').waitFor();
  await shot('wizard-verify');
  let seen = '';
  for (let i = 0; i < 30 && !(await byId('wizard-routed').isVisible()); i++) {
    seen = phoneFetch() || seen;
    await page.waitForTimeout(1000);
  }
  await byId('wizard-routed').waitFor({ timeout: 5000 });
  if (seen !== '10.77.0.3') throw new Error(`the phone left as '${seen}', not through its lane's HTTP proxy`);
  step(`the phone is routed and leaves as ${seen}`);
  await shot('wizard-routed');

  // ---- fleet: rename and remove
  await byId('wizard-see-fleet').click();
  await byId('screen-fleet').waitFor();
  const card = page.locator('[data-testid^="fleet-card-"]').filter({ hasText: ip });
  const lane = (await card.getAttribute('data-testid')).replace('fleet-card-', '');
  await shot('fleet');

  // The phone streams a long download: its card shows it sending, with the connection open.
  const stream = spawn('ip', ['netns', 'exec', phoneNs, 'curl', '-s', '-o', '/dev/null', '--limit-rate', '50k', '--max-time', '300',
    'http://web.test:8080/bytes/100000000'], { stdio: 'ignore' });
  try {
    await waitCard(`fleet-seen-${lane}`, /now · [1-9]\d* OPEN/, 30000);
    await waitCard(`fleet-status-${lane}`, /^ROUTING$/, 10000);
    step(`streaming: ${(await byId(`fleet-seen-${lane}`).innerText()).trim()}`);
    await shot('fleet-streaming');
  } finally {
    stream.kill('SIGKILL');
  }

  // Its proxy stops answering: the exit check says so on the card. Back again, the phone's next
  // connection goes through it and the card is well again.
  blockProxy(true);
  try {
    await helperCall('reload'); // checks every lane's exit again
    await waitCard(`fleet-status-${lane}`, /^PROXY DOWN$/, 60000);
    step(`proxy down: ${(await byId(`fleet-text-${lane}`).innerText()).trim()}`);
    await shot('fleet-proxy-down');
  } finally {
    blockProxy(false);
  }
  let back = '';
  for (let i = 0; i < 30 && back !== '10.77.0.3'; i++) {
    back = phoneFetch();
    if (back !== '10.77.0.3') await page.waitForTimeout(1000);
  }
  if (back !== '10.77.0.3') throw new Error(`after its proxy came back the phone left as '${back}'`);
  await waitCard(`fleet-status-${lane}`, /^ROUTING$/, 60000);
  step('the proxy came back and the card is routing again');
  await shot('fleet-proxy-recovered');
  // ---- the phone downloads: its rate both ways and what it moved show on its card and its row.
  // A small receive buffer on the phone, so that the download runs at the rate curl reads it
  // rather than landing whole in the phone's socket at once.
  inPhone(['sysctl', '-q', '-w', 'net.ipv4.tcp_rmem=4096 16384 32768']);
  const download = spawn(
    'ip',
    ['netns', 'exec', phoneNs, 'curl', '-s', '-o', '/dev/null', '--max-time', '90', '--limit-rate', '300k', 'http://web.test:8080/bytes/6000000'],
    { stdio: 'ignore' },
  );
  const downloaded = new Promise((resolve) => download.on('exit', resolve));
  const textOf = (id) => page.evaluate((i) => document.querySelector(`[data-testid="${i}"]`)?.textContent || '', id);
  const waitFor = (id, re, timeout = 30000) =>
    page.waitForFunction(([i, src]) => new RegExp(src).test(document.querySelector(`[data-testid="${i}"]`)?.textContent || ''), [id, re.source], { timeout });
  try {
    await waitFor(`fleet-rate-${lane}`, /^↓ [1-9][\d.]* [KM]B\/s ↑ /);
    step(`fleet card while downloading: ${await textOf(`fleet-traffic-${lane}`)}`);
    await shot('fleet-traffic');
    await byId('nav-overview').click();
    await waitFor(`lane-traffic-${lane}`, /↓ [1-9][\d.]* [KM]B\/s/);
    step(`overview row while downloading: ${await textOf(`lane-traffic-${lane}`)}`);
    await shot('overview-traffic');
    await byId('nav-fleet').click();
    await byId('screen-fleet').waitFor();
  } catch (e) {
    download.kill('SIGTERM');
    throw e;
  }
  const exitCode = await downloaded;
  if (exitCode !== 0) throw new Error(`the phone's download ended with ${exitCode}`);
  // All of it counted, and the rate goes once nothing moves.
  await page.waitForFunction(
    (l) => Number(/([\d.]+) MB since routing started/.exec(document.querySelector(`[data-testid="fleet-bytes-${l}"]`)?.textContent || '')?.[1]) >= 6.0,
    lane,
    { timeout: 20000 },
  );
  await waitFor(`fleet-rate-${lane}`, /^idle$/);
  step(`after the download: ${await textOf(`fleet-traffic-${lane}`)}`);
  await shot('fleet-traffic-idle');

  // A burst of handshakes the phone never finishes (its answers to them are dropped on the phone)
  // runs past the helper's bound: the card says how many attempts were dropped.
  const fake = inPhone(['python3', clientTool, 'resolve', 'web.test']).trim();
  if (!fake.startsWith('198.18.')) throw new Error(`web.test resolves to '${fake}'`);
  inPhone(['nft', 'add table inet burst; add chain inet burst in { type filter hook input priority 0; }; add rule inet burst in ip saddr 198.18.0.0/15 tcp flags & (syn | ack) == (syn | ack) drop']);
  try {
    inPhone(['python3', synFlood, fake, '8080', '3000', '1.5', ip, '1']);
    await waitFor(`fleet-dropped-${lane}`, /^[1-9]\d* connection attempts dropped \(too many opened at once\)$/);
    step(`after a burst: ${await textOf(`fleet-dropped-${lane}`)}`);
    await shot('fleet-burst');
  } finally {
    inPhone(['nft', 'delete table inet burst']);
  }

  await byId(`fleet-rename-${lane}`).click();
  await byId(`fleet-name-input-${lane}`).fill('Front desk');
  await byId(`fleet-name-input-${lane}`).press('Enter');
  await page.waitForFunction((l) => /Front desk/.test(document.querySelector(`[data-testid="fleet-card-${l}"]`)?.textContent || ''), lane);
  await byId(`fleet-remove-${lane}`).click();
  await byId(`fleet-remove-confirm-${lane}`).click();
  await byId(`fleet-card-${lane}`).waitFor({ state: 'detached', timeout: 20000 });
  for (let i = 0; i < 20 && phoneFetch() !== ''; i++) await page.waitForTimeout(500);
  if (phoneFetch() !== '') throw new Error('the removed phone still reaches the internet');
  step('renamed and removed; the phone is cut off');

  // ---- settings: the health switch and diagnostics
  await byId('nav-settings').click();
  await byId('screen-settings').waitFor();
  await shot('settings');
  if ((await byId('settings-telemetry').getAttribute('aria-checked')) !== 'true') throw new Error('reports not on at first');
  await byId('settings-telemetry').click();
  await page.waitForFunction(() => document.querySelector('[data-testid="settings-telemetry"]')?.getAttribute('aria-checked') === 'false');
  await byId('settings-diagnostics').click();
  await page.waitForFunction(() => /D-\d+/.test(document.querySelector('[data-testid="diagnostics-reference"]')?.textContent || ''), null, { timeout: 30000 });
  step(`diagnostics: ${(await byId('diagnostics-reference').innerText()).trim()}`);

  // ---- signed out from Settings and in again: the shell opens on the Overview, not where it was left
  await byId('settings-signout').click();
  await byId('settings-signout-confirm-button').click();
  await page.locator('[data-testid="gate"][data-panel="signin"]').waitFor({ timeout: 20000 });
  await byId('signin-open').click();
  await byId('signin-code').waitFor();
  await control('device/approve', { code: (await byId('signin-code').innerText()).trim(), email: 'ann@example.com' });
  await byId('team-chooser').waitFor({ timeout: 20000 });
  await byId('team-choice-team-1').click();
  await byId('shell').waitFor({ timeout: 20000 });
  if (!(await byId('screen-overview').isVisible())) throw new Error('after a new sign-in the shell did not open on the Overview');
  step('signed in again: the Overview');

  // ---- the helper goes away behind the page's back: shown within one poll
  await byId('screen-overview').waitFor();
  await byId('readout-helper').waitFor();
  await page.waitForFunction(() => document.querySelector('[data-testid="readout-helper"]')?.textContent?.trim() === 'CONNECTED', null, { timeout: 10000 });
  process.kill(helperPid, 'SIGTERM');
  const t0 = Date.now();
  await page.waitForFunction(() => document.querySelector('[data-testid="readout-helper"]')?.textContent?.trim() !== 'CONNECTED', null, { timeout: 6000 });
  step(`helper shown as gone after ${Date.now() - t0} ms`);
  await shot('overview-helper-gone');
  if (/approve|System Settings|this Mac/.test(await page.locator('body').innerText())) throw new Error('macOS words on Linux');

  // Without a helper the wizard asks for one, the Linux way.
  await byId('nav-add-phone').click();
  await byId('wizard').waitFor();
  await byId('wizard-next').click();
  await page.waitForFunction(() => document.querySelector('[data-testid="wizard-step"]')?.getAttribute('data-step') === 'Helper', null, { timeout: 10000 });
  // Without systemd nothing could install it: no button, the way to start it by hand instead.
  await page.locator('[data-testid="wizard-install"], [data-testid="wizard-install-sentence"]:text-matches("no systemd")').first().waitFor();
  await shot('wizard-helper');

  if (pageErrors.length) throw new Error(`page errors: ${pageErrors.join('; ')}`);
  step('done');
} catch (e) {
  await page.screenshot({ path: `${shots}/failure.png` }).catch(() => undefined);
  console.error(`browser: FAILED: ${e?.stack || e}`);
  process.exitCode = 1;
} finally {
  await browser.close();
}
