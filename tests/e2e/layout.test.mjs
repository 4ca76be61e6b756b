// The pages at the sizes the program gives their windows: every card of the banner fits its window, and the
// meeting workspace keeps every control on screen, apart and usable at the main window's minimum size, with
// its top bar on one row at the default size.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { useAppPage } from './lib/appkit.mjs';
import { openPage } from './lib/pagekit.mjs';

const app = useAppPage();

// Boxes of the visible elements that match `selector`, in page coordinates.
const boxes = (page, selector) => page.evaluate((sel) => [...document.querySelectorAll(sel)]
  .filter((e) => e.offsetParent !== null)
  .map((e) => { const r = e.getBoundingClientRect(); return { name: e.id || e.textContent.trim() || e.tagName, x: r.x, y: r.y, w: r.width, h: r.height }; }), selector);

function assertInside(list, width, height, what) {
  for (const b of list) {
    assert.ok(b.x >= 0 && b.y >= 0 && b.x + b.w <= width + 0.5 && b.y + b.h <= height + 0.5,
      `${what}: ${b.name} at ${JSON.stringify(b)} is outside ${width} x ${height}`);
  }
}

function assertApart(list, what) {
  for (let i = 0; i < list.length; i++) {
    for (let j = i + 1; j < list.length; j++) {
      const a = list[i], b = list[j];
      const overlap = a.x < b.x + b.w - 0.5 && b.x < a.x + a.w - 0.5 && a.y < b.y + b.h - 0.5 && b.y < a.y + a.h - 0.5;
      assert.ok(!overlap, `${what}: ${a.name} and ${b.name} overlap`);
    }
  }
}

test('banner: every card fits the window the program gives it', async () => {
  const cases = [
    ['ask', 344, 112, { providerName: 'Google Meet', appName: 'chrome' }],
    ['done', 320, 92, { title: 'Weekly sync saved', subtitle: 'Your meeting note is ready', transcriptId: 'tx_1' }],
    ['uploading', 320, 92, { title: 'Finalizing', subtitle: 'Uploading 40%' }],
    ['recording', 296, 54, { elapsedSeconds: 65, paused: false }],
  ];
  for (const [mode, width, height, fields] of cases) {
    const { page } = await openPage(app.browser, app.host.ready.urls.banner, { viewport: { width, height }, state: { bannerView: { mode, ...fields } } });
    await page.locator('#root button').first().waitFor();
    const size = await page.evaluate(() => ({ w: document.documentElement.scrollWidth, h: document.documentElement.scrollHeight }));
    assert.ok(size.h <= height && size.w <= width, `${mode}: content ${size.w} x ${size.h} in ${width} x ${height}`);
    assertInside(await boxes(page, '#root button, #root .card, #root .rec'), width, height, mode);
    await page.close();
  }
});

test('meeting workspace: usable at the minimum size, one top-bar row at the default size', async () => {
  const rec = { id: 'tx_1', title: 'Quarterly planning with the whole team', audioFile: 'a.wav', mode: 'flagship',
    arabicUltimateSuggested: true, createdAt: '2026-12-01T10:00:00Z', duration: 3600,
    segments: [{ speaker: 'A', start: 1, text: 'hello' }] };
  const state = { authenticated: true, user: { email: 'me@example.com' }, orgs: [{ id: 'o1', name: 'Engineering organisation' }],
    transcripts: [rec], pendingSpool: [], config: {}, permissions: { microphone: 'granted' } };
  const controls = '#view-detail .topbar button, #view-detail .topbar select, #titleInput, #audioPlayer, #btnUpgradeStrip, ' +
    '.dtabs button, .right-col .chip, #askInput, #btnAsk';
  for (const [width, height] of [[820, 560], [1080, 720]]) {
    const { page } = await app.open({
      viewport: { width, height }, state, reply: (r) => (r.method === 'GET' ? { body: rec } : undefined),
    });
    await page.locator('.mrow').first().click();
    await page.locator('#btnUpgradeTop').waitFor();
    const list = await boxes(page, controls);
    assert.ok(list.length >= 14, `${width}: only ${list.length} controls shown`);
    assertInside(list, width, height, `${width} x ${height}`);
    assertApart(list, `${width} x ${height}`);
    const [thread] = await boxes(page, '#thread');
    assert.ok(thread.h >= 90, `${width} x ${height}: the question thread is ${thread.h} px tall`);
    if (width === 1080) {
      const bar = await boxes(page, '#view-detail .topbar button, #view-detail .topbar select');
      const rows = new Set(bar.map((b) => Math.round(b.y + b.h / 2)));
      assert.ok(Math.max(...rows) - Math.min(...rows) <= 2, `top bar takes ${rows.size} rows at ${width} x ${height}`);
    }
    await page.close();
  }
});

// Each line of text on the pill, with the width its text needs and the width it is given.
const pillLines = (page) => page.evaluate(() => [...document.querySelectorAll('.label')].flatMap((label) =>
  (label.children.length ? [...label.children] : [label]).map((e) => {
    const range = document.createRange();
    range.selectNodeContents(e);
    const box = e.getBoundingClientRect();
    return { text: e.textContent, need: range.getBoundingClientRect().width, given: box.width, x: box.x, y: box.y, w: box.width, h: box.height };
  })));

test('pill: every label the program shows is read whole in the pill window', async () => {
  const W = 356, H = 60;
  const cases = [
    ['listening', false, 'Listening \u00b7 Release or tap Right Alt', ['Listening', 'Release or tap Right Alt']],
    ['listening', false, 'Listening \u00b7 Release or tap Ctrl+Shift+Space', ['Listening', 'Release or tap Ctrl+Shift+Space']],
    ['listening', false, 'Listening \u00b7 Release or tap side button', ['Listening', 'Release or tap side button']],
    ['listening', true, 'Hands-free \u00b7 Tap Right Alt', ['Hands-free', 'Tap Right Alt']],
    ['listening', true, 'Hands-free \u00b7 Tap Ctrl+Shift+Space', ['Hands-free', 'Tap Ctrl+Shift+Space']],
    ['listening', true, 'Hands-free \u00b7 Tap side button', ['Hands-free', 'Tap side button']],
    ['listening', true, 'Listening \u00b7 Click Done', ['Listening', 'Click Done']],
    ['error', false, 'Dictation failed \u00b7 Dictation request failed', ['Dictation failed', 'Dictation request failed']],
    ['error', false, 'Dictation failed \u00b7 Not pasted or copied; the text is in your history',
      ['Dictation failed', 'Not pasted or copied; the text is in your history']],
    ['done', false, 'Copied \u00b7 Ctrl+V to paste', ['Copied \u00b7 Ctrl+V to paste']],
    ['done', false, 'Pasted (12.3s)', ['Pasted (12.3s)']],
  ];
  for (const [kind, latched, label, lines] of cases) {
    const { page } = await openPage(app.browser, app.host.ready.urls.pill, {
      viewport: { width: W, height: H }, state: { pillState: { visible: true, kind, label, latched, capturing: kind === 'listening' } },
    });
    await page.locator('.label').waitFor();
    const shown = await pillLines(page);
    assert.deepEqual(shown.map((l) => l.text), lines, label);
    for (const l of shown) assert.ok(l.need <= l.given + 0.5, `"${l.text}" needs ${l.need} px, has ${l.given} px`);
    assertInside(shown.map((l) => ({ name: l.text, ...l })), W, H, label);
    assertInside(await boxes(page, '.pill, .pill button'), W, H, label);
    await page.close();
  }
});
