// The finished meeting's controls in the main page: summary and action items, sharing, upgrade and delete.
// Each control is checked for the exact request it sends and what the user sees after the reply.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { noticeText, signedInSnapshot, sleep, useAppPage } from './lib/appkit.mjs';
import { waitForRequest } from './lib/pagekit.mjs';

const app = useAppPage();
const snapshot = signedInSnapshot;

// An id that must be URI-encoded in every path.
const ID = 'tx 1/a';
const PATH = '/local-api/transcripts/tx%201%2Fa';

function record(overrides = {}) {
  return { id: ID, title: 'Planning', audioFile: 'p.wav', mode: 'flagship', segments: [{ speaker: 'A', start: 0, text: 'words' }],
    speakerNames: {}, ...overrides };
}

const open = app.open;

function gate() {
  let open;
  const promise = new Promise((resolve) => { open = resolve; });
  return { promise, open };
}

// Opens the page on one finished meeting. answer(request) answers everything but the record's GET.
async function openMeeting(rec, answer, stateOverrides = {}) {
  const opened = await open({
    state: () => snapshot({ transcripts: [rec], ...stateOverrides }),
    reply: (r) => (r.method === 'GET' && r.path === PATH ? { body: rec } : answer?.(r)),
  });
  await opened.page.locator('.mrow', { hasText: rec.title }).click();
  await opened.page.waitForFunction((t) => document.getElementById('titleInput').value === t, rec.title);
  return opened;
}

const sentAfter = (requests, from) => requests.slice(from).map((r) => [r.method, r.path + r.query, r.body]);

async function waitNotice(page, text) {
  await page.waitForFunction((t) => document.getElementById('noticeText').textContent === t, text);
  return page.locator('#noticeBar').getAttribute('class');
}

test('summary: generated on request, busy while it runs; action items are ticked with the id the record holds', async () => {
  const held = gate();
  let toggleReply;
  const { page, requests } = await openMeeting(record(), async (r) => {
    if (r.path === PATH + '/insights') {
      await held.promise;
      return { body: { tldr: 'We agreed on Q3.', executiveBrief: ['Hire two', 'Ship in May'],
        actionItems: [{ id: 7, task: 'Draft the plan', owner: 'Ann', completed: false }, { id: 'x8', task: 'Book room', completed: true }] } };
    }
    if (r.method === 'PATCH') return toggleReply(r);
    return undefined;
  });
  await page.locator('.dtabs button[data-dtab="summary"]').click();
  assert.match(await page.locator('#paneSummary').textContent(), /Generate meeting summary/);
  const from = requests.length;
  await page.getByRole('button', { name: 'Generate summary' }).click();
  await page.getByRole('button', { name: 'Generating summary...' }).waitFor();
  assert.equal(await page.getByRole('button', { name: 'Generating summary...' }).isDisabled(), true);
  held.open();
  await page.locator('#paneSummary .task', { hasText: 'Draft the plan' }).waitFor();
  assert.deepEqual(sentAfter(requests, from), [['POST', PATH + '/insights', null]]);
  assert.equal(requests.at(-1).raw, null);
  assert.deepEqual(await page.locator('#paneSummary p').allTextContents(), ['We agreed on Q3.']);
  assert.deepEqual(await page.locator('#paneSummary li').allTextContents(), ['Hire two', 'Ship in May']);
  assert.match(await page.locator('#paneSummary .action-item').first().textContent(), /Owner: Ann/);
  assert.equal(await page.locator('#paneSummary input[data-action-id="x8"]').isChecked(), true);

  // Accepted: the reply is the record. Refused: the box goes back to what the record says, with the error.
  const cases = [
    { reply: () => ({ body: record({ aiInsights: { tldr: 'We agreed on Q3.', actionItems: [{ id: 7, task: 'Draft the plan', completed: true }] } }) }),
      checked: true, done: true, notice: null },
    { reply: () => ({ status: 502, body: { error: 'Cloud server error (HTTP 502)' } }), checked: false, done: false,
      notice: 'The action item could not be updated: Cloud server error (HTTP 502).' },
  ];
  for (const c of cases) {
    if (c.checked === false) {
      // Start the refused case from an unticked item in a fresh summary.
      await page.getByRole('button', { name: 'Refresh' }).click();
      await page.locator('#paneSummary input[data-action-id="7"]:not(:checked)').waitFor();
    }
    toggleReply = c.reply;
    const at = requests.length;
    await page.locator('#paneSummary input[data-action-id="7"]').check();
    const patch = await waitForRequest(requests, PATH, 'PATCH', at);
    assert.deepEqual(patch.body, { toggleActionId: 7, actionCompleted: true });
    if (c.notice) assert.match(await waitNotice(page, c.notice), /error/);
    // The box and its item's look change in the same render, which a loaded machine may show apart.
    await page.waitForFunction(({ want, done }) => {
      const box = document.querySelector('#paneSummary input[data-action-id="7"]');
      return box.checked === want && Boolean(box.closest('.action-item.done')) === done;
    }, { want: c.checked, done: c.done });
    assert.equal(await page.locator('#paneSummary .action-item.done input[data-action-id="7"]').count(), c.done ? 1 : 0);
  }
  await page.close();
});

