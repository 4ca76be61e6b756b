// The main window's page as the program serves it, in Chromium, with the page's local API answered by the
// test: what the user sees for a given state, and exactly which requests each control sends.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';

import { launchBrowser } from './lib/browser.mjs';
import { openPage, waitForRequest } from './lib/pagekit.mjs';
import { startTestHost } from './lib/procs.mjs';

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
    statusBanner: null, emailMagicCodeAvailable: true, hotkeyLabel: 'Right Alt',
    permissions: { microphone: 'granted', systemAudio: 'ready', accessibility: 'granted' },
    pillState: { visible: false, kind: 'listening', label: '', latched: false, capturing: false },
    glossary: [], dictationHistory: [], inputDevices: ['USB Mic'], activeMicName: 'USB Mic',
    config: { meetingMode: 'flagship', callDetectionEnabled: true, callDetectionMode: 'auto_record', excludedApps: [],
      serverUrl: 'https://cloud.tovren.app', activeOrgId: null },
  };
  return { ...base, ...overrides, config: { ...base.config, ...(overrides.config ?? {}) } };
}

const open = (options) => openPage(browser, host.ready.urls.app, { viewport: { width: 1100, height: 760 }, ...options });
const visible = (page, selector) => page.locator(selector).isVisible();
const noticeText = (page) => page.locator('#noticeText').textContent();

test('sign-in screen: empty fields are refused without a request; the e-mail code flow shows the code row', async () => {
  const { page, requests } = await open({ state: snapshot() });
  await page.locator('#welcome').waitFor();
  assert.equal(await visible(page, '#shell'), false);
  await page.getByRole('button', { name: 'Email code, password, or pair code' }).click();
  await page.getByRole('button', { name: 'Send' }).click();
  assert.equal(await page.locator('#welcomeNotice').textContent(), 'Enter your email address.');
  await page.locator('.tabs button[data-tab="pair"]').click();
  await page.getByRole('button', { name: 'Link' }).click();
  assert.equal(await page.locator('#welcomeNotice').textContent(), 'Enter your 6-character pair code.');
  assert.deepEqual(requests, []);

  await page.locator('.tabs button[data-tab="email"]').click();
  await page.locator('#emailCodeEmail').fill('  me@example.com ');
  await page.getByRole('button', { name: 'Send' }).click();
  const sent = await waitForRequest(requests, '/local-api/auth/email-start');
  assert.deepEqual(sent.body, { email: 'me@example.com' });
  assert.equal(sent.token, host.ready.token);
  await page.locator('#codeRow').waitFor();
  assert.equal(await page.locator('#welcomeNotice').textContent(), 'Sent a 6-digit code to me@example.com.');
  await page.close();
});

test('sign-in screen: a refused request shows the program error; the tab hides when codes are unavailable', async () => {
  const { page } = await open({
    state: snapshot({ emailMagicCodeAvailable: false }),
    reply: (r) => (r.path === '/local-api/auth/password' ? { status: 401, body: { error: 'Wrong email or password \u2014 try again' } } : undefined),
  });
  await page.locator('#welcome').waitFor();
  await page.getByRole('button', { name: 'Email code, password, or pair code' }).click();
  assert.equal(await visible(page, '#tabEmail'), false);
  await page.locator('.tabs button[data-tab="password"]').click();
  await page.locator('#pwEmail').fill('me@example.com');
  await page.locator('#pwPassword').fill(' secret ');
  await page.getByRole('button', { name: 'Sign in', exact: true }).click();
  await page.waitForFunction(() => document.getElementById('welcomeNotice').textContent.startsWith('Wrong'));
  // Em dashes in program texts are shown as plain dashes.
  assert.equal(await page.locator('#welcomeNotice').textContent(), 'Wrong email or password - try again');
  await page.close();
});

