// The main page's Dictation view: the test pad fed by dictation events, the test button, the glossary and
// the recent dictations' Copy, with the exact requests each control sends.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { noticeText, signedInSnapshot, sleep, useAppPage } from './lib/appkit.mjs';
import { waitForRequest } from './lib/pagekit.mjs';

const app = useAppPage();
const snapshot = signedInSnapshot;

const open = app.open;

async function openDictation(options) {
  const opened = await open(options);
  await opened.page.locator('#shell').waitFor();
  await opened.page.locator('nav button[data-nav="dictation"]').click();
  await opened.page.locator('#view-dictation').waitFor();
  return opened;
}

const sent = (requests, from) => requests.slice(from).map((r) => [r.method, r.path, r.body]);

test('test pad: a dictation event adds its text only when it is meant for the pad; every event reloads the state', async () => {
  let stateReads = 0;
  const { page, stream } = await openDictation({ state: () => { stateReads += 1; return snapshot(); } });
  await stream.waitForConnection(1);
  const pad = page.locator('#testPad');
  const cases = [
    // [what, pad text before, pad focused, payload, pad text after]
    ['sandbox result into an empty pad', '', false, { text: 'Hello there', sandboxOnly: true, pasted: false }, 'Hello there'],
    ['sandbox result after text ending in blanks', 'First.  \n', false, { text: 'Second.', sandboxOnly: true }, 'First. Second.'],
    ['not pasted while the pad has the focus', 'One', true, { text: 'two', sandboxOnly: false, pasted: false }, 'One two'],
    ['not pasted, pad without the focus', 'One', false, { text: 'two', sandboxOnly: false, pasted: false }, 'One'],
    ['pasted while the pad has the focus', 'One', true, { text: 'two', sandboxOnly: false, pasted: true }, 'One'],
    ['empty text', 'One', true, { text: '', sandboxOnly: true, pasted: false }, 'One'],
  ];
  for (const [what, beforeText, focused, payload, afterText] of cases) {
    await pad.fill(beforeText);
    if (focused) await pad.focus(); else await page.locator('#termInput').focus();
    const reads = stateReads;
    stream.push('dictation', payload);
    for (let i = 0; i < 100 && stateReads === reads; i++) await sleep(20);
    assert.equal(stateReads, reads + 1, what);
    assert.equal(await pad.inputValue(), afterText, what);
  }
  await page.close();
});

test('test button: starts a test dictation, finishes one while capturing; a refusal is shown', async () => {
  let actionReply;
  const { page, requests, stream } = await openDictation({
    state: snapshot(),
    reply: (r) => (r.path === '/local-api/dictation/action' ? actionReply : undefined),
  });
  await stream.waitForConnection(1);
  const button = page.locator('#btnTestDictation');
  const capturing = (on) => snapshot({ pillState: { visible: on, kind: 'listening', label: '', latched: false, capturing: on } });
  const cases = [
    { state: capturing(false), label: 'Test dictation', danger: false, action: 'start_test' },
    { state: capturing(true), label: 'Finish dictation', danger: true, action: 'commit' },
  ];
  for (const c of cases) {
    stream.push('state', c.state);
    await page.waitForFunction((t) => document.getElementById('btnTestDictation').textContent === t, c.label);
    assert.equal(/danger/.test(await button.getAttribute('class')), c.danger);
    const at = requests.length;
    actionReply = undefined;
    await button.click();
    await waitForRequest(requests, '/local-api/dictation/action', undefined, at);
    assert.deepEqual(sent(requests, at), [['POST', '/local-api/dictation/action', { action: c.action }]]);
    // The button follows the state the program sends, not the click.
    assert.equal(await button.textContent(), c.label);
  }
  actionReply = { status: 409, body: { error: 'A dictation is already running' } };
  await button.click();
  await page.waitForFunction(() => document.getElementById('noticeText').textContent === 'A dictation is already running');
  assert.match(await page.locator('#noticeBar').getAttribute('class'), /error/);
  await page.close();
});

