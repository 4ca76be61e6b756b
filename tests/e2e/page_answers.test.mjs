// The main page answers the user where they look: a notice is on screen in every view and scroll, the
// detail view shows the meeting opened last, a control that sends waits for its answer, and a notice the
// program has taken back goes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { rm, truncate, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { signedInSnapshot, sleep, useAppPage } from './lib/appkit.mjs';
import { waitForRequest } from './lib/pagekit.mjs';

const app = useAppPage();

function meetings() {
  return {
    tx_a: { id: 'tx_a', title: 'Alpha', mode: 'flagship', segments: [{ speaker: 'A', start: 0, text: 'alpha words' }] },
    tx_b: { id: 'tx_b', title: 'Beta', mode: 'flagship', segments: [{ speaker: 'A', start: 0, text: 'beta words' }] },
  };
}
const idOf = (r) => decodeURIComponent(r.path.split('/')[3] ?? '');

// Whether the notice bar shows `text`, inside the window and not covered by anything.
function noticeOnScreen(page, text) {
  return page.evaluate((want) => {
    const bar = document.getElementById('noticeBar');
    if (bar.classList.contains('hidden') || document.getElementById('noticeText').textContent !== want) return false;
    const r = bar.getBoundingClientRect();
    if (r.width === 0 || r.height === 0 || r.top < 0 || r.left < 0 || r.bottom > innerHeight || r.right > innerWidth) return false;
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    return !!hit && bar.contains(hit);
  }, text);
}
async function waitNoticeOnScreen(page, text) {
  for (let i = 0; i < 100; i++) {
    if (await noticeOnScreen(page, text)) return;
    await sleep(50);
  }
  const seen = await page.evaluate(() => [document.getElementById('noticeBar').className, document.getElementById('noticeText').textContent,
    JSON.stringify(document.getElementById('noticeBar').getBoundingClientRect())]);
  assert.fail(`"${text}" is not on screen; the bar: ${seen.join(' | ')}`);
}

test('a failure in an open meeting is on screen there; a notice after a long scroll is in sight', async () => {
  const tx = meetings();
  let signedOut = false;
  const { page } = await app.open({
    state: () => (signedOut
      ? signedInSnapshot({ transcripts: Object.values(tx), statusBanner: { message: 'Server changed: signed out.', isError: false } })
      : signedInSnapshot({ transcripts: Object.values(tx) })),
    reply: (r) => {
      if (r.path.endsWith('/insights')) return { status: 502, body: { error: 'Summary service unavailable' } };
      if (r.path.endsWith('/export')) return { status: 502, body: { error: 'export is broken' } };
      if (r.path.endsWith('/share')) return { body: { shareUrl: 'https://x.example/s/1' } };
      if (r.path === '/local-api/config') { signedOut = true; return undefined; }
      if (r.method === 'GET') return { body: tx[idOf(r)] };
      return undefined;
    },
  });
  await page.locator('.mrow', { hasText: 'Alpha' }).click();
  await page.waitForFunction(() => document.getElementById('titleInput').value === 'Alpha');
  await page.locator('.dtabs button[data-dtab="summary"]').click();
  await page.getByRole('button', { name: 'Generate summary' }).click();
  await waitNoticeOnScreen(page, 'The summary could not be generated: Summary service unavailable.');
  assert.match(await page.locator('#noticeBar').getAttribute('class'), /error/);
  assert.equal(await page.getByRole('button', { name: 'Generate summary' }).isEnabled(), true);
  await page.locator('#exportSelect').selectOption('md');
  await waitNoticeOnScreen(page, 'The export could not be downloaded: export is broken.');
  await page.getByRole('button', { name: 'Copy link' }).click();
  await waitNoticeOnScreen(page, 'Share link copied to clipboard.');
  // The workspace still fits the window under the bar: its question field stays reachable.
  const ask = await page.locator('#askInput').boundingBox();
  assert.ok(ask && ask.y + ask.height <= 760, JSON.stringify(ask));

  // A server change saved at the bottom of a scrolled Settings view.
  await page.locator('nav button[data-nav="settings"]').click();
  await page.setViewportSize({ width: 1100, height: 420 });
  await page.locator('#serverInput').scrollIntoViewIfNeeded();
  assert.ok(await page.evaluate(() => document.getElementById('canvas').scrollTop) > 0, 'Settings is scrolled');
  await page.locator('#serverInput').fill('https://other.example');
  await page.locator('#btnServerSave').click();
  // Another server signs the user out: that is said first, and only a second Save makes the change.
  await waitNoticeOnScreen(page, 'Saving https://other.example signs you out of https://cloud.tovren.app. Press Save and sign out to switch servers, then sign in there.');
  await page.locator('#btnServerSave', { hasText: 'Save and sign out' }).click();
  await waitNoticeOnScreen(page, 'Server changed: signed out.');
  await page.close();
});

