// One journey per page in the engine the program ships (WebKitGTK, through WebKitWebDriver), against the
// test host and the fake cloud: sign-in with an API key, the meetings list with its live card, a meeting's
// detail, the recording banner and the dictation pill.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { startProgram } from './lib/program.mjs';
import { openWebKit, webkitAvailable } from './lib/webkit.mjs';

const KEY = 'tvr_webkit_journey_key';

async function local(host, method, path, body) {
  const res = await fetch(`http://127.0.0.1:${host.ready.port}${path}`, {
    method,
    headers: { 'x-tovren-desktop-token': host.ready.token, ...(body === undefined ? {} : { 'Content-Type': 'application/json' }) },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  assert.equal(res.status, 200, `${method} ${path}`);
  return res.json();
}

test('WebKitGTK: sign in with an API key, the live card, a meeting detail, the banner and the pill', async (t) => {
  // scripts/test installs the driver and starts a display and a session bus; without them this is a set-up
  // fault, so the journey fails rather than skipping.
  assert.ok(webkitAvailable(), 'WebKitWebDriver, MiniBrowser and a display are needed');
  const { cloud, host, events } = await startProgram(t, {}, 'tovren-e2e-webkit-');
  await cloud.control('POST', '/__fake/users', { token: KEY, user: { id: 'usr_wk', email: 'wk@example.com', name: 'Web Kit' } });
  await cloud.control('POST', '/__fake/transcripts', {
    id: 'tr_wk1', title: 'Roadmap review', createdAt: new Date().toISOString(), duration: 125,
    segments: [{ speaker: 'A', start: 4, text: 'We ship in March.' }], speakerNames: { A: 'Dana' },
  });
  const wk = await openWebKit();
  t.after(() => wk.close());

  // Sign-in with an API key.
  await wk.goto(host.ready.urls.app);
  await wk.waitFor('() => !document.getElementById("welcome").classList.contains("hidden")', 'the sign-in screen');
  await wk.run(`(key) => {
    document.querySelector('.tabs button[data-tab="pair"]').click();
    document.getElementById('apiKey').value = key;
    document.getElementById('btnApiKey').click();
  }`, KEY);
  await wk.waitFor('() => !document.getElementById("shell").classList.contains("hidden")', 'the signed-in shell', 30000);
  await wk.waitFor('() => document.getElementById("userLine").textContent === "Web Kit"', 'the account name', 30000);

  // The meetings list with the cloud's meeting, then its detail.
  await wk.waitFor('() => [...document.querySelectorAll(".mrow .t")].some((e) => e.textContent === "Roadmap review")', 'the meeting row', 15000);
  await wk.run('() => document.querySelector(\'.mrow[data-open="tr_wk1"]\').click()');
  await wk.waitFor('() => document.getElementById("titleInput").value === "Roadmap review"', 'the meeting detail');
  const turns = await wk.run('() => [...document.querySelectorAll(".turn")].map((e) => e.textContent)');
  assert.deepEqual(turns, ['Dana00:04We ship in March.']);
  // What the user does in the detail view is answered there, in sight above the workspace.
  await wk.run('() => document.getElementById("btnCopyLink").click()');
  await wk.waitFor(`() => {
    const bar = document.getElementById("noticeBar");
    if (bar.classList.contains("hidden") || document.getElementById("noticeText").textContent !== "Share link copied to clipboard.") return false;
    const r = bar.getBoundingClientRect();
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    return r.height > 0 && r.top >= 0 && r.bottom <= innerHeight && !!hit && bar.contains(hit);
  }`, 'the Copy link notice in sight in the detail view');

  // Notes typed here when the program opens the live meeting (the tray's Open while it records) stay with
  // this meeting: the live meeting is drawn in the focused field and gets none of them.
  await wk.run(`() => {
    document.querySelector('.dtabs button[data-dtab="notes"]').click();
    const notes = document.getElementById('notesArea');
    notes.focus();
    notes.value = 'private words';
    notes.dispatchEvent(new Event('input', { bubbles: true }));
  }`);
  // A live meeting shows its card in the list and its clock in the banner.
  await local(host, 'POST', '/local-api/meeting/start', { title: 'Standup' });
  await events.waitFor((e) => e.name === 'state' && e.data.activeMeeting, 15000, 'the recording');
  host.proc.send({ cmd: 'tray', item: 'open' });
  await wk.waitFor('() => document.getElementById("titleInput").value === "Standup" && document.getElementById("notesArea").value === "" && document.activeElement.id === "notesArea"',
    'the live meeting drawn in the focused notes', 15000);
  let carrying = [];
  for (let i = 0; i < 50 && carrying.length === 0; i++) {
    carrying = (await cloud.control('GET', '/__fake/requests'))
      .filter((r) => Buffer.from(r.bodyBase64, 'base64').includes('private words')).map((r) => r.method + ' ' + r.target);
    if (carrying.length === 0) await new Promise((r) => setTimeout(r, 100));
  }
  assert.deepEqual(carrying, ['PATCH /api/transcripts/tr_wk1']);
  await wk.run('() => document.getElementById("btnAllMeetings").click()');
  await wk.waitFor('() => !document.getElementById("liveCard").classList.contains("hidden") && document.getElementById("liveCardTitle").textContent.includes("Standup")', 'the live card', 15000);
  await wk.goto(host.ready.urls.banner);
  await wk.waitFor('() => /^\\d\\d:\\d\\d$/.test(document.getElementById("clock")?.textContent ?? "")', 'the banner clock', 15000);
  const first = await wk.run('() => document.getElementById("clock").textContent');
  await wk.waitFor('(was) => document.getElementById("clock").textContent !== was', 'the banner clock moving', 10000, first);
  await local(host, 'POST', '/local-api/meeting/cancel');
  await wk.waitFor('() => document.getElementById("root").innerHTML === ""', 'the banner hidden after the meeting ends', 15000);

  // The pill while a test dictation listens.
  await wk.goto(host.ready.urls.pill);
  await local(host, 'POST', '/local-api/dictation/action', { action: 'start_test' });
  // The latched test dictation: its label and its Done button, read from one rendering.
  await wk.waitFor('() => document.querySelector(".label .title")?.textContent === "Listening" && document.querySelector(".label .hint")?.textContent === "Click Done" && document.querySelector("button[data-act=commit]")?.textContent === "Done"', 'the listening pill with Done', 15000);
  // The microphone's tone reaches the bars through the level events (they rest at 5 px).
  await wk.waitFor('() => [...document.querySelectorAll(".bar")].some((b) => b.style.height !== "5px")', 'the level bars moving');
  await local(host, 'POST', '/local-api/dictation/action', { action: 'cancel' });

  // A tap of the hotkey: the hands-free pill, whose hint has the least room (beside Done), is read whole
  // at the pill window's width, with the shortest and the longest key the hints name.
  await wk.run('() => { document.documentElement.style.width = "356px"; }');
  for (const [hotkey, keys, hint] of [['fn_or_right_alt', ['right_alt'], 'Tap Right Alt'],
    ['chord_space', ['ctrl', 'shift', 'space'], 'Tap Ctrl+Shift+Space']]) {
    await local(host, 'POST', '/local-api/config', { hotkey });
    // A tap that a loaded machine stretched into a hold dictates instead: it is tapped again.
    for (let attempt = 1; ; attempt++) {
      await wk.waitFor('() => document.getElementById("root").innerHTML === ""', 'the pill hidden', 15000);
      for (const key of keys) host.proc.send({ cmd: 'key', key, down: true });
      await new Promise((r) => setTimeout(r, 100));
      for (const key of keys) host.proc.send({ cmd: 'key', key, down: false });
      const title = await wk.waitFor('() => { const t = document.querySelector(".label .title") || document.querySelector(".label"); return t && !/^Listening/.test(t.textContent) && t.textContent; }',
        `the pill after a tap (${hotkey})`, 15000);
      if (title === 'Hands-free') break;
      assert.ok(attempt < 3, `a tap of ${hotkey} showed "${title}" three times`);
      await local(host, 'POST', '/local-api/dictation/action', { action: 'cancel' });
    }
    const lines = await wk.run(`() => [...document.querySelectorAll('.label > span')].map((e) => {
      const range = document.createRange();
      range.selectNodeContents(e);
      return { text: e.textContent, need: range.getBoundingClientRect().width, given: e.getBoundingClientRect().width };
    })`);
    assert.deepEqual(lines.map((l) => l.text), ['Hands-free', hint]);
    for (const l of lines) assert.ok(l.need <= l.given + 0.5, `WebKitGTK: "${l.text}" needs ${l.need} px, has ${l.given} px`);
    await local(host, 'POST', '/local-api/dictation/action', { action: 'cancel' });
  }
});
