// The whole program with a cloud whose workspace load fails at first (a 500, as a cloud that is down or a
// network not up yet after a wake): the main page says the meetings could not be loaded, with the cloud's
// reason, also after a reload, and the meetings appear by themselves once the cloud answers again.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';

import { launchBrowser } from './lib/browser.mjs';
import { startProgram } from './lib/program.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const listText = (page) => page.locator('#meetingsList').textContent();

test('a workspace that did not load says why and loads again by itself once the cloud answers', { timeout: 120000 }, async (t) => {
  const { cloud, host } = await startProgram(t, { apiKey: 'tok_test' }, 'tovren-e2e-load-', {
    beforeStart: async (c) => {
      await c.control('POST', '/__fake/transcripts', { id: 'tr_load', title: 'Quarterly planning', createdAt: new Date().toISOString() });
      await c.control('POST', '/__fake/faults', {
        method: 'GET', path: '/api/mobile/bootstrap', status: 500, body: JSON.stringify({ error: 'Workspace store unavailable' }),
        times: -1,
      });
    },
  });
  const started = Date.now();
  const page = await browser.newPage({ viewport: { width: 1100, height: 760 } });
  t.after(() => page.close());
  await page.goto(host.ready.urls.app);
  await page.locator('#shell').waitFor();

  // While the cloud refuses, the list never reads as an empty account, and a reloaded page says the same.
  await page.waitForFunction(() => document.getElementById('meetingsList').textContent.includes('could not be loaded'), null,
    { timeout: 15000 });
  for (let i = 0; Date.now() - started < 6000; i++) {
    const text = await listText(page);
    assert.doesNotMatch(text, /No meetings yet/);
    assert.match(text, /Your meetings could not be loaded: Workspace store unavailable\. Trying again automatically\./);
    if (i === 2) {
      await page.reload();
      await page.locator('#shell').waitFor();
      await page.waitForFunction(() => document.getElementById('meetingsList').textContent.includes('could not be loaded'));
      // The vocabulary comes with the workspace: it is not shown as empty either.
      await page.locator('nav button[data-nav="dictation"]').click();
      assert.equal(await page.locator('#termChips').textContent(), 'Your vocabulary could not be loaded. Trying again automatically.');
      await page.locator('nav button[data-nav="meetings"]').click();
    }
    await page.waitForTimeout(500);
  }
  const refused = (await cloud.control('GET', '/__fake/requests')).filter((r) => r.target === '/api/mobile/bootstrap');
  assert.ok(refused.length >= 2, `tried again while refused (${refused.length} loads)`);

  // The cloud recovers: the meetings come without a click, and the failure is no longer said.
  await cloud.control('DELETE', '/__fake/faults');
  const recovered = Date.now();
  await page.locator('.mrow', { hasText: 'Quarterly planning' }).waitFor({ timeout: 60000 });
  assert.ok(Date.now() - recovered < 60000);
  assert.doesNotMatch(await listText(page), /could not be loaded/);
  const state = await (await fetch(`http://127.0.0.1:${host.ready.port}/local-api/state`,
    { headers: { 'X-Tovren-Desktop-Token': host.ready.token } })).json();
  assert.equal(state.workspaceLoadError, null);

  // Once loaded it stops asking.
  const loads = (await cloud.control('GET', '/__fake/requests')).filter((r) => r.target === '/api/mobile/bootstrap').length;
  await page.waitForTimeout(4000);
  assert.equal((await cloud.control('GET', '/__fake/requests')).filter((r) => r.target === '/api/mobile/bootstrap').length, loads);
});