test('the detail view shows the meeting opened last, and shows one loading as loading', async () => {
  const tx = meetings();
  const { page } = await app.open({
    state: signedInSnapshot({ transcripts: Object.values(tx) }),
    reply: async (r) => {
      if (r.method !== 'GET') return undefined;
      if (idOf(r) === 'tx_a') await sleep(6000);
      return { body: tx[idOf(r)] };
    },
  });
  await page.locator('.mrow', { hasText: 'Alpha' }).click();
  await sleep(300);
  if (await page.locator('#btnAllMeetings').isVisible()) await page.locator('#btnAllMeetings').click();
  await page.locator('.mrow', { hasText: 'Beta' }).click();
  await page.waitForFunction(() => document.getElementById('titleInput').value === 'Beta');
  await sleep(9000);
  assert.equal(await page.locator('#titleInput').inputValue(), 'Beta');
  assert.equal(await page.locator('#turns').textContent(), 'Speaker A00:00beta words');
  assert.equal(await page.locator('#view-detail').isVisible(), true);

  // A meeting on its way shows as loading, with nothing of the one before; going back keeps the list.
  await page.getByRole('button', { name: '\u2190 All meetings' }).click();
  await page.locator('.mrow', { hasText: 'Alpha' }).click();
  await page.locator('#turns', { hasText: 'Loading meeting...' }).waitFor();
  assert.equal(await page.locator('#titleInput').inputValue(), '');
  await page.getByRole('button', { name: '\u2190 All meetings' }).click();
  await sleep(6500);
  assert.equal(await page.locator('#view-meetings').isVisible(), true);
  assert.equal(await page.locator('#view-detail').isVisible(), false);
  await page.close();
});

test('a control that sends waits for its answer, and a new attempt takes the last error away', async () => {
  let failFirst = true;
  const { page, requests } = await app.open({
    state: signedInSnapshot({ authenticated: false, user: null }),
    reply: async (r) => {
      if (r.path !== '/local-api/auth/password') return undefined;
      if (failFirst) { failFirst = false; return { status: 401, body: { error: 'Invalid email or password' } }; }
      await sleep(5000);
      return { status: 401, body: { error: 'Invalid email or password' } };
    },
  });
  await page.locator('#welcome').waitFor();
  await page.getByRole('button', { name: 'Email code, password, or pair code' }).click();
  await page.locator('.tabs button[data-tab="password"]').click();
  await page.locator('#pwEmail').fill('me@example.com');
  await page.locator('#pwPassword').fill('wrong');
  // Enter in the password field signs in, as the button does.
  await page.locator('#pwPassword').press('Enter');
  await page.locator('#welcomeNotice', { hasText: 'Invalid email or password' }).waitFor();

  const button = page.locator('#btnPwSignIn');
  const box = await button.boundingBox();
  const from = requests.length;
  await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
  await sleep(300);
  await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
  await page.locator('#pwPassword').press('Enter');
  assert.equal(await button.isDisabled(), true);
  assert.match(await button.getAttribute('class'), /busy/);
  assert.equal(await page.locator('#btnPwRegister').isDisabled(), true);
  assert.equal(await page.locator('#welcomeNotice').isVisible(), false, 'the last attempt\'s error is gone');
  await page.locator('#welcomeNotice', { hasText: 'Invalid email or password' }).waitFor({ timeout: 8000 });
  assert.equal(requests.slice(from).filter((r) => r.path === '/local-api/auth/password').length, 1);
  assert.equal(await button.isEnabled(), true);
  assert.doesNotMatch(await button.getAttribute('class'), /busy/);
  await page.close();
});

