// Update round trips per second over the WebSocket, with one socket and with eight at once,
// each socket changing a document of its own in root/actions and sending its next update
// when the previous reply has arrived; every update's event reaches every socket. Run by
// hand:
//   WS_TEST_SERVER=build/ws_test_server SEED_STORE=build/seed_store \
//     node tests/interop/ws_update.bench.js [seconds]
'use strict';
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { TestServer, open } = require('./ws_server');

async function roundTrips(s, sockets, seconds) {
  const conns = [];
  for (let i = 0; i < sockets; i++) conns.push((await open(s.url, await s.login(`u${i}`))).ws);
  const update = (i, n) => JSON.stringify({ cmd: 'update', id: String(n), p: { path: 'root/actions', refs: [`doc${i}`], sets: { props: { n } } } });
  const end = Date.now() + seconds * 1000;
  const counts = await Promise.all(
    conns.map(
      (ws, i) =>
        new Promise((resolve, reject) => {
          let n = 0;
          ws.on('message', (data) => {
            const r = JSON.parse(data.toString());
            // The events of every socket's updates come in between.
            if (r.id === undefined) return;
            if (r.code !== 0) reject(new Error(`bad reply ${data.toString().slice(0, 200)}`));
            n++;
            if (Date.now() < end) ws.send(update(i, n));
            else resolve(n);
          });
          ws.send(update(i, 0));
        }),
    ),
  );
  for (const ws of conns) ws.terminate();
  return counts.reduce((a, b) => a + b, 0) / seconds;
}

(async () => {
  const seconds = Number(process.argv[2] || 5);
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'velmora-updbench-'));
  const settings = path.join(work, 'velmora.settings');
  execFileSync(process.env.SEED_STORE, ['--settings', settings, work]);
  const s = await TestServer.start(['--project', work, '--settings', settings]);
  try {
    const { ws } = await open(s.url, await s.login('seed'));
    const items = [];
    for (let i = 0; i < 8; i++) items.push({ refName: `doc${i}`, type: 't', displayName: `Document ${i}`, props: { n: 0 } });
    const reply = await new Promise((resolve) => {
      ws.once('message', (data) => resolve(JSON.parse(data.toString())));
      ws.send(JSON.stringify({ cmd: 'insert', id: 'seed', p: { path: 'root/actions', items } }));
    });
    if (reply.code !== 0) throw new Error(`insert: ${reply.desc}`);
    ws.terminate();

    const load = os.loadavg();
    const one = await roundTrips(s, 1, seconds);
    const eight = await roundTrips(s, 8, seconds);
    console.log(`load average before: ${load.map((x) => x.toFixed(2)).join(' ')}, ${os.cpus().length} cpus`);
    console.log(`1 socket:  ${one.toFixed(1)} updates/s`);
    console.log(`8 sockets: ${eight.toFixed(1)} updates/s in all (${(eight / 8).toFixed(1)} per socket)`);
  } finally {
    await s.stop();
    fs.rmSync(work, { recursive: true, force: true });
  }
})();
