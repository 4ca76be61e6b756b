// The pill and banner pages as the program serves them, in Chromium. The page's own requests to the local
// API are answered by the test (a chosen state and a scripted event stream) and every request it sends is
// kept, so each case shows exactly what a user sees and what the page asks the program to do.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';

import { launchBrowser } from './lib/browser.mjs';
import { openPage as openServedPage, waitForRequest } from './lib/pagekit.mjs';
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

function openPage(url, options) {
  return openServedPage(browser, url, options).then(({ page, requests, releaseEvents }) => ({ page, posts: requests, releaseEvents }));
}
const waitForPost = (posts, path) => waitForRequest(posts, path);

const pill = (fields) => ({ pillState: { visible: true, kind: 'listening', label: '', latched: false, ...fields } });

test('pill: listening bars follow the level events in place; Done and the cross post the dictation actions', async () => {
  const { page, posts, releaseEvents } = await openPage(host.ready.urls.pill, {
    state: pill({ latched: true }),
    events: [['levels', { bars: [1, 0.5, 2], elapsedSeconds: null }]],
    holdEvents: true,
  });
  await page.locator('.label', { hasText: 'Listening...' }).waitFor();
  releaseEvents();
  const heights = async () => page.locator('.bar').evaluateAll((bars) => bars.map((b) => b.style.height));
  // The three levels land on the first three bars; the other eleven keep their resting height.
  await page.waitForFunction(() => document.querySelector('.bar')?.style.height === '21px');
  assert.deepEqual(await heights(), ['21px', '13px', '21px', ...Array(11).fill('5px')]);

  await page.getByRole('button', { name: 'Done' }).click();
  const commit = await waitForPost(posts, '/local-api/dictation/action');
  assert.deepEqual(commit.body, { action: 'commit' });
  assert.equal(commit.token, host.ready.token);
  await page.getByTitle('Cancel').click();
  for (let i = 0; i < 100 && posts.length < 2; i++) await new Promise((r) => setTimeout(r, 20));
  assert.deepEqual(posts.map((p) => p.body), [{ action: 'commit' }, { action: 'cancel' }]);
  // Pressing a button changes nothing by itself: the page waits for the program's next state.
  assert.equal(await page.locator('.bar').count(), 14);
  await page.close();
});

test('pill: each kind shows its own text and buttons, program texts stay literal', async () => {
  const cases = [
    { fields: { kind: 'needs_auth' }, text: 'Sign in to Tovren to dictate', button: 'Sign in',
      post: ['/local-api/pill/open-signin', {}] },
    { fields: { kind: 'needs_mic' }, text: 'Microphone permission needed', button: 'Settings',
      post: ['/local-api/permissions/action', { action: 'open_mic_settings' }] },
    { fields: { kind: 'done', label: '<b>Pasted</b> & "kept"' }, text: '<b>Pasted</b> & "kept"' },
    { fields: { kind: 'done', label: '' }, text: 'Pasted' },
    // The cross drops a dictation that waits for its text.
    { fields: { kind: 'transcribing', label: 'ignored' }, text: 'Transcribing...', button: '\u00d7',
      post: ['/local-api/dictation/action', { action: 'cancel' }] },
    // A failed dictation: its title over the reason.
    { fields: { kind: 'error', label: 'Dictation failed \u00b7 <i>Quota</i> & "more"' }, text: 'Dictation failed\n<i>Quota</i> & "more"' },
    { fields: { kind: 'error', label: '' }, text: 'Dictation failed' },
    // One whose audio is kept can be sent again.
    { fields: { kind: 'error', label: 'Dictation failed \u00b7 Busy', canRetry: true }, text: 'Dictation failed\nBusy',
      button: 'Retry', post: ['/local-api/dictation/action', { action: 'retry' }] },
  ];
  for (const c of cases) {
    const { page, posts } = await openPage(host.ready.urls.pill, { state: pill(c.fields) });
    await page.locator('.label').waitFor();
    assert.equal(await page.locator('.label').innerText(), c.text, JSON.stringify(c.fields));
    assert.equal(await page.locator('.bar').count(), 0);
    if (c.button) {
      await page.getByRole('button', { name: c.button }).click();
      const sent = await waitForPost(posts, c.post[0]);
      assert.deepEqual(sent.body, c.post[1]);
    } else {
      assert.equal(await page.locator('button').count(), 0);
    }
    await page.close();
  }
});

test('pill: a state that is not visible empties the page at once', async () => {
  const { page, releaseEvents } = await openPage(host.ready.urls.pill, {
    state: pill({}),
    events: [['state', { pillState: { visible: false, kind: 'listening', label: '', latched: false } }]],
    holdEvents: true,
  });
  await page.locator('.pill').waitFor();
  releaseEvents();
  await page.waitForFunction(() => document.getElementById('root').innerHTML === '');
  await page.close();
});