test('the vocabulary Add, Enter in its field and the chips each send once until answered', async () => {
  const held = [];
  const { page, requests } = await app.open({
    state: signedInSnapshot({ glossary: [{ id: 'g1', term: 'Kubernetes' }] }),
    reply: (r) => (r.method === 'GET' ? undefined : new Promise((resolve) => held.push(() => resolve(undefined)))),
  });
  await page.locator('nav button[data-nav="dictation"]').click();
  await page.locator('#termInput').fill('Tovren');
  await page.locator('#btnAddTerm').click();
  await page.locator('#termInput').press('Enter');
  await page.locator('#btnAddTerm').click({ force: true });
  await sleep(200);
  assert.equal(requests.filter((r) => r.path === '/local-api/glossary').length, 1);
  assert.equal(await page.locator('#btnAddTerm').isDisabled(), true);
  held.shift()();
  await page.waitForFunction(() => !document.getElementById('btnAddTerm').disabled);
  assert.equal(await page.locator('#termInput').inputValue(), '');

  // Two chip clicks before the first is saved would save a list without the first change.
  await page.locator('nav button[data-nav="settings"]').click();
  await page.locator('#appChips .chip', { hasText: 'Slack' }).click();
  await page.locator('#appChips .chip', { hasText: 'Zoom' }).click({ force: true });
  await sleep(200);
  assert.equal(requests.filter((r) => r.path === '/local-api/config').length, 1);
  held.shift()();
  await page.close();
});

test('Enter saves a speaker name and an excluded app; a paused meeting reads paused everywhere', async () => {
  const tx = meetings();
  const live = signedInSnapshot({
    activeMeeting: { sessionId: 'mtg_1', remoteTranscriptId: null, title: 'Standup', paused: true, elapsedSeconds: 65, liveNotes: '' },
  });
  let stopped = false;
  const { page, requests } = await app.open({
    state: () => (stopped ? signedInSnapshot({ transcripts: Object.values(tx) }) : live),
    reply: (r) => {
      if (r.path === '/local-api/meeting/stop') stopped = true;
      if (r.method === 'GET') return { body: tx[idOf(r)] };
      if (r.method === 'PATCH') return { body: { ...tx.tx_a, speakerNames: { A: r.body.speakerNames.A } } };
      return undefined;
    },
  });
  await page.locator('#btnOpenLive').click();
  assert.equal(await page.locator('#liveBarLine').textContent(), 'Recording paused');
  assert.equal(await page.locator('#livePill').textContent(), 'Paused01:05');
  assert.equal(await page.locator('#liveCardLine').textContent(), 'Paused');
  await page.locator('#btnDetailFinish').click();
  await page.locator('.mrow', { hasText: 'Alpha' }).click();
  await page.waitForFunction(() => document.getElementById('titleInput').value === 'Alpha');
  await page.locator('.turn .who').first().click();
  await page.locator('#renameInput').fill('Ann');
  await page.locator('#renameInput').press('Enter');
  const rename = await waitForRequest(requests, '/local-api/transcripts/tx_a', 'PATCH');
  assert.deepEqual(rename.body, { speakerNames: { A: 'Ann' }, replaceSpeakerNames: false });
  await page.locator('nav button[data-nav="settings"]').click();
  await page.locator('#excludeInput').fill('Jitsi');
  await page.locator('#excludeInput').press('Enter');
  const exclude = await waitForRequest(requests, '/local-api/config', 'POST');
  assert.deepEqual(exclude.body, { excludedApps: ['Jitsi'] });
  await page.close();
});