test('meetings: grouped by day, the live meeting is left out, signed-out search filters locally', async () => {
  const now = new Date();
  const yesterday = new Date(now); yesterday.setDate(now.getDate() - 1); yesterday.setHours(23, 59, 0, 0);
  const older = new Date(now); older.setDate(now.getDate() - 3);
  const state = snapshot({
    pendingSpool: [{ sessionId: 'mtg_aaaaaaaaaaaa', lastError: 'Network down' }, { sessionId: 'mtg_bbbbbbbbbbbb' }],
    activeMeeting: { sessionId: 'mtg_cccccccccccc', remoteTranscriptId: 'tx_live', title: '', paused: false, elapsedSeconds: 65 },
    transcripts: [
      { id: 'tx_live', title: 'Recording now', createdAt: now.toISOString() },
      { id: 'tx_1', title: 'Standup <b>', createdAt: now.toISOString(), duration: 125, speakerNames: { A: 'Ana', B: '', C: 'Bo' } },
      { id: 'tx_2', title: 'Budget', createdAt: yesterday.toISOString(), textPreview: 'numbers', sourceType: 'desktop_meeting' },
      { id: 'tx_3', title: '', createdAt: older.toISOString(), aiInsights: { tldr: 'Plans agreed' } },
    ],
  });
  const { page, requests } = await open({ state });
  await page.locator('#shell').waitFor();
  assert.deepEqual(await page.locator('.group-label').allTextContents(), ['Today', 'Yesterday', 'Earlier']);
  assert.deepEqual(await page.locator('.mrow .t').allTextContents(), ['Standup <b>', 'Budget', 'Untitled meeting']);
  assert.match(await page.locator('.mrow').nth(0).locator('.meta').textContent(), /02:05.*Ana, Bo/);
  assert.match(await page.locator('.mrow').nth(1).locator('.meta').textContent(), /Desktop/);
  assert.equal(await page.locator('#liveCardTitle').textContent(), 'Live now \u00b7 Meeting \u00b7 01:05');
  // An offline strip is shown while no upload runs; it names the first entry's error.
  assert.equal(await page.locator('#offlineCount').textContent(), '2 recordings saved offline');
  assert.equal(await page.locator('#offlineError').textContent(), '\u00b7 Network down');
  assert.equal(await page.locator('#btnSyncNow').textContent(), 'Sign in to sync');

  await page.locator('#searchInput').fill('numb');
  assert.deepEqual(await page.locator('.mrow .t').allTextContents(), ['Budget']);
  await page.waitForTimeout(400);
  assert.equal(requests.filter((r) => r.path === '/local-api/transcripts').length, 0);
  await page.locator('#searchInput').fill('');
  assert.equal(await page.locator('.mrow').count(), 3);

  await page.getByRole('button', { name: 'Discard' }).click();
  const del = await waitForRequest(requests, '/local-api/spool/mtg_aaaaaaaaaaaa', 'DELETE');
  assert.equal(del.method, 'DELETE');
  // "Sign in to sync" opens the sign-in screen even though recordings are pending.
  await page.locator('#btnSyncNow').click();
  await page.locator('#welcome').waitFor();
  await page.getByRole('button', { name: 'Open local workspace & permissions' }).click();
  await page.locator('#view-settings').waitFor();
  await page.close();
});

test('detail: turns, rename to an empty name, notes saved to the meeting where they were typed, questions', async () => {
  const meetings = {
    tx_1: { id: 'tx_1', title: 'Design review', createdAt: '2026-12-01T10:00:00Z', mode: 'flagship', audioFile: 'a.wav',
      segments: [{ speaker: 'A', start: 3, text: 'Hello' }, { speaker: 'B', start: 65, text: 'Hi <there>' }],
      speakerNames: { A: 'You', B: 'Sam' }, meetingNotes: 'old notes' },
    mtg_aaaaaaaaaaaa: { id: 'mtg_aaaaaaaaaaaa', title: 'Local only', audioFile: 'b.wav', segments: [], text: '' },
  };
  const state = snapshot({ authenticated: true, user: { email: 'me@example.com' }, transcripts: Object.values(meetings) });
  const { page, requests } = await open({
    state,
    reply: (r) => {
      const id = decodeURIComponent(r.path.split('/')[3] ?? '');
      if (r.method === 'GET' && r.path.startsWith('/local-api/transcripts/')) return { body: meetings[id] };
      if (r.method === 'PATCH') {
        const next = { ...meetings[id] };
        if (r.body.speakerNames) next.speakerNames = Object.fromEntries(Object.entries(r.body.speakerNames).filter(([, v]) => v !== null));
        if (r.body.meetingNotes !== undefined) next.meetingNotes = r.body.meetingNotes;
        meetings[id] = next;
        return { body: next };
      }
      if (r.path.endsWith('/ask')) return { body: { answer: 'They agreed.' } };
      return undefined;
    },
  });
  await page.locator('#shell').waitFor();
  await page.locator('.mrow', { hasText: 'Design review' }).click();
  await page.locator('#view-detail').waitFor();
  assert.deepEqual(await page.locator('.turn .who').allTextContents(), ['You', 'Sam']);
  assert.equal(await page.locator('.turn .who.you').count(), 1);
  assert.equal(await page.locator('.turn .txt').nth(1).textContent(), 'Hi <there>');
  assert.equal(await page.locator('#audioPlayer').getAttribute('src'),
    `/local-api/transcripts/tx_1/audio?token=${encodeURIComponent(host.ready.token)}`);

  await page.locator('.turn .who', { hasText: 'Sam' }).click();
  assert.equal(await page.locator('#renameLabel').textContent(), 'Rename Track B:');
  await page.locator('#renameInput').fill('');
  await page.getByRole('button', { name: 'Save', exact: true }).click();
  const rename = await waitForRequest(requests, '/local-api/transcripts/tx_1', 'PATCH');
  assert.deepEqual(rename.body, { speakerNames: { A: 'You', B: null }, replaceSpeakerNames: false });
  await page.waitForFunction(() => [...document.querySelectorAll('.turn .who')].some((e) => e.textContent === 'Speaker B'));

  await page.locator('.dtabs button[data-dtab="notes"]').click();
  await page.locator('#notesArea').fill('typed here');
  // Leave for another meeting before the save fires: the text still goes to the meeting it was typed in.
  await page.getByRole('button', { name: '\u2190 All meetings' }).click();
  await page.locator('.mrow', { hasText: 'Local only' }).click();
  await page.waitForFunction(() => document.getElementById('titleInput').value === 'Local only');
  const notes = await (async () => {
    for (let i = 0; i < 100; i++) {
      const n = requests.find((r) => r.method === 'PATCH' && r.body && r.body.meetingNotes !== undefined);
      if (n) return n;
      await new Promise((res) => setTimeout(res, 20));
    }
    throw new Error('no notes save');
  })();
  assert.equal(notes.path, '/local-api/transcripts/tx_1');
  assert.deepEqual(notes.body, { meetingNotes: 'typed here' });
  // A meeting kept only on this computer has no audio player.
  assert.equal(await page.locator('#audioPlayer').getAttribute('src'), null);
  assert.equal(await page.locator('.center-box .t').first().textContent(), 'No spoken words detected in this recording.');

  await page.locator('#askInput').fill('What was agreed?');
  await page.locator('#askInput').press('Shift+Enter');
  assert.equal(requests.filter((r) => r.path.endsWith('/ask')).length, 0);
  await page.locator('#askInput').press('Enter');
  const ask = await waitForRequest(requests, '/local-api/transcripts/mtg_aaaaaaaaaaaa/ask');
  assert.deepEqual(ask.body, { question: 'What was agreed?' });
  await page.locator('.msg.ai', { hasText: 'They agreed.' }).waitFor();
  await page.close();
});

