// The pages speak of the system they run on: the served main page, pill and banner name no other
// system's keys, services or places, and the shortcut texts of the main page name the keys the program
// binds, as the program itself labels them.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { launchBrowser } from './lib/browser.mjs';
import { startProgram } from './lib/program.mjs';

const FOREIGN = ['Fn / Globe', 'Right Option', 'Control + Option', 'Cmd+V', 'CoreAudio', 'menu bar', 'tap Fn', 'Fn dictation',
  'Option + Space', 'Globe', 'Loopback active'];

test('the served main page, pill and banner name no other system\'s keys, services or places', async (t) => {
  const { host } = await startProgram(t, {}, 'tovren-e2e-texts-');
  for (const name of ['app', 'pill', 'banner']) {
    const res = await fetch(host.ready.urls[name]);
    assert.equal(res.status, 200, name);
    const text = await res.text();
    assert.ok(text.length > 1000, `${name} is served whole`);
    for (const word of FOREIGN) assert.ok(!text.includes(word), `${name} says "${word}"`);
    // The key itself, in any text ("Press Fn", "instant Fn voice dictation").
    assert.doesNotMatch(text, /\bFn\b/, `${name} names the Fn key`);
  }
});

test('the shortcut choices and hints name the key the program binds for each choice', { timeout: 60000 }, async (t) => {
  const { host } = await startProgram(t, { apiKey: 'tok_test' }, 'tovren-e2e-texts-');
  const local = async (method, path, body) => {
    const res = await fetch(`http://127.0.0.1:${host.ready.port}${path}`, {
      method, headers: { 'x-tovren-desktop-token': host.ready.token, ...(body ? { 'Content-Type': 'application/json' } : {}) },
      body: body ? JSON.stringify(body) : undefined,
    });
    assert.equal(res.status, 200, `${method} ${path}`);
    return res.json();
  };
  const browser = await launchBrowser();
  t.after(() => browser.close());
  const page = await browser.newPage({ viewport: { width: 1100, height: 760 } });
  for (const hotkey of ['fn_or_right_alt', 'chord_space', 'mouse_side_button']) {
    await local('POST', '/local-api/config', { hotkey });
    const { hotkeyLabel } = await local('GET', '/local-api/state');
    await page.goto(host.ready.urls.app);
    await page.locator('#shell:not(.hidden)').waitFor();
    await page.locator('nav button[data-nav="dictation"]').click();
    await page.locator('#dictationShortcut b').waitFor();
    const shown = await page.evaluate(() => {
      const sel = document.querySelector('select[data-cfg="hotkey"]');
      return {
        choice: sel.options[sel.selectedIndex].textContent, line: document.getElementById('dictationShortcut').textContent,
        pad: document.getElementById('testPad').placeholder, sidebar: document.getElementById('shortcutHint').textContent,
        history: document.getElementById('historyList').textContent,
      };
    });
    assert.deepEqual(shown, {
      choice: hotkeyLabel, line: `Press ${hotkeyLabel} in any app to speak and paste clean text.`,
      pad: `Click here and hold or tap ${hotkeyLabel} to test voice dictation...`, sidebar: `Press ${hotkeyLabel} to dictate`,
      history: `No dictations yet. Press ${hotkeyLabel} in any app to start speaking.`,
    }, hotkey);
  }
  // The stored choice keeps its value.
  const { config } = await local('GET', '/local-api/state');
  assert.equal(config.hotkey, 'mouse_side_button');
});
