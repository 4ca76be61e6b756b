// The whole program with a cloud that fails now and then: a workspace load that fails at first (a 500, as a
// cloud that is down or a network not up yet after a wake) is said with the cloud's reason, also after a
// reload, and the meetings appear by themselves once the cloud answers again; a workspace switched to shows
// only its own meetings; a refused save of notes is said and sent again; and the text typed in one meeting
// stays with it when the program opens the live meeting.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';

import { launchBrowser } from './lib/browser.mjs';
import { startProgram } from './lib/program.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const listText = (page) => page.locator('#meetingsList').textContent();
const noticeOf = (page) => page.locator('#noticeText').textContent();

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

const cloudGet = async (cloud, path) => (await fetch(cloud.baseUrl + path, { headers: { Authorization: 'Bearer tok_test' } })).json();
const rowTitles = (page) => page.locator('#meetingsList .mrow .t').allTextContents();

test('a workspace is shown only with its own meetings: a failed switch, a refused search, a share', { timeout: 120000 }, async (t) => {
  const { cloud, host } = await startProgram(t, { apiKey: 'tok_test' }, 'tovren-e2e-orgs-', {
    beforeStart: async (c) => {
      await c.control('POST', '/__fake/settings', { orgs: [{ id: 'org_nw', name: 'Northwind Labs' }, { id: 'org_acme', name: 'Acme Health' }] });
      const now = new Date().toISOString();
      await c.control('POST', '/__fake/transcripts', { id: 'tr_me', title: 'My own notes', createdAt: now });
      await c.control('POST', '/__fake/transcripts', { id: 'tr_nw', title: 'Northwind roadmap', orgId: 'org_nw', createdAt: now });
      await c.control('POST', '/__fake/transcripts', { id: 'tr_acme', title: 'Acme intake', orgId: 'org_acme', createdAt: now });
    },
  });
  const page = await browser.newPage({ viewport: { width: 1100, height: 760 } });
  t.after(() => page.close());
  await page.goto(host.ready.urls.app);
  await page.locator('.mrow', { hasText: 'My own notes' }).waitFor();

  await page.locator('#orgSelect').selectOption('org_nw');
  await page.locator('.mrow', { hasText: 'Northwind roadmap' }).waitFor();
  assert.deepEqual(await rowTitles(page), ['Northwind roadmap']);

  // Acme's load is refused once, slowly: Northwind's meetings are never shown under Acme (neither while the
  // switch is on its way nor after), the failure is said, and Acme's own come with the retry.
  await cloud.control('POST', '/__fake/faults', { method: 'GET', path: '/api/mobile/bootstrap', status: 500, delayMs: 1500,
    body: JSON.stringify({ error: 'Workspace store unavailable' }) });
  await page.locator('#orgSelect').selectOption('org_acme');
  let saidFailed = false;
  for (const started = Date.now(); Date.now() - started < 15000;) {
    const text = await listText(page);
    assert.doesNotMatch(text, /Northwind roadmap/);
    saidFailed ||= /Your meetings could not be loaded: .*Workspace store unavailable.*Trying again automatically\./.test(text);
    if (saidFailed && /Acme intake/.test(text)) break;
    await page.waitForTimeout(150);
  }
  assert.ok(saidFailed, 'the failed load was said');
  assert.deepEqual(await rowTitles(page), ['Acme intake']);
  assert.doesNotMatch(await listText(page), /could not be loaded/);

  // A search the cloud refuses says so; it is not "No matching meetings".
  await cloud.control('POST', '/__fake/faults', { method: 'GET', path: '/api/transcripts', status: 503,
    body: JSON.stringify({ error: 'Search is down' }) });
  await page.locator('#searchInput').fill('zebra');
  await page.waitForFunction(() => document.getElementById('meetingsList').textContent.includes('Search failed'));
  assert.match(await listText(page), /Search failed: .*Search is down.*\. Showing the meetings on this computer that match\./);
  assert.doesNotMatch(await listText(page), /No matching meetings/);
  await page.locator('#searchInput').fill('');

  // Made private from Acme's list, the meeting leaves that list at once.
  await page.locator('.mrow', { hasText: 'Acme intake' }).click();
  await page.waitForFunction(() => document.getElementById('titleInput').value === 'Acme intake');
  assert.equal(await page.locator('#accessSelect').inputValue(), 'org_acme');
  await page.locator('#accessSelect').selectOption('');
  await page.waitForFunction(() => document.getElementById('noticeText').textContent === 'Set to Private (Only me).');
  await page.getByRole('button', { name: '\u2190 All meetings' }).click();
  await page.waitForFunction(() => !document.getElementById('meetingsList').textContent.includes('Acme intake'));
  assert.match(await listText(page), /No meetings yet/);
});

