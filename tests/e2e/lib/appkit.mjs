// The main page for the page tests: one test host and one browser per test file, the page opened with its
// local API answered by the test (pagekit.mjs), and a signed-in snapshot that each case adjusts.
import { before, after } from 'node:test';

import { launchBrowser } from './browser.mjs';
import { openPage } from './pagekit.mjs';
import { startTestHost } from './procs.mjs';

export function signedInSnapshot(overrides = {}) {
  const base = {
    authenticated: true, user: { email: 'me@example.com' }, orgs: [], transcripts: [], pendingSpool: [], activeMeeting: null,
    activeLiveTranscript: null, detectedCall: null, uploadProgress: { active: false, label: '', percent: 0 },
    statusBanner: null, emailMagicCodeAvailable: true, hotkeyLabel: 'Right Alt',
    permissions: { microphone: 'granted', systemAudio: 'ready', accessibility: 'granted' },
    pillState: { visible: false, kind: 'listening', label: '', latched: false, capturing: false },
    glossary: [], dictationHistory: [], inputDevices: [], activeMicName: '',
    config: { meetingMode: 'flagship', callDetectionEnabled: true, callDetectionMode: 'auto_record', excludedApps: [],
      serverUrl: 'https://cloud.tovren.app', activeOrgId: null },
  };
  return { ...base, ...overrides };
}

// Called at the top of a test file: starts the test host and the browser before its tests and stops them
// after. `open(options)` opens the app page (options as for pagekit's openPage).
export function useAppPage({ width = 1100, height = 760 } = {}) {
  const kit = { host: null, browser: null };
  before(async () => {
    kit.host = await startTestHost();
    kit.browser = await launchBrowser();
  });
  after(async () => {
    await kit.browser?.close();
    await kit.host?.close();
  });
  kit.open = (options) => openPage(kit.browser, kit.host.ready.urls.app, { viewport: { width, height }, ...options });
  return kit;
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
export const noticeText = (page) => page.locator('#noticeText').textContent();
