// Dictation from the hotkey to the focused application, end to end: the test host (the whole program on the
// fake platform) and the fake cloud run as separate processes; the test holds the hotkey, watches the pill
// through the event stream, and checks what reached the cloud, what was typed and what was kept.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

import { launchBrowser } from './lib/browser.mjs';
import { startProgram as startProgramIn } from './lib/program.mjs';

const startProgram = (t, config) => startProgramIn(t, config, 'tovren-e2e-dictation-');

const HOLD_MS = 1000;
const DICTATION_REPLY = { ok: true, text: 'hello world', durationSeconds: 1.2 };

// The pill as the user sees it: hidden, or shown with its kind.
const pillView = (ev) => (ev.data.pillState?.visible ? ev.data.pillState.kind : 'hidden');

function pillSequence(events) {
  const seq = [];
  for (const ev of events.filter((e) => e.name === 'state')) {
    const v = pillView(ev);
    if (seq[seq.length - 1] !== v) seq.push(v);
  }
  return seq;
}

// Holds the dictation key for HOLD_MS. With `untilListening` the hold is counted from the pill saying
// "listening" (the capture has started by then), so the recording has to cover all of it; the time the key
// was down before that is slack for a loaded machine.
async function holdHotkey(host, events, untilListening) {
  host.proc.send({ cmd: 'key', key: 'right_alt', down: true });
  if (untilListening) {
    await events.waitFor((e) => e.name === 'state' && pillView(e) === 'listening', 10000, 'the listening pill');
  }
  await sleep(HOLD_MS);
  host.proc.send({ cmd: 'key', key: 'right_alt', down: false });
}

function parseWav(bytes) {
  assert.ok(bytes.length >= 44, 'the recording has a WAV header');
  assert.equal(bytes.toString('ascii', 0, 4), 'RIFF');
  assert.equal(bytes.toString('ascii', 8, 12), 'WAVE');
  let off = 12;
  let fmt = null;
  let data = null;
  while (off + 8 <= bytes.length) {
    const id = bytes.toString('ascii', off, off + 4);
    const size = bytes.readUInt32LE(off + 4);
    const body = off + 8;
    if (id === 'fmt ') {
      fmt = {
        format: bytes.readUInt16LE(body), channels: bytes.readUInt16LE(body + 2),
        sampleRate: bytes.readUInt32LE(body + 4), bitsPerSample: bytes.readUInt16LE(body + 14),
      };
    } else if (id === 'data') {
      assert.ok(body + size <= bytes.length, 'the data chunk is complete');
      data = bytes.subarray(body, body + size);
    }
    off = body + size + (size & 1);
  }
  assert.ok(fmt && data, 'the recording has fmt and data chunks');
  return { ...fmt, data };
}