test('notes the cloud refuses once are said to be unsaved and reach the cloud by themselves', { timeout: 120000 }, async (t) => {
  const { cloud, host } = await startProgram(t, { apiKey: 'tok_test' }, 'tovren-e2e-notes-', {
    beforeStart: (c) => c.control('POST', '/__fake/transcripts', { id: 'tr_notes', title: 'Budget review', meetingNotes: 'old notes',
      createdAt: new Date().toISOString() }),
  });
  const page = await browser.newPage({ viewport: { width: 1100, height: 760 } });
  t.after(() => page.close());
  await page.goto(host.ready.urls.app);
  await page.locator('.mrow', { hasText: 'Budget review' }).click();
  await page.waitForFunction(() => document.getElementById('titleInput').value === 'Budget review');
  await page.locator('.dtabs button[data-dtab="notes"]').click();
  await cloud.control('POST', '/__fake/faults', { method: 'PATCH', path: '/api/transcripts/tr_notes', status: 503,
    body: JSON.stringify({ error: 'Service Unavailable' }) });
  const typed = Date.now();
  await page.locator('#notesArea').fill('Budget: 40k for hiring');
  // Meanwhile the page says the notes are not saved yet, and keeps them.
  await page.waitForFunction(() => /^Not saved: .+\. Trying again\.\.\.$/.test(document.getElementById('notesHint').textContent));
  assert.match(await noticeOf(page), /^Not saved: .+\. Trying again\.\.\.$/);
  assert.equal(await page.locator('#notesArea').inputValue(), 'Budget: 40k for hiring');
  // With the page left open, the cloud holds the new text within 30 s.
  for (;;) {
    const { transcript } = await cloudGet(cloud, '/api/transcripts/tr_notes');
    if (transcript.meetingNotes === 'Budget: 40k for hiring') break;
    assert.ok(Date.now() - typed < 30000, `the cloud still holds ${JSON.stringify(transcript.meetingNotes)}`);
    await page.waitForTimeout(250);
  }
  await page.waitForFunction(() => document.getElementById('notesHint').textContent === 'Saved');
  assert.equal(await page.locator('#noticeBar').isVisible(), false);

  // A refused title goes back to the title the cloud keeps, with the reason.
  await cloud.control('POST', '/__fake/faults', { method: 'PATCH', path: '/api/transcripts/tr_notes', status: 503,
    body: JSON.stringify({ error: 'Service Unavailable' }) });
  await page.locator('#titleInput').fill('Budget review (final)');
  await page.locator('#titleInput').press('Enter');
  await page.waitForFunction(() => document.getElementById('noticeText').textContent.startsWith('The title could not be saved: '));
  assert.equal(await page.locator('#titleInput').inputValue(), 'Budget review');
  assert.match(await noticeOf(page), /^The title could not be saved: .+\. It is back to \u201cBudget review\u201d\.$/);
  assert.equal((await cloudGet(cloud, '/api/transcripts/tr_notes')).transcript.title, 'Budget review');
  await page.getByRole('button', { name: '\u2190 All meetings' }).click();
  assert.deepEqual(await rowTitles(page), ['Budget review']);
});

test('the live meeting started from the tray while a meeting\'s notes have the focus gets none of them', { timeout: 120000 }, async (t) => {
  const { cloud, host, events } = await startProgram(t, { apiKey: 'tok_test' }, 'tovren-e2e-tray-', {
    beforeStart: (c) => c.control('POST', '/__fake/transcripts', { id: 'tr_private', title: 'One to one', meetingNotes: '',
      createdAt: new Date().toISOString() }),
  });
  const page = await browser.newPage({ viewport: { width: 1100, height: 760 } });
  t.after(() => page.close());
  await page.goto(host.ready.urls.app);
  await page.locator('.mrow', { hasText: 'One to one' }).click();
  await page.waitForFunction(() => document.getElementById('titleInput').value === 'One to one');
  await page.locator('.dtabs button[data-dtab="notes"]').click();
  await page.locator('#notesArea').fill('salary numbers for Tom');
  host.proc.send({ cmd: 'tray', item: 'start_stop' });
  await page.locator('#liveBar').waitFor({ timeout: 15000 });
  const live = await events.waitFor((e) => e.name === 'state' && e.data.activeMeeting, 15000, 'the live meeting');
  await page.waitForFunction((title) => document.getElementById('titleInput').value === title, live.data.activeMeeting.title);
  assert.equal(await page.locator('#notesArea').inputValue(), '');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'notesArea');
  await page.locator('#notesArea').pressSequentially('agenda');
  await page.waitForFunction(() => document.getElementById('notesHint').textContent === 'Saved');
  await page.locator('#askInput').focus();
  host.proc.send({ cmd: 'tray', item: 'start_stop' });
  await events.waitFor((e) => e.name === 'state' && !e.data.activeMeeting && e.at > live.at, 20000, 'the meeting finished');
  await page.waitForTimeout(1000);

  // The private notes went to their own meeting only; the live meeting carries what was typed in it.
  const requests = await cloud.control('GET', '/__fake/requests');
  const carrying = requests.filter((r) => Buffer.from(r.bodyBase64, 'base64').includes('salary numbers'));
  assert.deepEqual(carrying.map((r) => r.method + ' ' + r.target), ['PATCH /api/transcripts/tr_private']);
  assert.equal((await cloudGet(cloud, '/api/transcripts/tr_private')).transcript.meetingNotes, 'salary numbers for Tom');
  assert.ok(requests.some((r) => Buffer.from(r.bodyBase64, 'base64').includes('agenda')), 'the live notes reached the cloud');
});
