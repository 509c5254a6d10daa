// Round trips per second over the WebSocket, with one socket and with eight at once, each
// socket sending its next request when the previous reply has arrived. Two kinds:
//   select  on a folder of 1,000 documents; every reply carries the whole folder
//   update  each socket changes a document of its own in root/actions; every update's
//           event reaches every socket
// Run by hand:
//   WS_TEST_SERVER=build/ws_test_server SEED_STORE=build/seed_store \
//     node tests/interop/ws_roundtrips.bench.js select|update [seconds]
'use strict';
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { TestServer, open } = require('./ws_server');

const kinds = {
  select: {
    documents: 1000,
    doc: (i) => ({ refName: `doc${String(i).padStart(4, '0')}`, type: 't', displayName: `Document ${i}`, props: { a: i, b: 'text' } }),
    request: (i, n) => ({ cmd: 'select', id: String(n), p: { path: 'root/actions' } }),
    // Whether a reply is the answer to the socket's request, or throws for a bad one.
    answers(r, data) {
      if (r.code !== 0 || r.p.recs.length !== this.documents) throw new Error(`bad reply ${data.slice(0, 200)}`);
      return true;
    },
  },
  update: {
    documents: 8,
    doc: (i) => ({ refName: `doc${i}`, type: 't', displayName: `Document ${i}`, props: { n: 0 } }),
    request: (i, n) => ({ cmd: 'update', id: String(n), p: { path: 'root/actions', refs: [`doc${i}`], sets: { props: { n } } } }),
    answers(r, data) {
      // The events of every socket's updates come in between.
      if (r.id === undefined) return false;
      if (r.code !== 0) throw new Error(`bad reply ${data.slice(0, 200)}`);
      return true;
    },
  },
};

async function roundTrips(s, kind, sockets, seconds) {
  const conns = [];
  for (let i = 0; i < sockets; i++) conns.push((await open(s.url, await s.login(`u${i}`))).ws);
  const end = Date.now() + seconds * 1000;
  const counts = await Promise.all(
    conns.map(
      (ws, i) =>
        new Promise((resolve, reject) => {
          let n = 0;
          const send = () => ws.send(JSON.stringify(kind.request(i, n)));
          ws.on('message', (data) => {
            const text = data.toString();
            try {
              if (!kind.answers(JSON.parse(text), text)) return;
            } catch (e) {
              reject(e);
              return;
            }
            n++;
            if (Date.now() < end) send();
            else resolve(n);
          });
          send();
        }),
    ),
  );
  for (const ws of conns) ws.terminate();
  return counts.reduce((a, b) => a + b, 0) / seconds;
}

(async () => {
  const name = process.argv[2];
  const kind = kinds[name];
  if (!kind) throw new Error(`usage: ws_roundtrips.bench.js ${Object.keys(kinds).join('|')} [seconds]`);
  const seconds = Number(process.argv[3] || 5);
  const work = fs.mkdtempSync(path.join(os.tmpdir(), `velmora-${name}bench-`));
  const settings = path.join(work, 'velmora.settings');
  execFileSync(process.env.SEED_STORE, ['--settings', settings, work]);
  const s = await TestServer.start(['--project', work, '--settings', settings]);
  try {
    const { ws } = await open(s.url, await s.login('seed'));
    const items = [];
    for (let i = 0; i < kind.documents; i++) items.push(kind.doc(i));
    const reply = await new Promise((resolve) => {
      ws.once('message', (data) => resolve(JSON.parse(data.toString())));
      ws.send(JSON.stringify({ cmd: 'insert', id: 'seed', p: { path: 'root/actions', items } }));
    });
    if (reply.code !== 0) throw new Error(`insert: ${reply.desc}`);
    ws.terminate();

    const load = os.loadavg();
    const one = await roundTrips(s, kind, 1, seconds);
    const eight = await roundTrips(s, kind, 8, seconds);
    console.log(`load average before: ${load.map((x) => x.toFixed(2)).join(' ')}, ${os.cpus().length} cpus`);
    console.log(`1 socket:  ${one.toFixed(1)} ${name}s/s`);
    console.log(`8 sockets: ${eight.toFixed(1)} ${name}s/s in all (${(eight / 8).toFixed(1)} per socket)`);
  } finally {
    await s.stop();
    fs.rmSync(work, { recursive: true, force: true });
  }
})();