test('a held hotkey dictates through the cloud into the focused application', { timeout: 60000 }, async (t) => {
  const { cloud, home, host, events } = await startProgram(t, { apiKey: 'tok_test', activeOrgId: 'org_1' });
  await cloud.control('POST', '/__fake/faults', {
    method: 'POST', path: '/api/dictation', status: 200, body: JSON.stringify(DICTATION_REPLY), times: -1,
  });

  const firstEvent = events.events.length;
  await holdHotkey(host, events, true);

  const typed = await host.proc.waitFor((m) => m.ev === 'typed', 20000, 'the typed text');
  assert.deepEqual(typed, { ev: 'typed', text: 'hello world' });

  const done = await events.waitFor(
    (e) => e.name === 'state' && pillView(e) === 'done', 20000, 'the pill showing the result');
  assert.equal(done.data.pillState.label, 'Pasted (1.2s)');
  const hidden = await events.waitFor(
    (e) => e.name === 'state' && e.at > done.at && pillView(e) === 'hidden', 10000, 'the pill hidden again');
  const shownMs = hidden.at - done.at;
  assert.ok(shownMs >= 1150 && shownMs <= 3000, `the result stayed on the pill for ${Math.round(shownMs)} ms`);
  await host.proc.waitFor(
    (m) => m.ev === 'window' && m.name === 'pill' && m.visible === false && host.proc.lines.indexOf(m) > host.proc.lines.indexOf(typed),
    10000, 'the pill window hidden');
  // From the press on: a state the program sent before it (the pill hidden) may reach the stream after the
  // count began.
  const pressed = events.events.findIndex((e, i) => i >= firstEvent && e.name === 'state' && pillView(e) === 'listening');
  assert.deepEqual(pillSequence(events.events.slice(pressed)), ['listening', 'transcribing', 'done', 'hidden']);

  const dictated = events.events.find((e) => e.name === 'dictation');
  assert.ok(dictated, 'the event stream carried "dictation"');
  assert.equal(dictated.data.text, 'hello world');
  assert.equal(dictated.data.pasted, true);
  assert.equal(dictated.data.sandboxOnly, false);

  const requests = await cloud.dictationRequests();
  assert.equal(requests.length, 1, 'one dictation request');
  const [req] = requests;
  const query = new URL(req.target, cloud.baseUrl).searchParams;
  assert.deepEqual(Object.fromEntries(query),
    { language: 'auto', style: 'clean', contextHint: 'general', saveToVault: 'false' });
  assert.equal(req.headers.authorization, 'Bearer tok_test');
  assert.equal(req.headers['content-type'], 'audio/wav');
  assert.equal(req.headers['x-tovren-org-id'], 'org_1');
  assert.equal(req.headers['x-tovren-skip-org'], undefined);
  assert.equal(req.headers['content-length'], String(req.bodyBytes));

  const wav = parseWav(Buffer.from(req.bodyBase64, 'base64'));
  assert.deepEqual({ format: wav.format, channels: wav.channels, sampleRate: wav.sampleRate, bits: wav.bitsPerSample },
    { format: 1, channels: 1, sampleRate: 16000, bits: 16 });
  const samples = new Int16Array(wav.data.buffer, wav.data.byteOffset, wav.data.length / 2);
  const seconds = samples.length / 16000;
  // At least the hold; the microphone delivers 10 ms blocks, so the last one may be cut.
  assert.ok(seconds >= (HOLD_MS - 20) / 1000, `the recording lasts ${seconds.toFixed(3)} s for a ${HOLD_MS} ms hold`);
  let crossings = 0;
  for (let i = 1; i < samples.length; ++i) if ((samples[i - 1] < 0) !== (samples[i] < 0)) ++crossings;
  const hz = crossings / 2 / seconds;
  t.diagnostic(`recorded ${seconds.toFixed(3)} s at ${hz.toFixed(1)} Hz, result shown ${Math.round(shownMs)} ms`);
  assert.ok(Math.abs(hz - 440) < 20, `the recording is the microphone's 440 Hz tone (${hz.toFixed(1)} Hz)`);

  const history = JSON.parse(readFileSync(join(home.dir, 'dictation_history.json'), 'utf8'));
  assert.ok(Array.isArray(history) && history.length === 1, 'the history holds the dictation');
  const [entry] = history;
  assert.equal(entry.text, 'hello world');
  assert.equal(entry.durationSeconds, 1.2);
  assert.equal(entry.contextHint, 'general');
  assert.ok(typeof entry.id === 'string' && entry.id.length > 0);
  assert.ok(!Number.isNaN(Date.parse(entry.createdAt)), 'the entry has its time');
});

test('signed out, the hotkey shows the sign-in prompt and sends nothing', { timeout: 60000 }, async (t) => {
  const { cloud, host, events } = await startProgram(t, {});
  const firstEvent = events.events.length;
  await holdHotkey(host, events, false);

  const prompt = await events.waitFor(
    (e) => e.name === 'state' && pillView(e) === 'needs_auth', 20000, 'the sign-in prompt on the pill');
  assert.equal(prompt.data.pillState.label, 'Sign in to Tovren to dictate');
  // The prompt goes away by itself; by then a capture that wrongly started would long have been sent.
  await events.waitFor(
    (e) => e.name === 'state' && e.at > prompt.at && pillView(e) === 'hidden', 20000, 'the sign-in prompt hidden');

  assert.deepEqual(await cloud.dictationRequests(), []);
  assert.equal(host.proc.lines.find((m) => m.ev === 'typed'), undefined);
  assert.ok(!pillSequence(events.events.slice(firstEvent)).includes('listening'), 'no capture started');
});

test('a dictation the cloud refuses says so on the pill for seconds, then the pill goes as a result does', { timeout: 60000 }, async (t) => {
  const { cloud, host, events } = await startProgram(t, { apiKey: 'tok_test' });
  await cloud.control('POST', '/__fake/faults', {
    method: 'POST', path: '/api/dictation', status: 500, body: JSON.stringify({ error: 'Transcription backend down' }), times: -1,
  });
  // The pill page the program serves, at the pill window's size, on the program's own state and events.
  const browser = await launchBrowser();
  t.after(() => browser.close());
  const page = await browser.newPage({ viewport: { width: 356, height: 60 } });
  await page.goto(host.ready.urls.pill);

  await holdHotkey(host, events, true);
  const failed = page.locator('.label', { hasText: 'Dictation failed' });
  await failed.waitFor({ timeout: 20000 });
  const shownAt = performance.now();
  assert.equal(await failed.innerText(), 'Dictation failed\nTranscription backend down');
  const shownWindow = host.proc.lines.findLastIndex((m) => m.ev === 'window' && m.name === 'pill' && m.visible === true);
  assert.ok(shownWindow >= 0, 'the pill window is shown');
  await page.waitForFunction(() => document.getElementById('root').innerHTML === '', null, { timeout: 15000 });
  const shownMs = performance.now() - shownAt;
  t.diagnostic(`the failure stayed on the pill for ${Math.round(shownMs)} ms`);
  assert.ok(shownMs >= 3000 && shownMs <= 6000, `the failure stayed on the pill for ${Math.round(shownMs)} ms`);

  // The window went with it, and the main window's notice still tells the whole error.
  const error = events.events.find((e) => e.name === 'state' && e.data.pillState?.kind === 'error');
  assert.equal(error.data.statusBanner?.message, 'Dictation error: Transcription backend down');
  assert.equal(error.data.statusBanner?.isError, true);
  await host.proc.waitFor((m) => m.ev === 'window' && m.name === 'pill' && m.visible === false &&
    host.proc.lines.indexOf(m) > shownWindow, 10000, 'the pill window hidden');
  const last = [...events.events].reverse().find((e) => e.name === 'state');
  assert.equal(last.data.statusBanner?.message, 'Dictation error: Transcription backend down');
  assert.equal(host.proc.lines.find((m) => m.ev === 'typed'), undefined);
});

