// The live view of a meeting the cloud gives no live session: the program records on and the page says
// there is no live transcript for now, instead of promising live turns; when a later start succeeds the
// view goes back to the live transcript. The whole program against the fake cloud, in Chromium.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { setTimeout as sleep } from 'node:timers/promises';

import { launchBrowser } from './lib/browser.mjs';
import { startProgram } from './lib/program.mjs';

const PROMISE = 'Live speaker turns appear here automatically';

test('live start refused on every try: the live view says the live transcript is unavailable, then goes live when a start succeeds', { timeout: 90000 }, async (t) => {
  const { cloud, host, events } = await startProgram(t, { apiKey: 'tok_test' }, 'tovren-e2e-live-unavailable-');
  await cloud.control('POST', '/__fake/faults', {
    method: 'POST', path: '/api/meetings/live/start', status: 503, body: JSON.stringify({ error: 'Live transcription is paused' }), times: -1,
  });
  const browser = await launchBrowser();
  t.after(() => browser.close());
  const page = await browser.newPage({ viewport: { width: 1100, height: 760 } });
  await page.goto(host.ready.urls.app);
  await page.locator('#shell:not(.hidden)').waitFor();

  await page.locator('#btnNewMeeting').click();
  await page.locator('#view-detail:not(.hidden)').waitFor();
  const openedAt = performance.now();
  const turns = page.locator('#turns');
  await turns.getByText('Live transcript unavailable').waitFor({ timeout: 10000 });
  t.diagnostic(`unavailable said ${Math.round(performance.now() - openedAt)} ms after the live view opened`);
  assert.match(await turns.innerText(), /did not start a live session for this meeting\. It is still being recorded on this computer, and its transcript comes after the meeting\./);
  assert.match(await page.locator('#thread').innerText(), /once this meeting's transcript is ready, after the meeting/);

  // A question asked meanwhile is refused with what is true now, and the refusal is no answer.
  await page.locator('#askInput').fill('What was decided?');
  await page.locator('#btnAsk').click();
  await page.locator('#thread .msg.failed').waitFor();
  assert.equal(await page.locator('#thread .msg.failed').innerText(), 'The question could not be answered: ' +
    'The live transcript is unavailable for this meeting: ask once its transcript is ready, after the meeting.');
  assert.equal(await page.locator('#thread .msg.ai').count(), 0);

  // Ten seconds on (the program has tried again by then or is about to), the view still promises nothing.
  await sleep(Math.max(0, openedAt + 10000 - performance.now()));
  assert.ok(!(await turns.innerText()).includes(PROMISE), 'the live view promises live turns');
  assert.match(await turns.innerText(), /Live transcript unavailable/);
  const starts = (await cloud.control('GET', '/__fake/requests')).filter((r) => r.method === 'POST' && r.target === '/api/meetings/live/start');
  assert.ok(starts.length >= 1, 'the program asked for a live session');
  const recording = [...events.events].reverse().find((e) => e.name === 'state' && e.data.activeMeeting);
  assert.equal(recording.data.activeMeeting.liveSession, 'unavailable');
  assert.equal(recording.data.activeMeeting.remoteTranscriptId, null);

  // The cloud recovers: the next start succeeds and the view is the live transcript's again.
  await cloud.control('DELETE', '/__fake/faults');
  await events.waitFor((e) => e.name === 'state' && e.data.activeMeeting?.liveSession === 'live', 40000, 'a live session after all');
  // The live text, or already the turns the live session brought.
  await page.waitForFunction((promise) => {
    const box = document.getElementById('turns');
    return !box.textContent.includes('unavailable') && (box.textContent.includes(promise) || box.querySelector('.turn .who'));
  }, PROMISE, { timeout: 10000 });
  // Finished, the recording goes to the cloud as a whole.
  const finishedAt = events.events.length;
  await page.locator('#btnDetailFinish').click();
  await events.waitFor((e) => e.name === 'state' && events.events.indexOf(e) >= finishedAt && !e.data.activeMeeting &&
    !e.data.uploadProgress?.active && Array.isArray(e.data.pendingSpool) && e.data.pendingSpool.length === 0, 40000, 'the meeting uploaded');
  const finalize = (await cloud.control('GET', '/__fake/requests'))
    .find((r) => r.method === 'POST' && /^\/api\/meetings\/live\/[^/]+\/finalize$/.test(r.target.split('?')[0]));
  assert.ok(finalize, 'the recording was finalized');
});