test('summary: a failed generation shows the error and gives the button back for another try', async () => {
  const { page, requests } = await openMeeting(record(), (r) =>
    (r.path.endsWith('/insights') ? { status: 400, body: { error: 'Meeting transcript is not yet synced' } } : undefined));
  await page.locator('.dtabs button[data-dtab="summary"]').click();
  const button = page.locator('#paneSummary button[data-insights]');
  for (let attempt = 1; attempt <= 2; attempt++) {
    await button.click({ timeout: 2000 });
    assert.match(await waitNotice(page, 'The summary could not be generated: Meeting transcript is not yet synced.'), /error/);
    await page.waitForFunction(() => {
      const b = document.querySelector('#paneSummary button[data-insights]');
      return b.textContent === 'Generate summary' && !b.disabled;
    }, null, { timeout: 2000 });
    assert.equal(requests.filter((r) => r.path === PATH + '/insights').length, attempt);
    await page.evaluate(() => document.getElementById('noticeText').textContent = '');
  }
  await page.close();
});

test('sharing: the access select posts the chosen workspace, Copy link posts the share and reports the link', async () => {
  let shareReply = { body: { shareUrl: 'https://cloud.tovren.app/s/abc' } };
  const { page, requests } = await openMeeting(record({ orgId: 'org_2' }), (r) => {
    if (r.path === PATH + '/share-to-org') return { body: { transcript: record({ orgId: r.body.orgId || null }) } };
    if (r.path === PATH + '/share') return shareReply;
    return undefined;
  }, { orgs: [{ id: 'org_1', name: 'Acme' }, { id: 'org_2', name: '' }] });
  assert.deepEqual(await page.locator('#accessSelect option').allTextContents(), ['Private (Only me)', 'Team \u00b7 Acme', 'Team \u00b7 org_2']);
  assert.equal(await page.locator('#accessSelect').inputValue(), 'org_2');

  for (const [value, notice] of [['org_1', 'Shared with team workspace.'], ['', 'Set to Private (Only me).']]) {
    const at = requests.length;
    await page.locator('#accessSelect').selectOption(value);
    assert.doesNotMatch(await waitNotice(page, notice), /error/);
    assert.deepEqual(sentAfter(requests, at), [['POST', PATH + '/share-to-org', { orgId: value }]]);
  }

  const cases = [
    { reply: { body: { shareUrl: 'https://cloud.tovren.app/s/abc' } }, notice: 'Share link copied to clipboard.', error: false },
    { reply: { status: 403, body: { error: 'Sharing is off for this workspace' } }, notice: 'The share link could not be made: Sharing is off for this workspace.', error: true },
    // A reply without a link says nothing: the last notice stays.
    { reply: { body: {} }, notice: 'The share link could not be made: Sharing is off for this workspace.', error: true, stays: true },
  ];
  for (const c of cases) {
    shareReply = c.reply;
    const at = requests.length;
    await page.getByRole('button', { name: 'Copy link' }).click();
    await waitForRequest(requests, PATH + '/share', 'POST', at);
    // The request is seen before its reply is answered: a new notice is waited for; one that stays is
    // looked at after the reply has had its time.
    if (c.stays) await sleep(150);
    else await waitNotice(page, c.notice);
    assert.equal(await noticeText(page), c.notice);
    assert.equal(/error/.test(await page.locator('#noticeBar').getAttribute('class')), c.error);
    assert.deepEqual(sentAfter(requests, at), [['POST', PATH + '/share', null]]);
  }
  await page.close();
});

