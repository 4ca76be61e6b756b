// The live meeting's workspace in the main page: the ids it uses before and after the cloud copy exists,
// where it saves notes, how it follows the live transcript, and Discard.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { signedInSnapshot, sleep, useAppPage } from './lib/appkit.mjs';
import { waitForRequest } from './lib/pagekit.mjs';

const app = useAppPage();
const snapshot = signedInSnapshot;

const meeting = (overrides = {}) => ({ sessionId: 'mtg_0123456789ab', remoteTranscriptId: null, title: 'Standup',
  paused: false, elapsedSeconds: 65, liveNotes: 'agenda', ...overrides });

function liveTranscript(id, count) {
  const segments = [];
  for (let i = 0; i < count; i++) segments.push({ speaker: i % 2 ? 'B' : 'A', start: i * 4, text: `line ${i} ` + 'word '.repeat(12) });
  return { id, title: 'Standup', isLive: true, segments, speakerNames: { A: 'Ann' } };
}

const open = app.open;

async function openLive(page) {
  await page.locator('#shell').waitFor();
  await page.locator('#btnOpenLive').click();
  await page.locator('#view-detail').waitFor();
}

async function typeNotes(page, requests, text) {
  const before = requests.filter((r) => r.path === '/local/live/notes').length;
  await page.locator('.dtabs button[data-dtab="notes"]').click();
  await page.locator('#notesArea').fill(text);
  for (let i = 0; i < 100 && requests.filter((r) => r.path === '/local/live/notes').length === before; i++) await sleep(20);
  await page.waitForFunction(() => document.getElementById('notesHint').textContent === 'Saved');
  return requests.filter((r) => r.path === '/local/live/notes').at(-1);
}

test('before the cloud id exists the workspace uses the session id; once it exists, the cloud id', async () => {
  let am = meeting();
  const { page, requests, stream } = await open({
    state: () => snapshot({ activeMeeting: am }),
    reply: (r) => (r.path.endsWith('/ask') ? { body: { answer: 'Nothing yet.' } } : undefined),
  });
  await openLive(page);
  assert.equal(await page.locator('#titleInput').inputValue(), 'Standup');
  assert.equal(await page.locator('#btnDelete').textContent(), 'Discard');
  assert.equal(await page.locator('#btnUpgradeTop').isVisible(), false);
  assert.match(await page.locator('#turns').textContent(), /Listening to your meeting/);
  assert.match(await page.locator('#liveBarClock').textContent(), /Live 01:05/);
  await page.locator('.dtabs button[data-dtab="notes"]').click();
  assert.equal(await page.locator('#notesArea').inputValue(), 'agenda');

  const first = await typeNotes(page, requests, 'agenda and budget');
  assert.equal(first.method, 'POST');
  assert.deepEqual(first.body, { notes: 'agenda and budget', transcriptId: 'mtg_0123456789ab' });
  assert.equal(first.token, app.host.ready.token);
  await page.locator('#askInput').fill('What did we decide?');
  await page.locator('#btnAsk').click();
  const ask = await waitForRequest(requests, '/local-api/transcripts/mtg_0123456789ab/ask', 'POST');
  assert.deepEqual(ask.body, { question: 'What did we decide?' });
  await page.locator('#thread .msg.ai', { hasText: 'Nothing yet.' }).waitFor();

  // The program learns the cloud id while the workspace is open.
  await stream.waitForConnection(1);
  am = meeting({ remoteTranscriptId: 'tx_cloud_1', liveNotes: 'agenda and budget' });
  stream.push('state', snapshot({ activeMeeting: am }));
  // The page has taken the pushed state (it draws it as it takes it).
  await page.waitForFunction(() => S.activeMeeting && S.activeMeeting.remoteTranscriptId === 'tx_cloud_1');
  const second = await typeNotes(page, requests, 'agenda and budget, hiring');
  assert.deepEqual(second.body, { notes: 'agenda and budget, hiring', transcriptId: 'tx_cloud_1' });
  // Live notes never go to the meeting record itself.
  assert.equal(requests.filter((r) => r.method === 'PATCH').length, 0);

  // A refused save keeps the text, says so where the user looks, and is sent again when the user leaves
  // the notes, until it is taken.
  let refuse = true;
  const sentNotes = [];
  await page.route('**/local/live/notes', (route) => {
    sentNotes.push(JSON.parse(route.request().postData()).notes);
    if (refuse) return route.fulfill({ status: 500, contentType: 'application/json', body: '{"error":"down"}' });
    return route.fulfill({ status: 200, contentType: 'application/json', body: '{"ok":true}' });
  });
  await page.locator('#notesArea').fill('kept?');
  await page.waitForFunction(() => document.getElementById('notesHint').textContent === 'Not saved: down. Trying again...');
  assert.equal(await page.locator('#noticeText').textContent(), 'Not saved: down. Trying again...');
  assert.match(await page.locator('#noticeBar').getAttribute('class'), /error/);
  assert.equal(await page.locator('#notesArea').inputValue(), 'kept?');
  refuse = false;
  await page.locator('#askInput').focus();
  await page.waitForFunction(() => document.getElementById('notesHint').textContent === 'Saved');
  assert.deepEqual(sentNotes, ['kept?', 'kept?']);
  assert.equal(await page.locator('#noticeBar').isVisible(), false);
  await page.close();
});

