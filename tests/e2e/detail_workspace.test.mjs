// The meeting workspace of the main page when replies are slow, odd or failing: each reply changes only the
// meeting it was asked for, nothing is sent that the user did not ask for, and an export never leaves the page.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import http from 'node:http';

import { signedInSnapshot, sleep, useAppPage } from './lib/appkit.mjs';
import { waitForRequest } from './lib/pagekit.mjs';

const app = useAppPage();
const snapshot = signedInSnapshot;

const open = app.open;

// A promise with its resolver, for replies the test releases when it chooses.
function gate() {
  let open;
  const promise = new Promise((resolve) => { open = resolve; });
  return { promise, open };
}

function twoMeetings() {
  return {
    tx_a: { id: 'tx_a', title: 'Alpha', audioFile: 'a.wav', mode: 'flagship', segments: [{ speaker: 'A', start: 0, text: 'alpha words' }],
      speakerNames: { A: 'Ann' }, aiInsights: { tldr: 'alpha summary', actionItems: [{ id: 'ai1', task: 'Alpha task', completed: false }] } },
    tx_b: { id: 'tx_b', title: 'Beta', audioFile: 'b.wav', mode: 'flagship', segments: [{ speaker: 'A', start: 0, text: 'beta words' }],
      speakerNames: { A: 'Bob' }, aiInsights: { tldr: 'beta summary', actionItems: [{ id: 'bi1', task: 'Beta task', completed: false }] } },
  };
}

async function openMeeting(page, title) {
  if (await page.locator('#view-detail').isVisible()) await page.getByRole('button', { name: '\u2190 All meetings' }).click();
  await page.locator('.mrow', { hasText: title }).click();
  await page.waitForFunction((t) => document.getElementById('titleInput').value === t, title);
}

const detailText = (page) => page.evaluate(() =>
  document.getElementById('turns').textContent + '|' + document.getElementById('paneSummary').textContent);

test('export: a failed reply keeps the page and shows the error; a file is saved under the server name', async () => {
  const meetings = twoMeetings();
  const cases = [
    // Each says what failed, then why.
    { status: 400, body: { error: 'Meeting transcript is not yet synced' },
      notice: 'The export could not be downloaded: Meeting transcript is not yet synced.' },
    { status: 502, body: { error: 'Cloud server error (HTTP 502)' }, notice: 'The export could not be downloaded: Cloud server error (HTTP 502).' },
  ];
  let exportReply = cases[0];
  const { page, requests } = await open({
    state: snapshot({ transcripts: Object.values(meetings) }),
    reply: (r) => {
      if (r.path.endsWith('/export')) return exportReply;
      if (r.method === 'GET') return { body: meetings[decodeURIComponent(r.path.split('/')[3])] };
      return undefined;
    },
  });
  await page.locator('#shell').waitFor();
  await openMeeting(page, 'Alpha');
  for (const c of cases) {
    exportReply = c;
    await page.locator('#exportSelect').selectOption('md');
    await page.waitForFunction((t) => document.getElementById('noticeText').textContent === t, c.notice);
    assert.match(await page.locator('#noticeBar').getAttribute('class'), /error/);
    assert.equal(await page.locator('#titleInput').inputValue(), 'Alpha');
    assert.equal(new URL(page.url()).pathname, '/app');
  }
  const exp = requests.filter((r) => r.path === '/local-api/transcripts/tx_a/export');
  assert.equal(exp.length, 2);
  assert.equal(exp[0].query, '?format=md');
  assert.equal(exp[0].token, app.host.ready.token);

  exportReply = { status: 200, raw: '# Alpha\n', contentType: 'text/markdown',
    headers: { 'Content-Disposition': 'attachment; filename="Alpha notes.md"' } };
  const download = page.waitForEvent('download');
  await page.locator('#exportSelect').selectOption('md');
  const file = await download;
  assert.equal(file.suggestedFilename(), 'Alpha notes.md');
  await page.waitForFunction(() => document.getElementById('noticeText').textContent.includes('Alpha notes.md'));
  assert.equal(await page.locator('#exportSelect').inputValue(), '');
  await page.close();
});

