// A call from detection to the finished meeting note, end to end: the test host plays a call (a capturing
// and playing chat application, a microphone tone and a different tone on the system output), the banner
// page in Chromium asks about it and records it, the main page finishes it, and the fake cloud receives the
// live meeting, its audio stream and the finalized two-channel recording.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { setTimeout as sleep } from 'node:timers/promises';

import { launchBrowser } from './lib/browser.mjs';
import { startProgram } from './lib/program.mjs';

const RECORD_MS = 3000;

function parseWavHeader(bytes) {
  assert.equal(bytes.toString('ascii', 0, 4), 'RIFF');
  assert.equal(bytes.toString('ascii', 8, 12), 'WAVE');
  let off = 12;
  while (off + 8 <= bytes.length) {
    const id = bytes.toString('ascii', off, off + 4);
    const size = bytes.readUInt32LE(off + 4);
    if (id === 'fmt ') {
      return { channels: bytes.readUInt16LE(off + 10), rate: bytes.readUInt32LE(off + 12), dataBytes: bytes.length - 44 };
    }
    off += 8 + size + (size % 2);
  }
  throw new Error('no fmt chunk');
}

function multipartParts(contentType, body) {
  const boundary = /boundary="?([^";]+)"?/.exec(contentType)?.[1];
  assert.ok(boundary, `multipart boundary in ${contentType}`);
  const parts = {};
  const sep = Buffer.from('--' + boundary);
  let at = body.indexOf(sep);
  while (at >= 0) {
    const next = body.indexOf(sep, at + sep.length);
    if (next < 0) break;
    const chunk = body.subarray(at + sep.length + 2, next - 2);
    const headEnd = chunk.indexOf('\r\n\r\n');
    const head = chunk.subarray(0, headEnd).toString('utf8');
    const name = /name="([^"]+)"/.exec(head)?.[1];
    if (name) parts[name] = chunk.subarray(headEnd + 4);
    at = next;
  }
  return parts;
}

test('a detected call is asked about, recorded from the banner, finished from the main page and finalized', async (t) => {
  const { cloud, host, events } = await startProgram(t,
    { apiKey: 'tok_test', callDetectionMode: 'ask_popup', detectionConfirmMs: 500 }, 'tovren-e2e-meeting-');
  host.proc.send({ cmd: 'loopback', source: 'tone', freq: 880, amp: 0.3 });
  host.proc.send({ cmd: 'detection', processes: [{ pid: 4242, path: '/opt/telegram/Telegram', capturing: true, playing: true }] });

  const ask = await events.waitFor((e) => e.name === 'state' && e.data.bannerView?.mode === 'ask', 20000, 'the ask banner');
  assert.equal(ask.data.detectedCall.appName, 'Telegram');
  // The banner window is placed on screen for the question.
  await host.proc.waitFor((m) => m.ev === 'window' && m.name === 'banner' && m.visible === true, 5000, 'the banner shown');

  const browser = await launchBrowser();
  t.after(() => browser.close());
  const banner = await browser.newPage();
  await banner.goto(host.ready.urls.banner);
  await banner.getByRole('button', { name: 'Record' }).click();
  const recording = await events.waitFor((e) => e.name === 'state' && e.data.activeMeeting, 15000, 'the recording');
  assert.equal(recording.data.activeMeeting.appName, 'Telegram');
  await banner.locator('#clock').waitFor();

  await events.waitFor((e) => e.name === 'state' && e.data.activeMeeting?.remoteTranscriptId, 15000, 'the live cloud meeting');
  await sleep(RECORD_MS);

  const app = await browser.newPage();
  await app.goto(host.ready.urls.app);
  await app.locator('#liveCard').waitFor();
  const finishedAt = events.events.length;
  await app.locator('#btnLiveFinish').click();
  // The call ends once the meeting has: while it goes on the banner asks about it again, and that question
  // comes before the note whenever the upload takes longer than the detector's confirmation.
  await events.waitFor((e) => e.name === 'state' && !e.data.activeMeeting && events.events.indexOf(e) >= finishedAt,
    15000, 'the meeting finished');
  host.proc.send({ cmd: 'detection', processes: [] });
  const done = await events.waitFor((e) => e.name === 'state' && e.data.bannerView?.mode === 'done', 40000, 'the finished note');
  assert.equal(done.data.bannerView.title, 'Meeting note ready');
  assert.equal(done.data.activeMeeting, null);
  assert.deepEqual(done.data.pendingSpool, []);

  const requests = await cloud.control('GET', '/__fake/requests');
  const start = requests.find((r) => r.method === 'POST' && r.target.split('?')[0] === '/api/meetings/live/start');
  assert.ok(start, 'the live cloud meeting was created');
  const finalize = requests.find((r) => r.method === 'POST' && /^\/api\/meetings\/live\/[^/]+\/finalize$/.test(r.target.split('?')[0]));
  assert.ok(finalize, 'the recording was finalized');
  const liveId = (await events.waitFor((e) => e.name === 'state' && e.data.activeMeeting?.remoteTranscriptId, 1000, 'the live id'))
    .data.activeMeeting.remoteTranscriptId;
  assert.equal(finalize.target, `/api/meetings/live/${encodeURIComponent(liveId)}/finalize`);
  const parts = multipartParts(finalize.headers['content-type'], Buffer.from(finalize.bodyBase64, 'base64'));
  assert.ok(parts.audio, 'the form carries the recording');
  const wav = parseWavHeader(parts.audio);
  assert.equal(wav.channels, 2);
  assert.equal(wav.rate, 16000);
  // At least the recorded time, both channels, 16-bit samples.
  assert.ok(wav.dataBytes >= (RECORD_MS / 1000) * 16000 * 4 * 0.9, `recording of ${wav.dataBytes} bytes`);
  assert.equal(parts.generateInsights?.toString(), 'true');

  // The live socket carried the audio while it was recorded (two 16-bit channels at 16 kHz, like the
  // recording) and ended with the stop text, all of its audio sent before the stop.
  const stream = requests.find((r) => r.method === 'GET' && r.target.split('?')[0] === `/api/meetings/live/${encodeURIComponent(liveId)}/stream`);
  assert.ok(stream, 'the live socket was opened');
  const live = await cloud.control('GET', `/__fake/live/${encodeURIComponent(liveId)}`);
  assert.ok(live.frames > 0, `live audio frames: ${JSON.stringify(live)}`);
  assert.ok(live.bytes >= (RECORD_MS / 1000) * 16000 * 4 * 0.9, `live audio of ${live.bytes} bytes`);
  assert.equal(live.bytes % 4, 0);
  assert.equal(live.stopReceived, true, 'the stop text arrived');
  assert.equal(live.bytesAtStop, live.bytes);
});
