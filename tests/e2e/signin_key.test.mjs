// An API key typed on the sign-in screen is tried with the cloud before the program keeps it: a key the
// cloud refuses is no sign-in, and the user reads the cloud's reason where they typed the key.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';

import { launchBrowser } from './lib/browser.mjs';
import { startProgram } from './lib/program.mjs';

let browser;

before(async () => {
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
});

test('a key the cloud refuses leaves the user signed out, with the cloud\'s reason on screen', async (t) => {
  const { cloud, home, host } = await startProgram(t, {}, 'tovren-e2e-key-');
  const page = await browser.newPage({ viewport: { width: 1100, height: 760 } });
  t.after(() => page.close());
  await page.goto(host.ready.urls.app);
  await page.locator('#welcome').waitFor();
  await page.getByRole('button', { name: 'Email code, password, or pair code' }).click();
  await page.locator('.tabs button[data-tab="pair"]').click();

  // A key without the prefix is refused by the program itself.
  await page.locator('#apiKey').fill('TVR_typed_in_capitals');
  await page.getByRole('button', { name: 'Save' }).click();
  await page.waitForFunction(() => document.getElementById('welcomeNotice').textContent.includes("keys start with 'tvr_'"));

  // The next key: the cloud takes a moment and answers 401. The earlier error is gone while it is checked.
  await cloud.control('POST', '/__fake/faults', {
    method: 'GET', path: '/api/mobile/bootstrap', status: 401, body: JSON.stringify({ error: 'Invalid API key' }),
    delayMs: 1500,
  });
  await page.locator('#apiKey').fill('tvr_not_a_real_key');
  await page.getByRole('button', { name: 'Save' }).click();
  await page.locator('#welcomeNotice').waitFor({ state: 'hidden', timeout: 1000 });
  await page.waitForFunction(
    () => document.getElementById('welcomeNotice').textContent === 'The API key was not accepted: Invalid API key',
    null, { timeout: 15000 });
  assert.equal(await page.locator('#welcomeNotice').isVisible(), true);
  assert.equal(await page.locator('#welcome').isVisible(), true);
  assert.equal(await page.locator('#shell').isVisible(), false);

  const state = await (await fetch(`http://127.0.0.1:${host.ready.port}/local-api/state`,
    { headers: { 'X-Tovren-Desktop-Token': host.ready.token } })).json();
  assert.equal(state.authenticated, false);
  // The key went out once, for its check, and is stored nowhere.
  const sent = (await cloud.control('GET', '/__fake/requests')).filter((r) => r.headers.authorization);
  assert.deepEqual(sent.map((r) => `${r.method} ${r.target} ${r.headers.authorization}`),
    ['GET /api/mobile/bootstrap Bearer tvr_not_a_real_key']);
  const stored = JSON.parse(readFileSync(join(home.dir, 'config.json'), 'utf8'));
  assert.equal(stored.apiKey ?? null, null);

  // A key the cloud takes signs in.
  await cloud.control('POST', '/__fake/users',
    { token: 'tvr_good_key', user: { id: 'usr_k', email: 'key@example.com', name: 'Key' }, password: '' });
  await page.locator('#apiKey').fill('tvr_good_key');
  await page.getByRole('button', { name: 'Save' }).click();
  await page.locator('#shell').waitFor({ timeout: 15000 });
});

test('a stored sign-in the cloud refuses has ended, and the sign-in screen says so', async (t) => {
  const { cloud, host } = await startProgram(t, { sessionToken: 'tok_expired', userEmail: 'test@example.com' },
    'tovren-e2e-expired-');
  const page = await browser.newPage({ viewport: { width: 1100, height: 760 } });
  t.after(() => page.close());
  await page.goto(host.ready.urls.app);
  await page.waitForFunction(
    () => document.getElementById('welcomeNotice').textContent === 'Your sign-in has expired. Sign in again.',
    null, { timeout: 15000 });
  assert.equal(await page.locator('#welcome').isVisible(), true);
  assert.equal(await page.locator('#shell').isVisible(), false);
  const refused = async () => (await cloud.control('GET', '/__fake/requests'))
    .filter((r) => r.headers.authorization === 'Bearer tok_expired').length;
  const sent = await refused();
  assert.ok(sent >= 1 && sent <= 3, `the refused token went out ${sent} times`);

  // Signing in again takes the message away.
  const r = await fetch(`http://127.0.0.1:${host.ready.port}/local-api/auth/password`, {
    method: 'POST',
    headers: { 'X-Tovren-Desktop-Token': host.ready.token, 'Content-Type': 'application/json' },
    body: JSON.stringify({ email: 'test@example.com', password: 'secret' }),
  });
  assert.equal(r.status, 200);
  await page.locator('#shell').waitFor({ timeout: 15000 });
  await page.waitForFunction(() => document.getElementById('noticeText').textContent === 'Connected to Tovren');
  assert.equal(await refused(), sent);
});
