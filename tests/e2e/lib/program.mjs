// The whole program as a user meets it: the test host and the fake cloud as separate processes, the
// program's data folder with a chosen configuration, and its server-sent event stream.
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { get } from 'node:http';
import { join } from 'node:path';

import { JsonLinesProcess, buildDir, startTestHost, tempHome } from './procs.mjs';

export async function startFakeCloud() {
  const proc = new JsonLinesProcess(join(buildDir, 'tests', 'fake_cloud', 'fake_cloud'), [], {});
  const ready = await proc.waitFor((m) => m.ev === 'ready', 20000, 'the fake cloud ready line');
  const call = async (method, path, body) => {
    const res = await fetch(ready.baseUrl + path, {
      method,
      headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    assert.equal(res.status, 200, `fake cloud ${method} ${path}`);
    return res.json();
  };
  return {
    proc, baseUrl: ready.baseUrl, token: ready.token,
    control: call,
    dictationRequests: async () =>
      (await call('GET', '/__fake/requests')).filter((r) => r.method === 'POST' && r.target.split('?')[0] === '/api/dictation'),
    close: () => proc.stop(),
  };
}

// The program's server-sent event stream, parsed into {name, data, at} with waits like the process lines.
// The stream is subscribed once its reply head has arrived.
export function openEventStream(port, token) {
  return new Promise((resolve, reject) => {
    const stream = { events: [], waiters: [], req: null };
    stream.waitFor = (pred, timeoutMs, what) => {
      const seen = stream.events.find(pred);
      if (seen) return Promise.resolve(seen);
      return new Promise((res, rej) => {
        const w = { pred, res };
        w.timer = setTimeout(() => {
          stream.waiters = stream.waiters.filter((x) => x !== w);
          // The last state the program sent and what it logged, so that a wait that failed says why.
          const last = [...stream.events].reverse().find((e) => e.name === 'state');
          const state = last ? JSON.stringify(last.data).slice(0, 1500) : 'none';
          const log = stream.describe ? stream.describe() : '';
          rej(new Error(`timed out after ${timeoutMs} ms waiting for ${what}; last state: ${state}${log}`));
        }, timeoutMs);
        stream.waiters.push(w);
      });
    };
    stream.close = () => stream.req.destroy();
    stream.req = get(`http://127.0.0.1:${port}/local-api/events?token=${encodeURIComponent(token)}`, (res) => {
      if (res.statusCode !== 200) {
        reject(new Error(`event stream answered ${res.statusCode}`));
        return;
      }
      assert.match(res.headers['content-type'] ?? '', /^text\/event-stream/);
      res.setEncoding('utf8');
      let buffer = '';
      res.on('data', (chunk) => {
        buffer += chunk;
        let end;
        while ((end = buffer.indexOf('\n\n')) >= 0) {
          const frame = buffer.slice(0, end);
          buffer = buffer.slice(end + 2);
          let name = 'message';
          const data = [];
          for (const line of frame.split('\n')) {
            if (line.startsWith('event:')) name = line.slice(6).trim();
            else if (line.startsWith('data:')) data.push(line.slice(5).replace(/^ /, ''));
          }
          if (data.length === 0) continue;  // a keep-alive comment
          const ev = { name, data: JSON.parse(data.join('\n')), at: performance.now() };
          stream.events.push(ev);
          stream.waiters = stream.waiters.filter((w) => {
            if (!w.pred(ev)) return true;
            clearTimeout(w.timer);
            w.res(ev);
            return false;
          });
        }
      });
      res.on('error', () => {});
      resolve(stream);
    });
    stream.req.on('error', (e) => { if (!stream.req.destroyed) reject(e); });
  });
}

// The program with its data folder holding `config`, the fake cloud behind it and its event stream open.
// `beforeStart(cloud)` prepares the cloud before the program starts; `args` is the program's command line.
export async function startProgram(t, config, prefix = 'tovren-e2e-', { args = [], beforeStart } = {}) {
  const cloud = await startFakeCloud();
  t.after(() => cloud.close());
  if (beforeStart) await beforeStart(cloud);
  const home = tempHome(prefix);
  writeFileSync(join(home.dir, 'config.json'), JSON.stringify({ serverUrl: cloud.baseUrl, ...config }, null, 2));
  let host;
  try {
    host = await startTestHost({ TOVREN_DESKTOP_HOME: home.dir }, args);
  } catch (e) {
    home.remove();
    throw e;
  }
  // The data folder goes once the program has stopped: the hooks run in the order they were added, and a
  // folder removed under a running program meets its late writes (the removal then fails on a new file).
  t.after(async () => {
    await host.close();
    home.remove();
  });
  const events = await openEventStream(host.ready.port, host.ready.token);
  events.describe = () => `\nprogram's log:\n${host.proc.stderr.slice(-3000)}`;
  t.after(() => events.close());
  host.proc.send({ cmd: 'mic', source: 'tone', freq: 440, amp: 0.3 });
  return { cloud, home, host, events };
}

