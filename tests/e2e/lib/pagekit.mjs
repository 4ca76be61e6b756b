// Opens a page the program serves and answers the page's own local API requests from the test: a state
// reply, a scripted event stream, and a handler for everything else. Every other request is kept, so a test
// sees exactly what the page asked the program to do.

function sse(events) {
  // A long retry keeps the browser from replaying the same scripted stream while a case runs.
  return 'retry: 600000\n\n' + events.map(([name, data]) => `event: ${name}\ndata: ${JSON.stringify(data)}\n\n`).join('');
}

// options.state: the snapshot (an object, or a function returning one: read on every state request).
// options.events: [name, payload] pairs sent once the state has been served.
// options.reply(request): {status, body} for other requests (or {status, raw, contentType, headers} for a reply
// that is not JSON); default 200 {"ok":true}. It may return a promise, to answer late.
// options.holdEvents: the stream waits for the returned releaseEvents() (for cases whose events must follow
// something the page has shown).
export async function openPage(browser, url, options = {}) {
  const { state = {}, events = [], reply, viewport, holdEvents = false } = options;
  const page = await browser.newPage(viewport ? { viewport } : undefined);
  const requests = [];
  let stateServed;
  const stateDone = new Promise((resolve) => { stateServed = resolve; });
  let releaseEvents;
  const released = holdEvents ? new Promise((resolve) => { releaseEvents = resolve; }) : Promise.resolve();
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
      // The stream starts only after the state reply has been handled, as it does against the program.
      await stateDone;
      await released;
      await route.fulfill({ status: 200, contentType: 'text/event-stream', body: sse(events) });
      return;
    }
    let body = null;
    const raw = req.postData();
    if (raw !== null && (req.headers()['content-type'] ?? '').startsWith('application/json')) body = JSON.parse(raw);
    const entry = { method: req.method(), path: u.pathname, query: u.search, body, raw,
      token: req.headers()['x-tovren-desktop-token'] };
    requests.push(entry);
    const answer = reply ? await reply(entry) : undefined;
    const { status = 200, body: replyBody = { ok: true }, raw: rawReply, headers, contentType = 'application/json' } = answer ?? {};
    await route.fulfill({ status, contentType, headers, body: rawReply ?? JSON.stringify(replyBody) });
  });
  await page.goto(url);
  return { page, requests, releaseEvents: releaseEvents ?? (() => {}) };
}

export async function waitForRequest(requests, path, method) {
  for (let i = 0; i < 150; i++) {
    const r = requests.find((x) => x.path === path && (!method || x.method === method));
    if (r) return r;
    await new Promise((res) => setTimeout(res, 20));
  }
  throw new Error(`no ${method ?? 'request'} to ${path}; saw ${JSON.stringify(requests.map((r) => r.method + ' ' + r.path))}`);
}