test('a terminal gets a long reply typed, and with no window focused the words wait on the clipboard', { timeout: 60000 }, async (t) => {
  const { cloud, host, events } = await startProgram(t, { apiKey: 'tok_test' });
  const long = 'Then we ship it on Monday after the review, '.repeat(7).trim();
  assert.ok(long.length > 240);
  await cloud.control('POST', '/__fake/faults', {
    method: 'POST', path: '/api/dictation', status: 200, body: JSON.stringify({ ok: true, text: long, durationSeconds: 8.6 }), times: -1,
  });
  host.proc.send({ cmd: 'clipboard', text: 'user text' });
  host.proc.send({ cmd: 'foreground', app: 'xterm', class: 'XTerm' });
  await holdHotkey(host, events, true);
  const typed = await host.proc.waitFor((m) => m.ev === 'typed', 20000, 'the text typed into the terminal');
  assert.equal(typed.text, long);
  const done = await events.waitFor((e) => e.name === 'state' && pillView(e) === 'done', 20000, 'the result');
  assert.equal(done.data.pillState.label, 'Pasted (8.6s)');
  assert.equal(host.proc.lines.find((m) => m.ev === 'paste'), undefined, 'no Ctrl+V sent to a terminal');
  await events.waitFor((e) => e.name === 'state' && e.at > done.at && pillView(e) === 'hidden', 10000, 'the pill hidden');

  host.proc.send({ cmd: 'foreground', app: '' });
  const before = host.proc.lines.length;
  await holdHotkey(host, events, true);
  const copied = await events.waitFor((e) => e.name === 'state' && e.at > done.at && pillView(e) === 'done', 20000, 'the second result');
  assert.equal(copied.data.pillState.label, 'Copied \u00b7 Ctrl+V to paste');
  const effects = host.proc.lines.slice(before).filter((m) => ['typed', 'paste', 'clipboard'].includes(m.ev));
  assert.deepEqual(effects, [{ ev: 'clipboard', text: long }]);
  assert.equal(copied.data.dictationHistory[0].targetApp, 'clipboard');
  assert.equal(copied.data.dictationHistory[1].targetApp, 'xterm');
});

test('a refused dictation is sent again from the pill\'s Retry with the same audio, and its text delivered', { timeout: 60000 }, async (t) => {
  const { cloud, host, events } = await startProgram(t, { apiKey: 'tok_test' });
  await cloud.control('POST', '/__fake/faults', {
    method: 'POST', path: '/api/dictation', status: 500, body: JSON.stringify({ error: 'Transcription backend down' }), times: 1,
  });
  const browser = await launchBrowser();
  t.after(() => browser.close());
  const page = await browser.newPage({ viewport: { width: 356, height: 60 } });
  await page.goto(host.ready.urls.pill);

  await holdHotkey(host, events, true);
  const retry = page.locator('button', { hasText: 'Retry' });
  await retry.waitFor({ timeout: 20000 });
  const failed = events.events.find((e) => e.name === 'state' && e.data.pillState?.kind === 'error');
  assert.equal(failed.data.dictationRetries.length, 1, 'the audio is kept');
  await retry.click();
  const typed = await host.proc.waitFor((m) => m.ev === 'typed', 20000, 'the text typed after the Retry');
  assert.equal(typed.text, 'hello from the cloud');
  const requests = await cloud.dictationRequests();
  assert.equal(requests.length, 2);
  assert.equal(requests[1].bodyBase64, requests[0].bodyBase64, 'the same audio sent again');
  const settled = await events.waitFor((e) => e.name === 'state' && e.at > failed.at && pillView(e) === 'done', 20000, 'the result');
  assert.deepEqual(settled.data.dictationRetries, []);
  assert.equal(settled.data.dictationHistory.length, 1);
});
