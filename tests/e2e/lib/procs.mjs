// Helpers for the end-to-end tests: start the test host (the whole program on the fake platform) and read
// its JSON-lines protocol.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';

export const buildDir = process.env.TOVREN_BUILD_DIR ?? join(import.meta.dirname ?? '.', '..', '..', '..', 'build');

export function tempHome(prefix = 'tovren-e2e-') {
  const dir = mkdtempSync(join(tmpdir(), prefix));
  return { dir, remove: () => rmSync(dir, { recursive: true, force: true }) };
}

// A child process speaking JSON lines on stdout. Every parsed line is kept; waitFor resolves with the first
// line (already seen or still to come) that matches the predicate.
export class JsonLinesProcess {
  constructor(command, args, env) {
    this.lines = [];
    this.waiters = [];
    this.stderr = '';
    this.child = spawn(command, args, { env: { ...process.env, ...env }, stdio: ['pipe', 'pipe', 'pipe'] });
    this.exited = new Promise((resolve) => this.child.on('exit', (code, signal) => resolve({ code, signal })));
    this.child.stderr.on('data', (d) => { this.stderr += d.toString(); });
    createInterface({ input: this.child.stdout }).on('line', (line) => {
      let msg;
      try { msg = JSON.parse(line); } catch { return; }
      this.lines.push(msg);
      this.waiters = this.waiters.filter((w) => {
        if (!w.pred(msg)) return true;
        clearTimeout(w.timer);
        w.resolve(msg);
        return false;
      });
    });
  }

  waitFor(pred, timeoutMs = 10000, what = 'a matching line') {
    const seen = this.lines.find(pred);
    if (seen) return Promise.resolve(seen);
    return new Promise((resolve, reject) => {
      const w = { pred, resolve };
      w.timer = setTimeout(() => {
        this.waiters = this.waiters.filter((x) => x !== w);
        reject(new Error(`timed out after ${timeoutMs} ms waiting for ${what}; stderr:\n${this.stderr.slice(-2000)}`));
      }, timeoutMs);
      this.waiters.push(w);
    });
  }

  send(obj) { this.child.stdin.write(JSON.stringify(obj) + '\n'); }

  async stop() {
    if (this.child.exitCode === null && this.child.signalCode === null) this.child.kill('SIGKILL');
    await this.exited;
  }
}

// `args`: the command line after the program path (a sign-in link, for instance).
export async function startTestHost(env = {}, args = []) {
  const home = env.TOVREN_DESKTOP_HOME ? null : tempHome();
  const proc = new JsonLinesProcess(join(buildDir, 'tests', 'testhost', 'tovren-desktop-testhost'), args,
    { TOVREN_DESKTOP_HOME: home?.dir, ...env });
  const ready = await proc.waitFor((m) => m.ev === 'ready', 20000, 'the ready line');
  return {
    proc, ready, home,
    async close() { await proc.stop(); home?.remove(); },
  };
}
