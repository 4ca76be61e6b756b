// The pages in the engine the program ships: WebKitGTK's MiniBrowser driven by WebKitWebDriver, spoken to
// over plain HTTP (the WebDriver protocol). Needs a display and a session bus, as the program does.
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { createServer } from 'node:net';

const DRIVER = '/usr/bin/WebKitWebDriver';
const MINIBROWSER = '/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser';

export function webkitAvailable() {
  return existsSync(DRIVER) && existsSync(MINIBROWSER) && !!process.env.DISPLAY;
}

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = createServer();
    srv.once('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

async function call(base, method, path, body) {
  const res = await fetch(base + path, {
    method,
    headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const data = await res.json().catch(() => ({}));
  if (!res.ok) throw new Error(`WebDriver ${method} ${path}: ${res.status} ${JSON.stringify(data).slice(0, 400)}`);
  return data.value;
}

// Starts the driver and one browser session. The returned object navigates, runs scripts in the page and
// waits for a condition written as a script returning a truthy value.
export async function openWebKit() {
  const port = await freePort();
  const driver = spawn(DRIVER, [`--port=${port}`], { stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  driver.stderr.on('data', (d) => { stderr += d.toString(); });
  const base = `http://127.0.0.1:${port}`;
  for (let i = 0; i < 100; i++) {
    try { await fetch(base + '/status'); break; } catch { await new Promise((r) => setTimeout(r, 50)); }
  }
  let session;
  try {
    session = await call(base, 'POST', '/session', {
      capabilities: { alwaysMatch: { browserName: 'MiniBrowser', 'webkitgtk:browserOptions': { binary: MINIBROWSER, args: ['--automation'] } } },
    });
  } catch (e) {
    driver.kill('SIGKILL');
    throw new Error(`${e.message}\n${stderr.slice(-1000)}`);
  }
  const sid = session.sessionId;
  const s = (method, path, body) => call(base, method, `/session/${sid}${path}`, body);
  const wk = {
    goto: (url) => s('POST', '/url', { url }),
    // `fn` is a function's source text; it runs in the page with the given arguments.
    run: (fn, ...args) => s('POST', '/execute/sync', { script: `return (${fn}).apply(null, arguments);`, args }),
    runAsync: (fn, ...args) => s('POST', '/execute/async', {
      script: `const done = arguments[arguments.length - 1]; Promise.resolve((${fn}).apply(null, Array.prototype.slice.call(arguments, 0, -1))).then(done, (e) => done({ __error: String(e) }));`,
      args,
    }),
    setWindowSize: (width, height) => s('POST', '/window/rect', { width, height }),
    async waitFor(fn, what, timeoutMs = 10000, ...args) {
      const end = Date.now() + timeoutMs;
      for (;;) {
        const v = await wk.run(fn, ...args);
        if (v) return v;
        if (Date.now() > end) throw new Error(`WebKit: timed out waiting for ${what}`);
        await new Promise((r) => setTimeout(r, 50));
      }
    },
    async close() {
      try { await call(base, 'DELETE', `/session/${sid}`); } catch { /* the browser may be gone */ }
      driver.kill('SIGTERM');
      await new Promise((r) => { if (driver.exitCode !== null) r(); else driver.once('exit', r); });
    },
  };
  return wk;
}
