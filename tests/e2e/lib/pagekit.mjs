// Opens a page the program serves and answers the page's own local API requests from the test: a state
// reply, an event stream, and a handler for everything else. Every other request is kept, so a test sees
// exactly what the page asked the program to do.
import { createServer } from 'node:http';

const frame = (name, data) => `event: ${name}\ndata: ${JSON.stringify(data)}\n\n`;

// The event stream is served by a small HTTP server of the test's own, as the program serves it: the
// response stays open, each event reaches the streams open when it is sent exactly once, and an event sent
// while no stream is open is lost. A finished body would make the browser reconnect and replay it.
async function startEventServer({ events, ready }) {
  const open = new Set();
  let connections = 0;
  let initialSent = false;
  const waiters = [];
  const server = createServer(async (req, res) => {
    connections += 1;
    res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' });
    res.write(':\n\n');
    open.add(res);
    res.on('close', () => open.delete(res));
    for (const w of waiters.splice(0)) w();
    if (!initialSent) {
      initialSent = true;
      // The scripted events follow the state reply, as they do against the program.
      await ready;
      for (const [name, data] of events) if (!res.destroyed) res.write(frame(name, data));
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}/events`,
    // Sends one event to every open stream; returns how many streams it reached.
    push(name, data) {
      for (const res of open) res.write(frame(name, data));
      return open.size;
    },
    // Drops every open stream, as a restarting program would; the page then reconnects on its own.
    drop() { for (const res of open) res.destroy(); open.clear(); },
    // Resolves once the page has opened its n-th stream (counting from 1 for the first).
    async waitForConnection(n, timeoutMs = 5000) {
      const until = Date.now() + timeoutMs;
      while (connections < n || open.size === 0) {
        if (Date.now() > until) throw new Error(`the page opened ${connections} event streams, waited for ${n}`);
        await new Promise((resolve) => { const t = setTimeout(resolve, 50); waiters.push(() => { clearTimeout(t); resolve(); }); });
      }
    },
    get connections() { return connections; },
    close() { server.closeAllConnections(); server.close(); },
  };
}

// options.state: the snapshot (an object, or a function returning one: read on every state request).
// options.events: [name, payload] pairs sent once, on the first stream, once the state has been served.
// options.reply(request): {status, body} for other requests (or {status, raw, contentType, headers} for a reply
// that is not JSON, or {forward: url} for one a real server gives); default 200 {"ok":true}. It may return a promise, to answer late.
// options.holdEvents: the scripted events wait for the returned releaseEvents() (for cases whose events must
// follow something the page has shown).
// The returned stream has push(name, payload), drop() and waitForConnection(n) for events sent later and for
// a stream that breaks.
export async function openPage(browser, url, options = {}) {
  const { state = {}, events = [], reply, viewport, holdEvents = false } = options;
  const page = await browser.newPage(viewport ? { viewport } : undefined);
  const requests = [];
  let stateServed;
  const stateDone = new Promise((resolve) => { stateServed = resolve; });
  let releaseEvents;
  const released = holdEvents ? new Promise((resolve) => { releaseEvents = resolve; }) : Promise.resolve();
  const stream = await startEventServer({ events, ready: Promise.all([stateDone, released]) });
  page.on('close', () => stream.close());
  await page.route(/\/local(-api)?\//, async (route) => {
    const req = route.request();
    const u = new URL(req.url());
    if (u.pathname === '/local-api/state') {
      const body = typeof state === 'function' ? state() : state;
      await route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(body) });
      setTimeout(stateServed, 150);
      return;
    }
    if (u.pathname === '/local-api/events') {
      await route.continue({ url: stream.url + u.search });
      return;
    }
    let body = null;
    const raw = req.postData();
    if (raw !== null && (req.headers()['content-type'] ?? '').startsWith('application/json')) body = JSON.parse(raw);
    const entry = { method: req.method(), path: u.pathname, query: u.search, body, raw,
      token: req.headers()['x-tovren-desktop-token'] };
    requests.push(entry);
    const answer = reply ? await reply(entry) : undefined;
    if (answer?.forward) {
      // Served by a real server the test runs, for replies whose framing matters (a body that breaks off).
      await route.continue({ url: answer.forward });
      return;
    }
    const { status = 200, body: replyBody = { ok: true }, raw: rawReply, headers, contentType = 'application/json' } = answer ?? {};
    await route.fulfill({ status, contentType, headers, body: rawReply ?? JSON.stringify(replyBody) });
  });
  await page.goto(url);
  return { page, requests, stream, releaseEvents: releaseEvents ?? (() => {}) };
}

// Waits for a request to path (and method, when given) among the requests from index `from` on.
export async function waitForRequest(requests, path, method, from = 0) {
  for (let i = 0; i < 150; i++) {
    const r = requests.slice(from).find((x) => x.path === path && (!method || x.method === method));
    if (r) return r;
    await new Promise((res) => setTimeout(res, 20));
  }
  throw new Error(`no ${method ?? 'request'} to ${path}; saw ${JSON.stringify(requests.map((r) => r.method + ' ' + r.path))}`);
}