test('glossary: terms are added trimmed by button or Enter, removed by their id; blanks send nothing', async () => {
  let glossary = [];
  let failAdd = false;
  const { page, requests } = await openDictation({
    state: () => snapshot({ glossary }),
    reply: (r) => {
      if (r.path === '/local-api/glossary' && r.method === 'POST') {
        if (failAdd) return { status: 400, body: { error: 'Term already exists' } };
        glossary = [...glossary, { id: `g/${glossary.length + 1}`, term: r.body.term }];
      } else if (r.method === 'DELETE') {
        const id = decodeURIComponent(r.path.slice('/local-api/glossary/'.length));
        glossary = glossary.filter((g) => g.id !== id);
      }
      return undefined;
    },
  });
  const chips = () => page.locator('#termChips .chip > span').allTextContents();
  assert.equal(await page.locator('#termChips').textContent(), 'No custom terms added yet.');

  const input = page.locator('#termInput');
  await input.fill('   ');
  await page.locator('#btnAddTerm').click();
  await input.press('Enter');
  await sleep(150);
  assert.deepEqual(requests, []);

  await input.fill('  Kubernetes ');
  await page.locator('#btnAddTerm').click();
  await page.locator('#termChips .chip', { hasText: 'Kubernetes' }).waitFor();
  await input.fill('DIFC');
  await input.press('Enter');
  await page.locator('#termChips .chip', { hasText: 'DIFC' }).waitFor();
  assert.deepEqual(sent(requests, 0), [['POST', '/local-api/glossary', { term: 'Kubernetes' }], ['POST', '/local-api/glossary', { term: 'DIFC' }]]);
  assert.equal(await input.inputValue(), '');
  assert.deepEqual(await chips(), ['Kubernetes', 'DIFC']);

  // A refused term stays in the field, with the reason.
  failAdd = true;
  await input.fill('DIFC');
  await input.press('Enter');
  await page.waitForFunction(() => document.getElementById('noticeText').textContent === 'Term already exists');
  assert.equal(await input.inputValue(), 'DIFC');

  const at = requests.length;
  await page.locator('#termChips .chip', { hasText: 'Kubernetes' }).getByTitle('Remove').click();
  await page.waitForFunction(() => !document.getElementById('termChips').textContent.includes('Kubernetes'));
  assert.deepEqual(sent(requests, at), [['DELETE', '/local-api/glossary/g%2F1', null]]);
  assert.deepEqual(await chips(), ['DIFC']);
  await page.close();
});

test('recent dictations: Copy sends that entry\'s text; a failed copy says nothing', async () => {
  const history = [
    { text: 'first note', createdAt: '2026-03-01T10:00:00Z', targetApp: 'Mail' },
    { text: 'second <b>note</b>', createdAt: '2026-03-01T11:00:00Z' },
  ];
  let fail = false;
  const { page, requests } = await openDictation({
    state: snapshot({ dictationHistory: history }),
    reply: (r) => (fail ? { status: 500, body: { error: 'Clipboard unavailable' } } : undefined),
  });
  assert.deepEqual(await page.locator('#historyList .txt').allTextContents(), ['first note', 'second <b>note</b>']);
  assert.match(await page.locator('#historyList .when').first().textContent(), / \u00b7 Mail$/);
  await page.locator('#historyList .hist').nth(1).getByRole('button', { name: 'Copy' }).click();
  await page.waitForFunction(() => document.getElementById('noticeText').textContent === 'Copied to clipboard.');
  assert.deepEqual(sent(requests, 0), [['POST', '/local-api/dictation/action', { action: 'copy', text: 'second <b>note</b>' }]]);

  fail = true;
  await page.evaluate(() => { document.getElementById('noticeText').textContent = ''; });
  await page.locator('#historyList .hist').nth(0).getByRole('button', { name: 'Copy' }).click();
  await waitForRequest(requests, '/local-api/dictation/action', undefined, 1);
  await sleep(200);
  assert.deepEqual(requests[1].body, { action: 'copy', text: 'first note' });
  assert.equal(await noticeText(page), '');
  await page.close();
});