const banner = (fields) => ({
  bannerView: { mode: 'recording', elapsedSeconds: null, paused: false, providerName: '', appName: '', title: '',
    subtitle: '', transcriptId: null, compact: false, ...fields },
});

test('banner: the recording clock follows the level events; pause and hide post their routes', async () => {
  const { page, posts, releaseEvents } = await openPage(host.ready.urls.banner, {
    state: banner({ elapsedSeconds: 545 }),
    events: [['levels', { bars: [], elapsedSeconds: 7500 }], ['levels', { bars: [], elapsedSeconds: null }]],
    holdEvents: true,
  });
  await page.locator('#clock', { hasText: '09:05' }).waitFor();
  releaseEvents();
  // 545 s reads 09:05 first; the later tick moves it to 125:00 and a tick without a time keeps it.
  await page.waitForFunction(() => document.getElementById('clock').textContent === '125:00');
  await page.getByTitle('Pause recording').click();
  await waitForPost(posts, '/local-api/meeting/pause');
  await page.getByRole('button', { name: 'Open live note' }).click();
  await waitForPost(posts, '/local/banner/open-live');
  await page.getByTitle('Hide indicator (manage in Tovren app)').click();
  // Hiding clears the page before the program answers.
  assert.equal(await page.locator('#root').innerHTML(), '');
  await waitForPost(posts, '/local/banner/hide');
  await page.close();

  const paused = await openPage(host.ready.urls.banner, { state: banner({ elapsedSeconds: 0.4, paused: true }) });
  await paused.page.getByTitle('Resume recording').waitFor();
  assert.equal(await paused.page.locator('#clock').textContent(), '00:00');
  await paused.page.close();
});

test('banner: the ask card offers Exclude app only with an application name', async () => {
  const plain = await openPage(host.ready.urls.banner, { state: banner({ mode: 'ask' }) });
  await plain.page.locator('.title').waitFor();
  assert.equal(await plain.page.locator('.title').textContent(), 'Call active');
  assert.deepEqual(await plain.page.locator('.actions button').allTextContents(), ['Record', 'Not now']);
  await plain.page.getByRole('button', { name: 'Record' }).click();
  await waitForPost(plain.posts, '/local-api/meeting/accept-detected');
  // Record leaves the card up until the program publishes the recording.
  assert.equal(await plain.page.locator('.card').count(), 1);
  await plain.page.getByRole('button', { name: 'Not now' }).click();
  assert.equal(await plain.page.locator('#root').innerHTML(), '');
  await waitForPost(plain.posts, '/local-api/meeting/snooze');
  await plain.page.close();

  const named = await openPage(host.ready.urls.banner,
    { state: banner({ mode: 'ask', providerName: 'Team <Call>', appName: 'Chat & Co' }) });
  await named.page.locator('.title').waitFor();
  assert.equal(await named.page.locator('.title').textContent(), 'Team <Call> active');
  await named.page.getByRole('button', { name: 'Exclude app' }).click();
  const sent = await waitForPost(named.posts, '/local-api/meeting/ignore-app');
  assert.deepEqual(sent.body, { appName: 'Chat & Co' });
  await named.page.close();
});

test('banner: upload and done cards; Open note only when done with a transcript', async () => {
  const cases = [
    { fields: { mode: 'uploading', title: 'Uploading', subtitle: '40%', transcriptId: 'tr_1' }, title: 'Uploading', open: false },
    { fields: { mode: 'done', title: '', subtitle: '', transcriptId: null }, title: 'Tovren', open: false },
    { fields: { mode: 'done', title: 'Meeting note ready', subtitle: 'Weekly', transcriptId: 'tr_9' },
      title: 'Meeting note ready', open: true },
  ];
  for (const c of cases) {
    const { page, posts } = await openPage(host.ready.urls.banner, { state: banner(c.fields) });
    await page.locator('.title').waitFor();
    assert.equal(await page.locator('.title').textContent(), c.title);
    assert.equal(await page.getByRole('button', { name: 'Open note' }).count(), c.open ? 1 : 0);
    if (c.open) {
      await page.getByRole('button', { name: 'Open note' }).click();
      const sent = await waitForPost(posts, '/local-api/open-transcript');
      assert.deepEqual(sent.body, { transcriptId: 'tr_9' });
    } else {
      await page.getByTitle('Hide').click();
      await waitForPost(posts, '/local-api/meeting/dismiss-done');
    }
    await page.close();
  }
});
