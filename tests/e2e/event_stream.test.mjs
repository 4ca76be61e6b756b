// The main page's event stream against a stream that stays open, as the program's does: each event is
// handled once, and when the stream breaks the page connects again and follows the events sent after that.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { noticeText, signedInSnapshot, useAppPage } from './lib/appkit.mjs';

const app = useAppPage();
const snapshot = signedInSnapshot;

const open = app.open;

test('a one-shot event is handled once: the stream stays open and is not replayed', async () => {
  const { page, stream } = await open({
    state: snapshot(),
    events: [['navigate', { page: 'dictation' }]],
  });
  await page.locator('#view-dictation').waitFor();
  await page.locator('nav button[data-nav="meetings"]').click();
  // Long enough for the page's own reconnect delay to have passed twice, had the stream ended.
  await page.waitForTimeout(3500);
  assert.equal(await page.locator('#view-meetings').isVisible(), true);
  assert.equal(stream.connections, 1);
  await page.close();
});

test('after the stream drops the page reconnects, takes the next events and shows a state sent then', async () => {
  const { page, stream } = await open({ state: snapshot() });
  await page.locator('#shell').waitFor();
  await stream.waitForConnection(1);
  assert.equal(stream.push('state', snapshot({ statusBanner: { message: 'Before the drop', isError: false } })), 1);
  await page.waitForFunction(() => document.getElementById('noticeText').textContent === 'Before the drop');

  stream.drop();
  // Sent while no stream is open: lost, as the program's channel loses it.
  assert.equal(stream.push('navigate', { page: 'settings' }), 0);
  await stream.waitForConnection(2);
  assert.equal(await page.locator('#view-meetings').isVisible(), true);

  stream.push('state', snapshot({ statusBanner: { message: 'Upload failed', isError: true } }));
  await page.waitForFunction(() => document.getElementById('noticeText').textContent === 'Upload failed');
  assert.match(await page.locator('#noticeBar').getAttribute('class'), /error/);
  stream.push('navigate', { page: 'dictation' });
  await page.locator('#view-dictation').waitFor();
  assert.equal(await noticeText(page), 'Upload failed');
  await page.close();
});