test('the access select shows the meeting\'s own access; cloud actions are offered only where they can work', async () => {
  const orgs = [{ id: 'org_1', name: 'Beta Labs' }, { id: 'org_2', name: 'Acme' }];
  for (const [orgId, active, shown] of [[null, 'org_1', ''], [undefined, 'org_1', ''], ['org_2', null, 'org_2'], ['org_2', 'org_1', 'org_2']]) {
    const { page } = await openMeeting(record({ orgId }), undefined, { orgs, config: { ...snapshot().config, activeOrgId: active } });
    assert.equal(await page.locator('#accessSelect').inputValue(), shown, `${orgId} under ${active}`);
    for (const id of ['#accessSelect', '#btnCopyLink', '#exportSelect']) assert.equal(await page.locator(id).isVisible(), true, id);
    await page.close();
  }
  const live = (overrides) => ({ sessionId: 'mtg_0123456789ab', remoteTranscriptId: 'tx_live', title: 'Standup', paused: false,
    elapsedSeconds: 3, liveNotes: '', ...overrides });
  const cases = [
    { name: 'signed in, in the cloud', state: { activeMeeting: live() }, offered: true },
    { name: 'signed in, no cloud meeting yet', state: { activeMeeting: live({ remoteTranscriptId: null }) }, offered: false },
    { name: 'signed out while recording', state: { authenticated: false, user: null, activeMeeting: live() }, offered: false },
  ];
  for (const c of cases) {
    const { page } = await open({ state: snapshot(c.state) });
    await page.locator('#btnOpenLive').click();
    await page.locator('#liveBar').waitFor();
    for (const id of ['#accessSelect', '#btnCopyLink', '#exportSelect']) assert.equal(await page.locator(id).isVisible(), c.offered, `${c.name}: ${id}`);
    assert.equal(await page.locator('#btnDelete').textContent(), 'Discard', c.name);
    await page.close();
  }
});

test('upgrade: offered only for a recorded meeting not yet upgraded; the reply becomes the meeting', async () => {
  const offers = [
    { rec: record(), shown: true },
    { rec: record({ mode: 'ultimate' }), shown: false },
    { rec: record({ audioFile: null }), shown: false },
  ];
  for (const o of offers) {
    const { page } = await openMeeting(o.rec);
    assert.equal(await page.locator('#btnUpgradeTop').isVisible(), o.shown, JSON.stringify(o.rec));
    await page.close();
  }

  const held = gate();
  let fail = false;
  const { page, requests } = await openMeeting(record({ arabicUltimateSuggested: true }), async (r) => {
    if (!r.path.endsWith('/upgrade-ultimate')) return undefined;
    if (fail) return { status: 402, body: { error: 'Not enough Ultimate minutes' } };
    await held.promise;
    return { body: record({ mode: 'ultimate' }) };
  });
  assert.equal(await page.locator('#arabicStrip').isVisible(), true);
  fail = true;
  await page.locator('#btnUpgradeStrip').click();
  assert.match(await waitNotice(page, 'The meeting could not be upgraded: Not enough Ultimate minutes.'), /error/);
  assert.equal(await page.locator('#btnUpgradeTop').isEnabled(), true);

  fail = false;
  const at = requests.length;
  await page.getByRole('button', { name: 'Upgrade with Ultimate (2x)' }).click();
  await page.waitForFunction(() => document.getElementById('btnUpgradeTop').textContent === 'Upgrading (2x)...');
  assert.equal(await page.locator('#btnUpgradeTop').isDisabled(), true);
  held.open();
  assert.doesNotMatch(await waitNotice(page, 'Upgraded meeting with Ultimate Mode.'), /error/);
  assert.deepEqual(sentAfter(requests, at), [['POST', PATH + '/upgrade-ultimate', null]]);
  assert.equal(await page.locator('#btnUpgradeTop').isVisible(), false);
  assert.equal(await page.locator('#arabicStrip').isVisible(), false);
  assert.match(await page.locator('#doneDetails').textContent(), /Ultimate \(2x\)/);
  await page.close();
});

test('delete: removes the meeting at once and returns to the list; a refused delete stays with the error', async () => {
  const cases = [
    // Notes still waiting to be saved go with the meeting deleted: nothing more is sent for it.
    { status: 200, body: { ok: true }, view: '#view-meetings', notice: null, typed: true },
    { status: 404, body: { error: 'Transcript not found' }, view: '#view-detail', notice: 'The meeting could not be deleted: Transcript not found.' },
  ];
  for (const c of cases) {
    const { page, requests } = await openMeeting(record(), (r) => {
      if (r.method === 'DELETE') return { status: c.status, body: c.body };
      if (r.method === 'PATCH') return { status: 404, body: { error: 'Transcript not found' } };
      return undefined;
    });
    const at = requests.length;
    if (c.typed) {
      await page.locator('.dtabs button[data-dtab="notes"]').click();
      await page.locator('#notesArea').fill('about to go');
    }
    await page.getByRole('button', { name: 'Delete' }).click();
    await waitForRequest(requests, PATH, 'DELETE', at);
    if (c.notice) assert.match(await waitNotice(page, c.notice), /error/);
    await page.locator(c.view).waitFor();
    if (c.typed) {
      // Leaving the notes for Delete sent them; the meeting deleted, they are not tried again.
      await sleep(2600);
      assert.deepEqual(sentAfter(requests, at), [['PATCH', PATH, { meetingNotes: 'about to go' }], ['DELETE', PATH, null]]);
      assert.equal(await page.locator('#noticeBar').isVisible(), false);
    } else {
      assert.deepEqual(sentAfter(requests, at), [['DELETE', PATH, null]]);
    }
    await page.close();
  }
});