test('a notice the program takes back goes; the page\'s own notice stays', async () => {
  let banner = { message: "Saved 'Budget' offline. Sign in to sync and generate summary.", isError: false };
  const { page, stream } = await app.open({ state: () => signedInSnapshot({ statusBanner: banner }) });
  await page.locator('#noticeText', { hasText: "Saved 'Budget' offline" }).waitFor();
  await stream.waitForConnection(1);
  banner = null;
  stream.push('state', signedInSnapshot({ statusBanner: null }));
  await page.locator('#noticeBar').waitFor({ state: 'hidden' });

  await page.locator('nav button[data-nav="settings"]').click();
  await page.getByRole('button', { name: 'Check level' }).click();
  await page.locator('#noticeText', { hasText: 'Speak now to check your microphone level.' }).waitFor();
  stream.push('state', signedInSnapshot({ statusBanner: null }));
  await sleep(300);
  assert.equal(await page.locator('#noticeBar').isVisible(), true);
  await page.close();
});

// The program's own server refuses a file over its size limit before reading it: the page says so, with
// the refusal and the limit. (A sparse file: nothing is written to disk.)
test('an import over the size limit says why, with the local server\'s refusal and its limit', async (t) => {
  const big = join(tmpdir(), `tovren-e2e-big-${process.pid}.wav`);
  await writeFile(big, '');
  await truncate(big, 513 * 1024 * 1024);
  t.after(() => rm(big, { force: true }));
  const page = await app.browser.newPage();
  t.after(() => page.close());
  await page.goto(app.host.ready.urls.app);
  await page.getByRole('button', { name: 'Open local workspace & permissions' }).click();
  await page.locator('nav button[data-nav="meetings"]').click();
  await page.locator('#importFile').setInputFiles(big);
  await page.locator('#noticeText', { hasText: 'The file could not be imported (HTTP 413): Request body is too large (the limit is 512 MB).' })
    .waitFor({ timeout: 30000 });
  assert.match(await page.locator('#noticeBar').getAttribute('class'), /error/);
});

// A program message older than the page's own notice does not come back over it with every render; a newer
// one does.
test('the newest notice is shown, the page\'s or the program\'s', async () => {
  const tx = meetings();
  let banner = { at: Date.now() - 60000, message: "Saved 'Alpha'", isError: false };
  let label = 'Right Alt';
  const state = () => signedInSnapshot({ transcripts: Object.values(tx), orgs: [{ id: 'org_1', name: 'Team' }], statusBanner: banner, hotkeyLabel: label });
  const { page, stream } = await app.open({
    state,
    reply: (r) => {
      if (r.path.endsWith('/insights')) return { status: 500, body: { error: 'Summary service unavailable' } };
      if (r.path.endsWith('/share-to-org')) return { body: { ok: true, transcript: { ...tx.tx_a, orgId: r.body.orgId || null } } };
      if (r.method === 'GET') return { body: tx[idOf(r)] };
      return undefined;
    },
  });
  await waitNoticeOnScreen(page, "Saved 'Alpha'");
  await stream.waitForConnection(1);
  await page.locator('.mrow', { hasText: 'Alpha' }).click();
  await page.waitForFunction(() => document.getElementById('titleInput').value === 'Alpha');
  await page.locator('#accessSelect').selectOption('org_1');
  await waitNoticeOnScreen(page, 'Shared with team workspace.');
  // Its own state reload and the program's next publication carry the older message: the confirmation stays.
  stream.push('state', state());
  await sleep(400);
  assert.equal(await noticeOnScreen(page, 'Shared with team workspace.'), true);

  await page.locator('.dtabs button[data-dtab="summary"]').click();
  await page.getByRole('button', { name: 'Generate summary' }).click();
  const refused = 'The summary could not be generated: Summary service unavailable.';
  await waitNoticeOnScreen(page, refused);
  label = 'F24';
  stream.push('state', state());
  await page.waitForFunction(() => document.getElementById('shortcutHint').textContent === 'Press F24 to dictate');
  await sleep(200);
  assert.equal(await noticeOnScreen(page, refused), true);
  assert.match(await page.locator('#noticeBar').getAttribute('class'), /error/);

  // A message the program puts up later comes over it.
  banner = { at: Date.now(), message: 'Microphone unavailable: recording silence', isError: true };
  stream.push('state', state());
  await waitNoticeOnScreen(page, 'Microphone unavailable: recording silence');
  await page.close();
});

