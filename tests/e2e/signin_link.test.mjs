// A sign-in link that no sign-in here asked for: the main window asks whether to sign in to the account
// the link names, over whichever screen shows, and answers for that link only.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';

import { launchBrowser } from './lib/browser.mjs';
import { openPage, waitForRequest } from './lib/pagekit.mjs';
import { startTestHost } from './lib/procs.mjs';
import { startProgram } from './lib/program.mjs';

let host;
let browser;

before(async () => {
  host = await startTestHost();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await host?.close();
});

function snapshot(overrides = {}) {
  const base = {
    authenticated: false, user: null, orgs: [], transcripts: [], pendingSpool: [], activeMeeting: null,
    activeLiveTranscript: null, detectedCall: null, uploadProgress: { active: false, label: '', percent: 0 },
    statusBanner: null, emailMagicCodeAvailable: true, hotkeyLabel: 'Right Alt', pendingSignInLink: null,
    permissions: { microphone: 'granted', systemAudio: 'ready', accessibility: 'granted' },
    pillState: { visible: false, kind: 'listening', label: '', latched: false, capturing: false },
    glossary: [], dictationHistory: [], inputDevices: ['USB Mic'], activeMicName: 'USB Mic',
    config: { meetingMode: 'flagship', callDetectionEnabled: true, callDetectionMode: 'auto_record', excludedApps: [],
      serverUrl: 'https://cloud.tovren.app', activeOrgId: null },
  };
  return { ...base, ...overrides, config: { ...base.config, ...(overrides.config ?? {}) } };
}

const MARKUP_EMAIL = '<img src=x onerror="window.hacked=1">@example.com';

test('the question shows the e-mail as text and answers for its own link', async () => {
  let answer = { status: 200, body: { ok: true } };
  const { page, requests } = await openPage(browser, host.ready.urls.app, {
    viewport: { width: 1100, height: 760 },
    state: snapshot({ pendingSignInLink: { email: MARKUP_EMAIL, id: 4 } }),
    reply: (r) => (r.path.startsWith('/local-api/auth/link-') ? answer : undefined),
  });
  await page.locator('#linkAsk').waitFor();
  // Over the sign-in screen, which still shows behind it.
  assert.equal(await page.locator('#welcome').isVisible(), true);
  assert.equal(await page.locator('#linkAskTitle').textContent(), `Sign in as ${MARKUP_EMAIL}?`);
  assert.equal(await page.locator('#linkAsk img').count(), 0);
  assert.equal(await page.evaluate(() => window.hacked), undefined);
  assert.equal(await page.locator('#linkAskSwitch').isVisible(), false);

  await page.getByRole('button', { name: 'Ignore' }).click();
  const ignored = await waitForRequest(requests, '/local-api/auth/link-ignore', 'POST');
  assert.deepEqual(ignored.body, { id: 4 });
  assert.equal(ignored.token, host.ready.token);

  // A refusal is shown as the program says it; the question stays while the program holds it.
  answer = { status: 409, body: { error: 'This sign-in link is no longer waiting for an answer.' } };
  const from = requests.length;
  await page.locator('#linkAsk').getByRole('button', { name: 'Sign in' }).click();
  const signIn = await waitForRequest(requests, '/local-api/auth/link-sign-in', 'POST', from);
  assert.deepEqual(signIn.body, { id: 4 });
  await page.waitForFunction(() => document.getElementById('welcomeNotice').textContent.startsWith('This sign-in link'));
  assert.equal(await page.locator('#linkAsk').isVisible(), true);
  await page.close();
});

test('signed in, the question says it switches accounts; without one the page shows none', async () => {
  const asked = await openPage(browser, host.ready.urls.app, {
    state: snapshot({ authenticated: true, user: { email: 'me@example.com' }, pendingSignInLink: { email: null, id: 9 } }),
  });
  await asked.page.locator('#linkAsk').waitFor();
  assert.equal(await asked.page.locator('#shell').isVisible(), true);
  assert.equal(await asked.page.locator('#linkAskTitle').textContent(), 'Sign in with this link?');
  assert.equal(await asked.page.locator('#linkAskSwitch').isVisible(), true);
  await asked.page.close();

  const none = await openPage(browser, host.ready.urls.app, { state: snapshot() });
  await none.page.locator('#welcome').waitFor();
  assert.equal(await none.page.locator('#linkAsk').isVisible(), false);
  await none.page.close();
});

// The whole program started with a link: the question comes from the program, and nothing is signed in
// until the user presses Sign in.
test('a start with a link asks first, then signs in when the user says so', async (t) => {
  const { cloud, host: program, events } = await startProgram(t, {}, 'tovren-e2e-link-', {
    args: ['tovren://open?token=tok_link'],
    beforeStart: (c) => c.control('POST', '/__fake/users',
      { token: 'tok_link', user: { id: 'usr_l', email: 'link@example.com', name: 'Linked' }, password: 'x' }),
  });
  const page = await browser.newPage({ viewport: { width: 1100, height: 760 } });
  t.after(() => page.close());
  await page.goto(program.ready.urls.app);
  await page.locator('#linkAsk').waitFor({ timeout: 15000 });
  assert.equal(await page.locator('#linkAskTitle').textContent(), 'Sign in as link@example.com?');
  const state = await (await fetch(`http://127.0.0.1:${program.ready.port}/local-api/state`,
    { headers: { 'X-Tovren-Desktop-Token': program.ready.token } })).json();
  assert.equal(state.authenticated, false);
  assert.equal(JSON.stringify(state).includes('tok_link'), false);
  const sent = (await cloud.control('GET', '/__fake/requests')).filter((r) => r.headers.authorization);
  assert.deepEqual(sent.map((r) => `${r.method} ${r.target} ${r.headers.authorization}`),
    ['GET /api/mobile/bootstrap Bearer tok_link']);

  await page.locator('#linkAsk').getByRole('button', { name: 'Sign in' }).click();
  await events.waitFor((e) => e.name === 'state' && e.data.authenticated === true && e.data.user?.email === 'link@example.com',
    15000, 'signed in as the link\'s account');
  await page.locator('#linkAsk').waitFor({ state: 'hidden' });
  await page.locator('#shell').waitFor();
});
