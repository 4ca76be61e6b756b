// The main page's Settings view: the permission buttons and Sign out, with the exact requests they send and
// what the page shows after them.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { noticeText, signedInSnapshot, sleep, useAppPage } from './lib/appkit.mjs';
import { waitForRequest } from './lib/pagekit.mjs';

const app = useAppPage();
const snapshot = signedInSnapshot;

const open = app.open;

async function openSettings(options) {
  const opened = await open(options);
  await opened.page.locator('#shell').waitFor();
  await opened.page.locator('nav button[data-nav="settings"]').click();
  await opened.page.locator('#view-settings').waitFor();
  return opened;
}

test('permission buttons: each posts its action and reads the state again after the settings had time to open', async () => {
  let permissions = { microphone: 'denied', systemAudio: 'needed', accessibility: 'denied' };
  const stateReads = [];
  let fail = false;
  const { page, requests } = await openSettings({
    state: () => { stateReads.push(Date.now()); return snapshot({ permissions }); },
    reply: () => (fail ? { status: 500, body: { error: 'Settings could not be opened' } } : undefined),
  });
  assert.equal(await page.locator('#permMic').textContent(), 'Blocked in System Settings');
  assert.equal(await page.locator('#permAudio').textContent(), 'Needs System Audio permission');
  assert.match(await page.locator('#permAx').textContent(), /^Clipboard fallback active/);

  const cases = [
    ['#btnGrantMic', '/local-api/permissions/action', { action: 'request_mic' }, 700, null],
    ['#btnMicSettings', '/local-api/permissions/action', { action: 'open_mic_settings' }, 700, null],
    ['#btnAudioSettings', '/local-api/permissions/action', { action: 'open_system_audio_settings' }, 700, null],
    ['#btnAxSettings', '/local-api/permissions/action', { action: 'open_accessibility_settings' }, 700, null],
    ['#btnAxReset', '/local/permissions/reset-accessibility', null, 900,
      'Cleared stale Accessibility entry and opened Settings. Toggle Tovren Desktop on.'],
    ['#btnCheckLevel', '/local-api/permissions/action', { action: 'test_audio_meters' }, null, 'Speak now to check your microphone level.'],
  ];
  for (const [button, path, body, delay, notice] of cases) {
    const at = requests.length;
    const reads = stateReads.length;
    const clicked = Date.now();
    await page.locator(button).click();
    await waitForRequest(requests, path, 'POST', at);
    assert.deepEqual(requests.slice(at).map((r) => [r.path, r.body]), [[path, body]], button);
    if (notice) await page.waitForFunction((t) => document.getElementById('noticeText').textContent === t, notice);
    if (delay === null) {
      await sleep(1100);
      assert.equal(stateReads.length, reads, button);
      continue;
    }
    // The read comes once, after the delay (later on a loaded machine); the next case starts after it.
    for (let i = 0; i < 250 && stateReads.length === reads; i++) await sleep(20);
    assert.equal(stateReads.length, reads + 1, button);
    assert.ok(stateReads[reads] - clicked >= delay - 50, `${button}: state read ${stateReads[reads] - clicked} ms after the click`);
    await sleep(300);
    assert.equal(stateReads.length, reads + 1, `${button}: read more than once`);
  }

  // The reload shows what the user granted meanwhile.
  permissions = { microphone: 'granted', systemAudio: 'ready', accessibility: 'granted' };
  await page.locator('#btnMicSettings').click();
  await page.waitForFunction(() => document.getElementById('permMic').textContent === 'Granted');
  assert.equal(await page.locator('#btnGrantMic').isVisible(), false);
  assert.equal(await page.locator('#permAudio').textContent(), 'Ready (PulseAudio / PipeWire output monitor active)');
  assert.match(await page.locator('#permAx').textContent(), /^Granted/);

  fail = true;
  const reads = stateReads.length;
  for (const button of ['#btnAxSettings', '#btnAxReset']) {
    await page.evaluate(() => { document.getElementById('noticeText').textContent = ''; });
    await page.locator(button).click();
    await page.waitForFunction(() => document.getElementById('noticeText').textContent === 'Settings could not be opened');
    assert.match(await page.locator('#noticeBar').getAttribute('class'), /error/);
  }
  await sleep(1100);
  assert.equal(stateReads.length, reads);
  await page.close();
});