test('Dismiss takes away only the notice it is pressed on', async () => {
  const banner = { at: Date.now() - 60000, message: 'Microphone unavailable: recording silence', isError: true };
  const { page, requests } = await app.open({
    state: () => signedInSnapshot({ statusBanner: banner, dictationHistory: [{ text: 'hello there', createdAt: '2026-01-01T10:00:00Z' }] }),
  });
  await waitNoticeOnScreen(page, banner.message);
  await page.locator('nav button[data-nav="dictation"]').click();
  await page.getByRole('button', { name: 'Copy' }).click();
  await waitNoticeOnScreen(page, 'Copied to clipboard.');
  await page.getByRole('button', { name: 'Dismiss' }).click();
  // The program's message still holds: it is shown again, and nothing asked the program to drop it.
  await waitNoticeOnScreen(page, banner.message);
  await sleep(200);
  assert.equal(requests.filter((r) => r.path === '/local-api/dismiss-banner-msg').length, 0);
  await page.getByRole('button', { name: 'Dismiss' }).click();
  await waitForRequest(requests, '/local-api/dismiss-banner-msg', 'POST');
  assert.equal(await page.locator('#noticeBar').isVisible(), false);
  await page.close();
});

test('a failure says what failed, a refused question is no answer, and an error goes when the same save works', async () => {
  const tx = meetings();
  tx.tx_a.audioFile = 'a.wav';
  const titleReplies = [{ status: 401, body: { error: 'Unauthorized' } }, { status: 500, body: { error: 'Internal server error' } }];
  const { page } = await app.open({
    state: () => signedInSnapshot({ transcripts: Object.values(tx) }),
    reply: (r) => {
      if (r.path.endsWith('/ask')) return { status: 502, body: { error: 'Tovren AI is busy' } };
      if (r.path.endsWith('/audio')) return { status: 502, body: { error: 'Audio is not kept for this meeting' } };
      if (r.method === 'PATCH') return titleReplies.shift() ?? { body: { ...tx.tx_a, title: r.body.title } };
      if (r.method === 'GET') return { body: tx[idOf(r)] };
      return undefined;
    },
  });
  await page.locator('.mrow', { hasText: 'Alpha' }).click();
  await page.waitForFunction(() => document.getElementById('titleInput').value === 'Alpha');
  const saveTitle = async (title) => {
    await page.locator('#titleInput').fill(title);
    await page.locator('#titleInput').press('Enter');
  };
  await saveTitle('Alpha 2');
  await waitNoticeOnScreen(page, 'The title could not be saved: Unauthorized. It is back to \u201cAlpha\u201d.');
  await saveTitle('Alpha 3');
  await waitNoticeOnScreen(page, 'The title could not be saved: Internal server error. It is back to \u201cAlpha\u201d.');
  await saveTitle('Alpha 4');
  await page.locator('#noticeBar').waitFor({ state: 'hidden' });

  await page.locator('#askInput').fill('What next?');
  await page.locator('#askInput').press('Enter');
  await page.locator('#thread .msg.failed').waitFor();
  assert.equal(await page.locator('#thread .msg.failed').textContent(), 'The question could not be answered: Tovren AI is busy.');
  assert.equal(await page.locator('#thread .msg.ai').count(), 0);

  await page.evaluate(() => document.getElementById('audioPlayer').play().catch(() => { }));
  await waitNoticeOnScreen(page, 'The recording could not be loaded: Audio is not kept for this meeting.');
  await page.close();
});

