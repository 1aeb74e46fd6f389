// States that once contradicted themselves, in headless Chromium against pagehost run as an
// ordinary user. PHASE=admitted: a helper run by hand (no service unit) that admits this user shows
// as installed everywhere; a start while the service is away says so in words and goes with the
// next start. PHASE=refused: a helper that does not admit this user says what to do.
import { control as devControl, env, openPage } from './page_kit.mjs';

const pageUrl = env('PAGE_URL');
const cloud = env('CLOUD_URL');
const shots = env('SHOTS');
const phase = env('PHASE');

const step = (what) => console.log(`states: ${what}`);

const control = (name, body) => devControl(cloud, name, body);

const { browser, page, pageErrors, byId, shot } = await openPage(shots, step);
const text = async (id) => (await byId(id).innerText()).trim();
const waitText = (id, re, timeout = 20000) =>
  page.waitForFunction(([i, src]) => new RegExp(src, 'i').test(document.querySelector(`[data-testid="${i}"]`)?.textContent || ''), [id, re.source], { timeout });

try {
  await page.goto(pageUrl);
  if (phase === 'admitted') {
    await page.locator('[data-testid="gate"][data-panel="signin"]').waitFor({ timeout: 20000 });
    await byId('signin-open').click();
    await byId('signin-code').waitFor();
    await control('device/approve', { code: await text('signin-code'), email: 'ann@example.com' });
    await byId('team-chooser').waitFor({ timeout: 20000 });
    await byId('team-choice-team-1').click();
    await byId('start-routing').waitFor({ timeout: 20000 });

    // Run by hand, no service unit: installed and connected, in every place that says so.
    await waitText('helper-connection', /^Helper connected$/);
    if ((await text('readout-helper')) !== 'CONNECTED') throw new Error('the overview does not show the helper connected');
    await shot('states-by-hand-overview');
    await byId('nav-settings').click();
    await byId('screen-settings').waitFor();
    if (await byId('settings-install').count()) throw new Error('Settings offers to install a helper that runs');
    // Nothing to uninstall: no service has it. Said instead, with how to stop it.
    if (await byId('settings-uninstall').count()) throw new Error('Settings offers to uninstall a helper run by hand');
    await waitText('settings-by-hand', /started by hand.*nothing to uninstall.*Ctrl-C/);
    if ((await text('settings-install-status')) !== 'RUNS BY HAND') throw new Error('the pill does not say the helper runs by hand');
    await shot('states-by-hand-settings');
    await byId('nav-add-phone').click();
    await byId('wizard').waitFor();
    await shot('wizard-welcome-standby');
    await byId('wizard-next').click();
    await page.waitForTimeout(400);
    const second = await byId('wizard-step').getAttribute('data-step');
    if (second === 'Helper') throw new Error('the wizard asks for a helper that runs');
    step(`the wizard goes from Welcome to ${second}`);
    await byId('wizard-start-routing').waitFor();
    await shot('wizard-network');

    // A start while the service is away: said in words, nothing about retrying, no raw request.
    await byId('nav-overview').click();
    await byId('start-routing').waitFor();
    await control('go_away', { for_ms: 12000 });
    const away = Date.now();
    await byId('start-routing').click();
    await waitText('problem-box', /can't reach Tarnwick/, 30000);
    const body = await page.locator('body').innerText();
    if (/retry/i.test(body)) throw new Error('a failed start says that it retries');
    if (body.includes('/v1/proxymap')) throw new Error('the raw request shows');
    if (await byId('overview-error').count()) throw new Error('the failed start is said twice');
    await shot('states-start-offline');
    // The service is back: the next start runs and the failure goes.
    await page.waitForTimeout(Math.max(0, away + 14000 - Date.now()));
    await byId('start-routing').click();
    await byId('stop-routing').waitFor({ timeout: 30000 });
    if (await byId('problem-box').count()) throw new Error('the failed start still shows while routing runs');
    if (await byId('overview-error').count()) throw new Error('an error still shows while routing runs');
    await shot('states-start-after-offline');
    await byId('stop-routing').click();
    await byId('start-routing').waitFor({ timeout: 30000 });
  } else {
    // Not admitted: the words say what it is and what to do; the helper still counts as there.
    await byId('screen-overview').waitFor({ timeout: 20000 });
    await waitText('overview-error', /join the group tarnwick/, 20000);
    if (!/code: unauthorized/.test(await text('overview-error'))) throw new Error('the code is not kept');
    if ((await text('helper-connection')) === 'Helper not installed') throw new Error('a helper that answers shows as not installed');
    // Nothing to press that the helper would refuse: no start, no stop, no install.
    for (const id of ['start-routing', 'stop-routing', 'overview-settings']) {
      if (await byId(id).count()) throw new Error(`a user the helper does not admit is offered ${id}`);
    }
    await waitText('session-text', /This user isn't admitted by the helper/);
    if ((await text('session-pill')) !== 'NOT ADMITTED') throw new Error('the session pill does not say so');
    if ((await text('readout-helper')) !== 'NO ACCESS') throw new Error('the helper read-out does not say so');
    if (/approve|System Settings|this Mac/.test(await page.locator('body').innerText())) throw new Error('macOS words on Linux');
    await shot('states-not-admitted');
    // The wizard's routing step says the same, and offers no start either.
    await byId('nav-add-phone').click();
    await byId('wizard').waitFor();
    for (let i = 0; i < 3 && (await byId('wizard-step').getAttribute('data-step')) !== 'Network'; i++) {
      await byId('wizard-next').click();
      await page.waitForTimeout(400);
    }
    await waitText('wizard-note', /join the group tarnwick.*code: unauthorized/);
    if (await byId('wizard-start-routing').count()) throw new Error('the wizard offers a start to a user the helper does not admit');
    await shot('states-not-admitted-wizard');
    // Settings: the helper is there; the way to fix it is said where the user acts.
    await byId('nav-settings').click();
    await byId('screen-settings').waitFor();
    await waitText('settings-not-admitted', /join the group tarnwick.*code: unauthorized/);
    await shot('states-not-admitted-settings');
  }
  if (pageErrors.length) throw new Error(`page errors: ${pageErrors.join('; ')}`);
  step('done');
} catch (e) {
  await page.screenshot({ path: `${shots}/states-failure-${phase}.png` }).catch(() => undefined);
  console.error(`states: FAILED: ${e?.stack || e}`);
  process.exitCode = 1;
} finally {
  await browser.close();
}