test('live transcript events: followed to the newest turn while live, only stored while a finished meeting is read', async () => {
  const am = meeting({ remoteTranscriptId: 'tx_live' });
  const finished = { id: 'tx_old', title: 'Old call', segments: [{ speaker: 'A', start: 0, text: 'old words' }], speakerNames: {} };
  const { page, stream } = await open({
    viewport: { width: 1000, height: 640 },
    state: () => snapshot({ activeMeeting: am, transcripts: [finished] }),
    reply: (r) => (r.method === 'GET' && r.path === '/local-api/transcripts/tx_old' ? { body: finished } : undefined),
  });
  await openLive(page);
  await stream.waitForConnection(1);
  stream.push('live_transcript', liveTranscript('tx_live', 40));
  await page.locator('#turns .turn').nth(39).waitFor();
  const atBottom = () => page.evaluate(() => {
    const p = document.getElementById('paneTranscript');
    return p.scrollHeight - p.scrollTop - p.clientHeight <= 2;
  });
  assert.equal(await atBottom(), true);
  assert.equal(await page.locator('#turns .turn .who').first().textContent(), 'Ann');

  // The user scrolls back to read: a state reload keeps the place, a new turn jumps to it.
  await page.evaluate(() => { document.getElementById('paneTranscript').scrollTop = 0; });
  stream.push('state', snapshot({ activeMeeting: { ...am, elapsedSeconds: 90 }, activeLiveTranscript: liveTranscript('tx_live', 40),
    transcripts: [finished] }));
  await page.waitForFunction(() => document.getElementById('liveBarClock').textContent.includes('01:30'));
  assert.equal(await page.evaluate(() => document.getElementById('paneTranscript').scrollTop), 0);
  stream.push('live_transcript', liveTranscript('tx_live', 41));
  await page.locator('#turns .turn').nth(40).waitFor();
  assert.equal(await atBottom(), true);

  // Reading a finished meeting: a live event does not replace what is shown.
  await page.getByRole('button', { name: '\u2190 All meetings' }).click();
  await page.locator('.mrow', { hasText: 'Old call' }).click();
  await page.waitForFunction(() => document.getElementById('titleInput').value === 'Old call');
  stream.push('live_transcript', liveTranscript('tx_live', 42));
  await sleep(300);
  assert.equal(await page.locator('#turns').textContent(), 'Speaker A00:00old words');
  assert.equal(await page.locator('#btnDelete').textContent(), 'Delete');
  // ...but opening the live meeting shows what the event brought.
  await page.getByRole('button', { name: '\u2190 All meetings' }).click();
  await page.locator('#btnOpenLive').click();
  await page.locator('#turns .turn').nth(41).waitFor();
  assert.equal(await atBottom(), true);
  await page.close();
});

test('Discard cancels the live meeting at once; a refused cancel stays silently in the workspace', async () => {
  const cases = [
    { name: 'accepted', status: 200, view: '#view-meetings' },
    { name: 'refused', status: 500, view: '#view-detail' },
  ];
  for (const c of cases) {
    let am = meeting();
    const { page, requests } = await open({
      state: () => snapshot({ activeMeeting: am }),
      reply: (r) => {
        if (r.path !== '/local-api/meeting/cancel') return undefined;
        if (c.status !== 200) return { status: c.status, body: { error: 'No meeting to cancel' } };
        am = null;
        return undefined;
      },
    });
    await openLive(page);
    const statesBefore = requests.length;
    await page.getByRole('button', { name: 'Discard' }).click();
    const cancel = await waitForRequest(requests, '/local-api/meeting/cancel', 'POST');
    assert.equal(cancel.raw, null, c.name);
    await page.locator(c.view).waitFor();
    await sleep(200);
    assert.equal(await page.locator(c.view).isVisible(), true, c.name);
    assert.equal(await page.locator('#noticeBar').isVisible(), false, c.name);
    assert.deepEqual(requests.slice(statesBefore).map((r) => r.method + ' ' + r.path), ['POST /local-api/meeting/cancel'], c.name);
    if (c.status === 200) assert.equal(await page.locator('#livePill').isVisible(), false);
    await page.close();
  }
});