test('settings: each control sends the configuration change the program expects', async () => {
  const state = snapshot({ config: { excludedApps: ['zoom', 'MyCall'], callDetectionEnabled: false, callDetectionMode: 'ask_popup',
    preferredMicDevice: 'USB Mic' } });
  const { page, requests } = await open({ state });
  await page.locator('#welcome').waitFor();
  await page.getByRole('button', { name: 'Open local workspace & permissions' }).click();
  await page.locator('#view-settings').waitFor();
  assert.equal(await page.locator('#detectSelect').inputValue(), 'off');
  const chips = await page.locator('#appChips .chip').allTextContents();
  assert.equal(chips.filter((c) => /zoom/i.test(c)).length, 1);
  assert.ok(chips.includes('Excluded: Zoom'));
  assert.equal(chips[chips.length - 1], 'Excluded: MyCall');

  const configPosts = () => requests.filter((r) => r.path === '/local-api/config').map((r) => r.body);
  const cases = [
    [() => page.locator('#appChips .chip', { hasText: 'Zoom' }).click(), { excludedApps: ['MyCall'] }],
    [() => page.locator('#appChips .chip', { hasText: 'Slack' }).click(), { excludedApps: ['zoom', 'MyCall', 'Slack'] }],
    [() => page.locator('#detectSelect').selectOption('off'), { callDetectionMode: 'off', callDetectionEnabled: false }],
    [() => page.locator('#micSelect').selectOption(''), { preferredMicDevice: null }],
    [async () => { await page.locator('#serverInput').fill('  https://self.example  '); await page.getByRole('button', { name: 'Save' }).click(); },
      { serverUrl: '  https://self.example  ' }],
  ];
  for (const [act, expected] of cases) {
    const before = configPosts().length;
    await act();
    for (let i = 0; i < 100 && configPosts().length === before; i++) await new Promise((r) => setTimeout(r, 20));
    assert.deepEqual(configPosts()[before], expected);
  }
  await page.close();
});

test('events: a navigate event opens the page it names; a state event with a status message shows it', async () => {
  const { page, releaseEvents } = await open({
    state: snapshot({ authenticated: true }),
    events: [['navigate', { page: 'how' }], ['state', snapshot({ authenticated: true, statusBanner: { message: 'Saved offline', isError: true } })]],
    holdEvents: true,
  });
  await page.locator('#view-meetings').waitFor();
  releaseEvents();
  await page.locator('#view-settings').waitFor();
  await page.waitForFunction(() => document.getElementById('noticeText').textContent === 'Saved offline');
  assert.match(await page.locator('#noticeBar').getAttribute('class'), /error/);
  assert.equal(await noticeText(page), 'Saved offline');
  await page.close();
});
