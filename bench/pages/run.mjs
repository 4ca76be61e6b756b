// Render cost of the main page with a full workspace (500 meetings, 100 dictations), in Chromium and in
// WebKitGTK (the engine the program ships). The page is served by the test host; each round does what a
// "state" event does (the snapshot replaced, the whole page rendered) and forces style and layout, so the
// time is what the user waits for. Prints "render_ms_p95_chromium: X" and "render_ms_p95_webkit: Y" last;
// target 16 ms each (one frame).
//
//   node bench/pages/run.mjs [build-dir]      (needs DISPLAY and a session bus for WebKit)
import { join, resolve } from 'node:path';

const top = resolve(import.meta.dirname, '..', '..');
process.env.TOVREN_BUILD_DIR = resolve(top, process.argv[2] ?? 'build');
const { startTestHost } = await import(join(top, 'tests/e2e/lib/procs.mjs'));
const { launchBrowser } = await import(join(top, 'tests/e2e/lib/browser.mjs'));
const { openWebKit, webkitAvailable } = await import(join(top, 'tests/e2e/lib/webkit.mjs'));

const ROUNDS = 50;

// Runs in the page: builds the workspace, then times ROUNDS renders of fresh snapshots as the event
// stream delivers them (each a new object, with the clock of a running meeting moving).
function measure(rounds) {
  const day = 86400000;
  const now = Date.now();
  const transcripts = [];
  for (let i = 0; i < 500; i++) {
    transcripts.push({ id: 'tx_' + i, title: 'Meeting ' + i, createdAt: new Date(now - i * day / 3).toISOString(),
      duration: 600 + i, speakerNames: { A: 'Ana', B: 'Bo' }, textPreview: 'Preview text of meeting ' + i,
      aiInsights: i % 3 ? null : { tldr: 'Summary ' + i }, orgId: i % 5 ? null : 'org_1' });
  }
  const history = [];
  for (let i = 0; i < 100; i++)
    history.push({ id: 'dct_' + i, text: 'Dictated text number ' + i + ' with a few words', createdAt: new Date(now - i * 60000).toISOString(), targetApp: 'Editor' });
  const snapshot = (k) => ({
    authenticated: true, user: { email: 'me@example.com' }, orgs: [{ id: 'org_1', name: 'Team' }],
    transcripts: JSON.parse(JSON.stringify(transcripts)), pendingSpool: [], detectedCall: null,
    activeMeeting: { sessionId: 'mtg_aaaaaaaaaaaa', remoteTranscriptId: 'tx_live', title: 'Live', paused: false, elapsedSeconds: k },
    activeLiveTranscript: null, uploadProgress: { active: false, label: '', percent: 0 }, statusBanner: null,
    emailMagicCodeAvailable: true, hotkeyLabel: 'Right Alt',
    permissions: { microphone: 'granted', systemAudio: 'ready', accessibility: 'granted' },
    pillState: { visible: false, kind: 'listening', label: '', latched: false, capturing: false },
    glossary: [], dictationHistory: JSON.parse(JSON.stringify(history)), inputDevices: ['Mic'], activeMicName: 'Mic',
    config: { meetingMode: 'flagship', callDetectionEnabled: true, callDetectionMode: 'auto_record', excludedApps: [],
      serverUrl: 'https://cloud.tovren.app', activeOrgId: null },
  });
  const times = [];
  for (let k = 0; k < rounds + 5; k++) {
    const next = snapshot(k);
    const t0 = performance.now();
    S = next;  // eslint-disable-line no-undef -- the page's own state
    renderAll();  // eslint-disable-line no-undef
    void document.body.offsetHeight;
    if (k >= 5) times.push(performance.now() - t0);  // the first rounds build the lists once
  }
  times.sort((a, b) => a - b);
  return { p95: times[Math.ceil(0.95 * times.length) - 1], median: times[Math.floor(times.length / 2)],
    rows: document.querySelectorAll('.mrow').length };
}

const host = await startTestHost();
const results = {};
try {
  const browser = await launchBrowser();
  try {
    const page = await browser.newPage({ viewport: { width: 1080, height: 720 } });
    await page.goto(host.ready.urls.app);
    await page.waitForFunction(() => typeof renderAll === 'function');  // eslint-disable-line no-undef
    results.chromium = await page.evaluate(measure, ROUNDS);
  } finally {
    await browser.close();
  }
  if (webkitAvailable()) {
    const wk = await openWebKit();
    try {
      await wk.goto(host.ready.urls.app);
      await wk.waitFor('() => typeof renderAll === "function"', 'the app page');
      results.webkit = await wk.run(measure.toString(), ROUNDS);
    } finally {
      await wk.close();
    }
  }
} finally {
  await host.close();
}
for (const [engine, r] of Object.entries(results)) {
  console.log(`rows_${engine}: ${r.rows}`);
  console.log(`render_ms_median_${engine}: ${r.median.toFixed(2)}`);
}
for (const [engine, r] of Object.entries(results)) console.log(`render_ms_p95_${engine}: ${r.p95.toFixed(2)}`);
if (!results.webkit) console.log('render_ms_p95_webkit: not measured (no WebKitWebDriver or display)');
