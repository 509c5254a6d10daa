// The WebSocket test server (tools/ws_test_server) as the node tests and the benchmark
// drive it: started on a free port, commanded over standard input, killed at the end.
'use strict';
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');
const WebSocket = require('ws');

const started = new Set();
process.on('exit', () => {
  for (const child of started) child.kill('SIGKILL');
});

class TestServer {
  static async start(args = []) {
    const bin = process.env.WS_TEST_SERVER;
    if (!bin) throw new Error('WS_TEST_SERVER names no server program');
    const logDir = fs.mkdtempSync(path.join(os.tmpdir(), 'velmora-ws-'));
    const s = new TestServer();
    s.logDir = logDir;
    s.child = spawn(bin, [logDir, ...args], { stdio: ['pipe', 'pipe', 'inherit'] });
    started.add(s.child);
    s.lines = [];
    s.waiters = [];
    s.exited = new Promise((resolve) => s.child.on('exit', resolve));
    readline.createInterface({ input: s.child.stdout }).on('line', (line) => {
      s.lines.push(line);
      // Each line answers the first waiter that takes it, so that commands sent at once
      // get one answer each.
      const i = s.waiters.findIndex((w) => w(line));
      if (i >= 0) s.waiters.splice(i, 1);
    });
    const ready = await s.next((l) => l.startsWith('ready '), 20000);
    s.port = Number(ready.split(' ')[1]);
    s.url = `ws://127.0.0.1:${s.port}/ws`;
    return s;
  }

  // The next output line that `match` accepts, within `ms`.
  next(match, ms = 10000) {
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error('no matching line from the server')), ms);
      this.waiters.push((line) => {
        if (!match(line)) return false;
        clearTimeout(timer);
        resolve(line);
        return true;
      });
    });
  }

  // The first line from index `from` of all lines on that `match` accepts, arrived or
  // still to come.
  lineAfter(from, match, ms = 10000) {
    const have = this.lines.slice(from).find(match);
    if (have !== undefined) return Promise.resolve(have);
    return this.next(match, ms);
  }

  // Sends one command and waits for its answer, the next line beginning with `prefix`.
  async command(line, prefix, ms = 10000) {
    const answer = this.next((l) => l.startsWith(prefix), ms);
    this.child.stdin.write(line + '\n');
    return answer;
  }

  // Repeats a command until its answer satisfies `done`, for a state the server reaches a
  // moment after the event the test saw; the last answer, within `ms`.
  async commandUntil(line, prefix, done, ms = 10000) {
    const end = Date.now() + ms;
    for (;;) {
      const answer = await this.command(line, prefix, ms);
      if (done(answer) || Date.now() >= end) return answer;
      await new Promise((r) => setTimeout(r, 20));
    }
  }

  async login(name = 'ivan') {
    return (await this.command(`login ${name}`, 'session ')).split(' ')[1];
  }

  // Lines logged so far that contain `text`.
  logged(text) {
    return this.lines.filter((l) => l.includes(text));
  }

  // Ends the server and resolves with its exit code: 0 unless it failed, the sanitizers
  // included (a report makes the code non-zero).
  async stop() {
    if (this.child.exitCode === null && this.child.signalCode === null) {
      this.child.stdin.write('quit\n');
      const timer = setTimeout(() => this.child.kill('SIGKILL'), 20000);
      await this.exited;
      clearTimeout(timer);
    }
    started.delete(this.child);
    fs.rmSync(this.logDir, { recursive: true, force: true });
    return this.child.exitCode;
  }
}

// Opens a socket; resolves with {ws} once open, or {status} when the upgrade is refused.
function open(url, protocols, options = {}) {
  return new Promise((resolve, reject) => {
    const ws = protocols === undefined ? new WebSocket(url, options) : new WebSocket(url, protocols, options);
    ws.on('open', () => resolve({ ws }));
    ws.on('unexpected-response', (req, res) => {
      resolve({ status: res.statusCode });
      req.destroy();
    });
    ws.on('error', (e) => reject(e));
  });
}

// Collects a socket's messages as {text, binary}.
function collect(ws) {
  const got = [];
  const waiters = [];
  ws.on('message', (data, isBinary) => {
    got.push({ text: data.toString(), binary: isBinary });
    for (const w of waiters.splice(0)) w();
  });
  got.until = (pred, ms = 10000) =>
    new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`wait timed out with ${got.length} messages`)), ms);
      const check = () => {
        if (pred(got)) {
          clearTimeout(timer);
          resolve(got);
        } else waiters.push(check);
      };
      check();
    });
  return got;
}

module.exports = { TestServer, open, collect, WebSocket };