test('an import\'s notice is the newest while it runs and goes when it ends', async () => {
  const tx = meetings();
  const banner = { at: Date.now() - 60000, message: "Saved 'Alpha'", isError: false };
  let release;
  const { page, stream } = await app.open({
    state: () => signedInSnapshot({ transcripts: Object.values(tx), statusBanner: banner }),
    reply: (r) => {
      if (r.path === '/local-api/upload-file') return new Promise((resolve) => { release = () => resolve({ body: { ok: true, transcriptId: 'tx_b' } }); });
      if (r.method === 'GET') return { body: tx[idOf(r)] };
      return undefined;
    },
  });
  await waitNoticeOnScreen(page, "Saved 'Alpha'");
  await stream.waitForConnection(1);
  await page.locator('#importFile').setInputFiles({ name: 'talk.wav', mimeType: 'audio/wav', buffer: Buffer.from('RIFF0000WAVE') });
  await waitNoticeOnScreen(page, 'Importing talk.wav...');
  stream.push('state', signedInSnapshot({ transcripts: Object.values(tx), statusBanner: banner, uploadProgress: { active: true, label: 'talk', percent: 40 } }));
  await sleep(300);
  assert.equal(await noticeOnScreen(page, 'Importing talk.wav...'), true);
  for (let i = 0; i < 100 && !release; i++) await sleep(20);
  release();
  await page.waitForFunction(() => document.getElementById('titleInput').value === 'Beta');
  assert.notEqual(await page.locator('#noticeText').textContent(), 'Importing talk.wav...');
  await page.close();
});

test('the notice bar covers no row of a scrolled view; a slow export and the engine selects show that they work', async () => {
  const tx = meetings();
  const held = [];
  const { page } = await app.open({
    state: () => signedInSnapshot({ transcripts: Object.values(tx), statusBanner: { at: Date.now(), message: 'Notes still to be sent', isError: true } }),
    viewport: { width: 1100, height: 420 },
    reply: (r) => {
      if (r.path.endsWith('/export') || r.path === '/local-api/config') return new Promise((resolve) => held.push(() => resolve(undefined)));
      if (r.method === 'GET') return { body: tx[idOf(r)] };
      return undefined;
    },
  });
  await waitNoticeOnScreen(page, 'Notes still to be sent');
  await page.locator('nav button[data-nav="settings"]').click();
  // Scrolled so that a row sits at the top of the view: the bar is above the scrolled part, not on it.
  await page.evaluate(() => { document.getElementById('canvas').scrollTop = 140; });
  const covered = await page.evaluate(() => {
    const bar = document.getElementById('noticeBar').getBoundingClientRect();
    const view = document.getElementById('canvas').getBoundingClientRect();
    const rows = [...document.querySelectorAll('#view-settings .srow')].map((r) => r.getBoundingClientRect())
      .filter((r) => r.bottom > view.top && r.top < view.bottom);
    // The part of a row in sight is the part inside the scrolled view.
    return { barBottom: bar.bottom, viewTop: view.top,
      underBar: rows.filter((r) => Math.max(r.top, view.top) < bar.bottom && r.bottom > bar.top).length };
  });
  assert.ok(covered.barBottom <= covered.viewTop, JSON.stringify(covered));
  assert.equal(covered.underBar, 0, JSON.stringify(covered));

  await page.locator('#modeSelect').selectOption('ultimate');
  await page.waitForFunction(() => document.getElementById('modeSelect').disabled);
  assert.match(await page.locator('#modeSelect').getAttribute('class'), /busy/);
  assert.equal(await page.locator('#engineSelect').isDisabled(), true);
  held.shift()();
  await page.waitForFunction(() => !document.getElementById('modeSelect').disabled && !document.getElementById('engineSelect').disabled);

  await page.locator('nav button[data-nav="meetings"]').click();
  await page.locator('.mrow', { hasText: 'Alpha' }).click();
  await page.waitForFunction(() => document.getElementById('titleInput').value === 'Alpha');
  await page.locator('#exportSelect').selectOption('md');
  await page.waitForFunction(() => document.getElementById('exportSelect').disabled);
  assert.equal(await page.locator('#exportSelect option').first().textContent(), 'Exporting...');
  for (let i = 0; i < 100 && !held.length; i++) await sleep(20);
  held.shift()();
  await page.waitForFunction(() => !document.getElementById('exportSelect').disabled);
  assert.equal(await page.locator('#exportSelect option').first().textContent(), 'Export');
  await page.close();
});