// A large export as the local server sends it: 5 MiB with its length or in chunks, whole or broken off
// after 3 MiB (the connection dropped without the rest or the last chunk).
async function startFileServer(body) {
  const server = http.createServer((req, res) => {
    const u = new URL(req.url, 'http://x');
    const cut = u.searchParams.get('cut') === '1';
    const headers = { 'Content-Type': 'text/plain', 'Content-Disposition': 'attachment; filename="big.txt"' };
    if (u.searchParams.get('framing') === 'length') headers['Content-Length'] = String(body.length);
    res.writeHead(200, headers);
    const end = cut ? 3 * 1024 * 1024 : body.length;
    for (let at = 0; at < end; at += 65536) res.write(body.subarray(at, Math.min(end, at + 65536)));
    if (cut) res.socket.destroy(); else res.end();
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { url: 'http://127.0.0.1:' + server.address().port, close: () => { server.closeAllConnections(); server.close(); } };
}

test('export: a file that breaks off is an export failure and nothing is saved; a whole one is saved byte for byte', async () => {
  const body = Buffer.alloc(5 * 1024 * 1024);
  for (let i = 0; i < body.length; i++) body[i] = (i * 7 + (i >> 12)) % 251;
  const files = await startFileServer(body);
  try {
    await exportLargeFiles(body, files);
  } finally {
    files.close();
  }
});

async function exportLargeFiles(body, files) {
  const meetings = twoMeetings();
  let query = '';
  const { page } = await open({
    state: snapshot({ transcripts: Object.values(meetings) }),
    reply: (r) => {
      if (r.path.endsWith('/export')) return { forward: files.url + '/file' + query };
      if (r.method === 'GET') return { body: meetings[decodeURIComponent(r.path.split('/')[3])] };
      return undefined;
    },
  });
  const downloads = [];
  page.on('download', (d) => downloads.push(d));
  await page.locator('#shell').waitFor();
  await openMeeting(page, 'Alpha');
  for (const framing of ['length', 'chunked']) {
    query = '?framing=' + framing + '&cut=1';
    await page.evaluate(() => { document.getElementById('noticeText').textContent = ''; });
    await page.locator('#exportSelect').selectOption('txt');
    await page.waitForFunction(() => document.getElementById('noticeText').textContent !== '');
    assert.equal(await page.locator('#noticeText').textContent(), 'The export could not be downloaded: the connection was cut. Try again.', framing);
    assert.match(await page.locator('#noticeBar').getAttribute('class'), /error/);
    assert.equal(downloads.length, 0, framing);
  }
  for (const framing of ['length', 'chunked']) {
    query = '?framing=' + framing;
    const download = page.waitForEvent('download');
    await page.locator('#exportSelect').selectOption('txt');
    const file = await download;
    assert.equal(file.suggestedFilename(), 'big.txt');
    assert.ok(body.equals(await readFile(await file.path())), framing);
  }
  await page.close();
}

test('late replies change only the meeting they were asked for', async () => {
  const meetings = twoMeetings();
  const held = [];
  const { page, requests } = await open({
    state: () => snapshot({ transcripts: Object.values(meetings) }),
    reply: async (r) => {
      const id = decodeURIComponent(r.path.split('/')[3] ?? '');
      if (r.method === 'GET') return { body: meetings[id] };
      // Every change to Alpha is answered only once the user has moved on to Beta.
      const g = gate();
      held.push(g);
      await g.promise;
      const next = structuredClone(meetings[id]);
      if (r.path.endsWith('/insights')) return { body: { tldr: 'NEW alpha summary', actionItems: [] } };
      if (r.path.endsWith('/upgrade-ultimate')) next.mode = 'ultimate';
      if (r.body?.toggleActionId) next.aiInsights.actionItems[0].completed = r.body.actionCompleted;
      if (r.body?.speakerNames) next.speakerNames = { A: 'Annette' };
      meetings[id] = next;
      return { body: next };
    },
  });
  await page.locator('#shell').waitFor();
  const actions = [
    ['summary', async () => { await page.locator('.dtabs button[data-dtab="summary"]').click(); await page.getByRole('button', { name: 'Refresh' }).click(); }],
    ['upgrade', () => page.locator('#btnUpgradeTop').click()],
    ['toggle', async () => { await page.locator('.dtabs button[data-dtab="summary"]').click(); await page.locator('input[data-action-id="ai1"]').check(); }],
    ['rename', async () => {
      await page.locator('.dtabs button[data-dtab="transcript"]').click();
      await page.locator('.turn .who').first().click();
      await page.locator('#renameInput').fill('Annette');
      await page.getByRole('button', { name: 'Save', exact: true }).click();
    }],
  ];
  for (const [name, act] of actions) {
    await openMeeting(page, 'Alpha');
    const before = requests.length;
    await act();
    for (let i = 0; i < 100 && held.length === 0; i++) await sleep(20);
    assert.ok(requests.length > before, `${name} sent nothing`);
    await openMeeting(page, 'Beta');
    const betaBefore = await detailText(page);
    held.shift().open();
    await sleep(300);
    assert.equal(await page.locator('#titleInput').inputValue(), 'Beta', name);
    assert.equal(await detailText(page), betaBefore, name);
    assert.equal(await page.locator('#btnUpgradeTop').isVisible(), true, name);
    assert.ok(!(await detailText(page)).includes('alpha'), name);
  }
  // Alpha itself took every reply.
  await openMeeting(page, 'Alpha');
  assert.equal(await page.locator('#btnUpgradeTop').isVisible(), false);
  await page.locator('.dtabs button[data-dtab="summary"]').click();
  assert.equal(await page.locator('input[data-action-id="ai1"]').isChecked(), true);
  await page.locator('.dtabs button[data-dtab="transcript"]').click();
  assert.equal(await page.locator('.turn .who').first().textContent(), 'Annette');
  await page.close();
});

test('a reply that is not the record leaves the view as it was', async () => {
  const meetings = twoMeetings();
  for (const odd of [{ ok: true }, null]) {
    const { page } = await open({
      state: snapshot({ transcripts: Object.values(meetings) }),
      reply: (r) => {
        if (r.method === 'GET') return { body: meetings[decodeURIComponent(r.path.split('/')[3])] };
        if (r.method === 'PATCH') return { body: odd };
        return undefined;
      },
    });
    await page.locator('#shell').waitFor();
    await openMeeting(page, 'Alpha');
    const before = await detailText(page);
    await page.locator('.turn .who').first().click();
    await page.locator('#renameInput').fill('Someone');
    await page.getByRole('button', { name: 'Save', exact: true }).click();
    await page.locator('.dtabs button[data-dtab="summary"]').click();
    await page.locator('input[data-action-id="ai1"]').check();
    await page.locator('#titleInput').fill('Alpha renamed');
    await page.locator('#titleInput').press('Enter');
    await sleep(300);
    assert.equal(await detailText(page), before, JSON.stringify(odd));
    // A title without a record in reply is kept as typed.
    assert.equal(await page.locator('#titleInput').inputValue(), 'Alpha renamed');
    await page.close();
  }
});

test('nothing is sent the user did not ask for, and one request per action is in flight', async () => {
  const meetings = {
    tx_u: { id: 'tx_u', title: '', segments: [{ speaker: 1, start: 0, text: 'numbered speaker' }], speakerNames: { 1: 'Uma' },
      aiInsights: { tldr: 't', actionItems: [{ id: 7, task: 'Numbered task', completed: false }] } },
    tx_v: { id: 'tx_v', title: 'Vee', segments: [] },
  };
  const insights = gate();
  const answer = gate();
  let state = snapshot({ transcripts: Object.values(meetings) });
  const { page, requests, releaseEvents } = await open({
    state: () => state,
    events: [['state', snapshot({ transcripts: Object.values(meetings) })]],
    holdEvents: true,
    reply: async (r) => {
      if (r.method === 'GET') return { body: meetings[decodeURIComponent(r.path.split('/')[3])] };
      if (r.path.endsWith('/insights')) { await insights.promise; return { body: { tldr: 'fresh' } }; }
      if (r.path.endsWith('/ask')) { await answer.promise; return { body: { answer: 'Answered.' } }; }
      return { body: meetings[decodeURIComponent(r.path.split('/')[3])] };
    },
  });
  await page.locator('#shell').waitFor();
  await page.locator('.mrow', { hasText: 'Untitled meeting' }).click();
  await page.waitForFunction(() => document.getElementById('titleInput').value === 'Untitled meeting');

  // Focusing and leaving the fallback title sends nothing.
  await page.locator('#titleInput').focus();
  await page.locator('#askInput').focus();
  await sleep(200);
  assert.equal(requests.filter((r) => r.method === 'PATCH').length, 0);

  // A numbered speaker keeps its name; a numbered action item goes back as a number.
  assert.equal(await page.locator('.turn .who').first().textContent(), 'Uma');
  await page.locator('.dtabs button[data-dtab="summary"]').click();
  await page.locator('input[data-action-id="7"]').check();
  const toggle = await waitForRequest(requests, '/local-api/transcripts/tx_u', 'PATCH');
  assert.deepEqual(toggle.body, { toggleActionId: 7, actionCompleted: true });

  // A state event during a summary request keeps the button busy; another click sends nothing.
  await page.getByRole('button', { name: 'Refresh' }).click();
  await waitForRequest(requests, '/local-api/transcripts/tx_u/insights');
  releaseEvents();
  await sleep(400);
  const busy = page.locator('#paneSummary button[data-insights]');
  assert.equal(await busy.textContent(), 'Generating summary...');
  assert.equal(await busy.isDisabled(), true);
  await busy.click({ force: true });
  await sleep(200);
  assert.equal(requests.filter((r) => r.path.endsWith('/insights')).length, 1);
  insights.open();
  await page.waitForFunction(() => document.getElementById('paneSummary').textContent.includes('fresh'));

  // While a question is on its way, Enter and the quick prompts send nothing more.
  await page.locator('#askInput').fill('First?');
  await page.locator('#askInput').press('Enter');
  await waitForRequest(requests, '/local-api/transcripts/tx_u/ask');
  await page.locator('#askInput').fill('Second?');
  await page.locator('#askInput').press('Enter');
  await page.locator('.right-col [data-prompt]').first().click();
  await sleep(200);
  assert.equal(requests.filter((r) => r.path.endsWith('/ask')).length, 1);
  answer.open();
  await page.locator('.msg.ai', { hasText: 'Answered.' }).waitFor();
  assert.equal(await page.locator('#btnAsk').isDisabled(), false);
  state = snapshot({ transcripts: Object.values(meetings) });
  await page.close();
});

test('a navigate event to a meeting without an id shows the meetings list', async () => {
  const { page, releaseEvents } = await open({
    state: snapshot(),
    events: [['navigate', { page: 'meeting', transcriptId: '' }]],
    holdEvents: true,
  });
  await page.locator('#view-meetings').waitFor();
  await page.locator('nav button[data-nav="settings"]').click();
  await page.locator('#view-settings').waitFor();
  releaseEvents();
  await page.locator('#view-meetings').waitFor();
  assert.equal(await page.locator('#view-settings').isVisible(), false);
  await page.close();
});

// The program opens another meeting (the banner's "Open note", the tray's Start, a detected call's note)
// while the user types in this one: what was typed goes to the meeting it was typed in, the new meeting is
// drawn whatever has the focus, and nothing of the first meeting's text is sent for the second.
test('a field keeps its text with its meeting when the program opens another one', async () => {
  const live = { sessionId: 'mtg_0123456789ab', remoteTranscriptId: 'tx_live', title: 'Standup', paused: false,
    elapsedSeconds: 5, liveNotes: 'live agenda' };
  const cases = [
    { field: 'title', to: 'finished' }, { field: 'notes', to: 'finished' },
    { field: 'title', to: 'live' }, { field: 'notes', to: 'live' },
  ];
  for (const c of cases) {
    const name = `${c.field} -> ${c.to}`;
    const meetings = twoMeetings();
    meetings.tx_a.meetingNotes = 'alpha notes';
    meetings.tx_b.meetingNotes = 'beta notes';
    const { page, requests, stream } = await open({
      state: () => snapshot({ transcripts: Object.values(meetings), activeMeeting: c.to === 'live' ? live : null }),
      reply: (r) => {
        const id = decodeURIComponent(r.path.split('/')[3] ?? '');
        if (r.method === 'GET') return { body: meetings[id] };
        if (r.method === 'PATCH') { Object.assign(meetings[id], r.body); return { body: meetings[id] }; }
        return undefined;
      },
    });
    await page.locator('#shell').waitFor();
    await openMeeting(page, 'Alpha');
    await stream.waitForConnection(1);
    // The user types in Alpha and keeps the focus there.
    if (c.field === 'title') {
      await page.locator('#titleInput').fill('salary numbers for Tom');
    } else {
      await page.locator('.dtabs button[data-dtab="notes"]').click();
      await page.locator('#notesArea').fill('salary numbers for Tom');
    }
    stream.push('navigate', c.to === 'live' ? { page: 'live_meeting' } : { page: 'meeting', transcriptId: 'tx_b' });
    const [title, notes] = c.to === 'live' ? ['Standup', 'live agenda'] : ['Beta', 'beta notes'];
    await page.waitForFunction(([t, n]) => document.getElementById('titleInput').value === t &&
      document.getElementById('notesArea').value === n, [title, notes]);
    assert.equal(await page.evaluate(() => document.activeElement.id), c.field === 'title' ? 'titleInput' : 'notesArea', name);
    // The text typed in Alpha went to Alpha.
    const toAlpha = await waitForRequest(requests, '/local-api/transcripts/tx_a', 'PATCH');
    assert.deepEqual(toAlpha.body, c.field === 'title' ? { title: 'salary numbers for Tom' } : { meetingNotes: 'salary numbers for Tom' }, name);
    // Leaving the field and typing on go to the meeting shown, with its own text.
    if (c.field === 'title') {
      await page.locator('#askInput').focus();
    } else {
      await page.locator('#notesArea').press('End');
      await page.locator('#notesArea').pressSequentially('!');
      await page.waitForFunction(() => document.getElementById('notesHint').textContent === 'Saved');
    }
    await sleep(700);
    const rest = requests.filter((r) => r.path !== '/local-api/transcripts/tx_a' && (r.method === 'PATCH' || r.path === '/local/live/notes'));
    const sent = JSON.stringify(rest.map((r) => r.body));
    assert.ok(!sent.includes('salary'), `${name}: ${sent}`);
    if (c.field === 'notes') {
      assert.equal(rest.length, 1, `${name}: ${sent}`);
      assert.deepEqual(rest[0].body, c.to === 'live' ? { notes: 'live agenda!', transcriptId: 'tx_live' } : { meetingNotes: 'beta notes!' }, name);
    } else {
      assert.equal(rest.length, 0, `${name}: ${sent}`);
    }
    await page.close();
  }
});

test('a meeting being opened takes no typing; a view opens at its top', async () => {
  const meetings = twoMeetings();
  const held = gate();
  const many = [];
  for (let i = 0; i < 40; i++) many.push({ id: `tx_${i}`, title: `Meeting ${i}`, createdAt: new Date().toISOString() });
  const { page, requests } = await open({
    state: () => snapshot({ transcripts: [...Object.values(meetings), ...many] }),
    reply: async (r) => {
      const id = decodeURIComponent(r.path.split('/')[3] ?? '');
      if (r.method === 'GET' && id === 'tx_b') await held.promise;
      if (r.method === 'GET') return { body: meetings[id] ?? many.find((m) => m.id === id) };
      return undefined;
    },
  });
  await page.locator('#shell').waitFor();
  await openMeeting(page, 'Alpha');
  await page.locator('.dtabs button[data-dtab="notes"]').click();
  await page.locator('#notesArea').focus();
  await page.getByRole('button', { name: '\u2190 All meetings' }).click();
  await page.locator('.mrow', { hasText: 'Beta' }).click();
  // Beta is not here yet: its fields are empty and take nothing.
  await page.locator('#notesArea').focus();
  await page.keyboard.type('typed into nothing');
  await page.locator('#titleInput').focus();
  await page.keyboard.type('nothing');
  assert.equal(await page.locator('#notesArea').inputValue(), '');
  assert.equal(await page.locator('#titleInput').inputValue(), '');
  held.open();
  await page.waitForFunction(() => document.getElementById('titleInput').value === 'Beta');
  await page.locator('#askInput').focus();
  await sleep(700);
  assert.deepEqual(requests.filter((r) => r.method === 'PATCH').map((r) => r.path), []);

  // Scrolled down the list, then Settings and back, then a meeting: each opens at its top.
  await page.getByRole('button', { name: '\u2190 All meetings' }).click();
  await page.evaluate(() => { document.getElementById('canvas').scrollTop = 900; });
  assert.ok(await page.evaluate(() => document.getElementById('canvas').scrollTop) > 0);
  await page.locator('nav button[data-nav="settings"]').click();
  assert.equal(await page.evaluate(() => document.getElementById('canvas').scrollTop), 0);
  await page.evaluate(() => { document.getElementById('canvas').scrollTop = 400; });
  await page.locator('nav button[data-nav="meetings"]').click();
  assert.equal(await page.evaluate(() => document.getElementById('canvas').scrollTop), 0);
  await page.evaluate(() => { document.getElementById('canvas').scrollTop = 900; });
  await page.locator('.mrow', { hasText: 'Meeting 30' }).click();
  await page.waitForFunction(() => document.getElementById('titleInput').value === 'Meeting 30');
  assert.equal(await page.evaluate(() => document.getElementById('canvas').scrollTop), 0);
  assert.ok((await page.locator('#btnAllMeetings').boundingBox()).y >= 0);
  await page.close();
});