test('sign out: posts the logout and shows the sign-in screen, also after a local visit; a failure changes nothing', async () => {
  let signedIn = false;
  let fail = false;
  let stateReads = 0;
  const { page, requests, stream } = await open({
    state: () => { stateReads += 1; return snapshot({ authenticated: signedIn, user: signedIn ? { email: 'me@example.com' } : null }); },
    reply: (r) => {
      if (r.path !== '/local-api/auth/logout') return undefined;
      if (fail) return { status: 500, body: { error: 'Keyring locked' } };
      signedIn = false;
      return undefined;
    },
  });
  // The user looked around signed out, then signed in from elsewhere.
  await page.locator('#welcome').waitFor();
  await page.getByRole('button', { name: 'Open local workspace & permissions' }).click();
  await page.locator('#view-settings').waitFor();
  assert.equal(await page.locator('#accountRow').isVisible(), false);
  await stream.waitForConnection(1);
  signedIn = true;
  stream.push('state', snapshot({ authenticated: true, user: { email: 'me@example.com' } }));
  await page.locator('#accountRow').waitFor();
  assert.equal(await page.locator('#accountTitle').textContent(), 'me@example.com');

  fail = true;
  const reads = stateReads;
  await page.getByRole('button', { name: 'Sign out' }).click();
  await waitForRequest(requests, '/local-api/auth/logout', 'POST');
  await sleep(300);
  assert.equal(stateReads, reads);
  assert.equal(await page.locator('#shell').isVisible(), true);
  assert.equal(await page.locator('#noticeBar').isVisible(), false);

  fail = false;
  await page.getByRole('button', { name: 'Sign out' }).click();
  await page.locator('#welcome').waitFor();
  assert.equal(await page.locator('#shell').isVisible(), false);
  assert.deepEqual(requests.map((r) => [r.method, r.path, r.raw]),
    [['POST', '/local-api/auth/logout', null], ['POST', '/local-api/auth/logout', null]]);
  assert.equal(await noticeText(page), '');
  await page.close();
});

test('server address: a change that signs out says so first; the sign-in screen names the server; signing in again lands on Meetings', async () => {
  let signedIn = true;
  let server = 'https://cloud.tovren.app';
  const { page, requests } = await openSettings({
    state: () => snapshot({ authenticated: signedIn, user: signedIn ? { email: 'me@example.com' } : null,
      config: { ...snapshot().config, serverUrl: server } }),
    reply: (r) => {
      if (r.path === '/local-api/auth/logout') { signedIn = false; return undefined; }
      if (r.path !== '/local-api/config') return undefined;
      if (r.body.serverUrl.includes('htps')) {
        return { status: 400, body: { error: 'Server URL must be an http or https address, such as https://cloud.tovren.app', refused: 'serverUrl' } };
      }
      // Another server signs out, as the program does.
      if (!r.body.serverUrl.includes('cloud.tovren.app')) signedIn = false;
      server = r.body.serverUrl.trim();
      return undefined;
    },
  });
  const configPosts = () => requests.filter((r) => r.path === '/local-api/config');
  // The same server written another way keeps the sign-in: saved at once.
  await page.locator('#serverInput').fill('cloud.tovren.app/');
  await page.locator('#btnServerSave').click();
  await waitForRequest(requests, '/local-api/config', 'POST');
  assert.equal(await page.locator('#btnServerSave').textContent(), 'Save');

  // A typo is refused by the program with its reason.
  await page.locator('#serverInput').fill('htps//cloud.example');
  await page.locator('#btnServerSave').click();
  assert.equal(configPosts().length, 1, 'asked first');
  assert.equal(await page.locator('#btnServerSave').textContent(), 'Save and sign out');
  assert.match(await noticeText(page), /^Saving htps\/\/cloud\.example signs you out of https:\/\/cloud\.tovren\.app\./);
  await page.locator('#btnServerSave').click();
  await page.waitForFunction(() => document.getElementById('noticeText').textContent.startsWith('Server URL must be'));
  assert.equal(await page.locator('#shell').isVisible(), true);

  // Changing the text asks again; the second Save of the same address makes the change.
  await page.locator('#serverInput').fill('https://self.example');
  assert.equal(await page.locator('#btnServerSave').textContent(), 'Save');
  await page.locator('#btnServerSave').click();
  assert.equal(configPosts().length, 2);
  await page.locator('#btnServerSave').click();
  await page.locator('#welcome').waitFor();
  assert.deepEqual(configPosts().at(-1).body, { serverUrl: 'https://self.example' });
  assert.equal(await page.locator('#welcomeServer').textContent(), 'Signing in to https://self.example');

  // Signed in again (after Sign out from Settings): the shell opens on Meetings.
  signedIn = true;
  await page.evaluate(() => loadState());
  await page.locator('#shell').waitFor();
  await page.locator('nav button[data-nav="settings"]').click();
  await page.getByRole('button', { name: 'Sign out' }).click();
  await page.locator('#welcome').waitFor();
  signedIn = true;
  await page.evaluate(() => loadState());
  await page.locator('#shell').waitFor();
  assert.equal(await page.locator('#view-meetings').isVisible(), true);
  assert.equal(await page.locator('#view-settings').isVisible(), false);
  await page.close();
});
