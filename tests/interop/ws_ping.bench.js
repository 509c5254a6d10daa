// Ping round trips per second over one WebSocket and over eight at once, each socket
// sending its next ping when the previous reply has arrived. Run by hand:
//   WS_TEST_SERVER=build/ws_test_server node tests/interop/ws_ping.bench.js [seconds]
'use strict';
const os = require('node:os');
const { TestServer, open } = require('./ws_server');

async function roundTrips(s, sockets, seconds) {
  const conns = [];
  for (let i = 0; i < sockets; i++) conns.push((await open(s.url, await s.login(`u${i}`))).ws);
  const end = Date.now() + seconds * 1000;
  const counts = await Promise.all(
    conns.map(
      (ws) =>
        new Promise((resolve) => {
          let n = 0;
          ws.on('message', () => {
            n++;
            if (Date.now() < end) ws.send(`{"cmd":"ping","id":"${n}"}`);
            else resolve(n);
          });
          ws.send('{"cmd":"ping","id":"0"}');
        }),
    ),
  );
  for (const ws of conns) ws.terminate();
  return counts.reduce((a, b) => a + b, 0) / seconds;
}

(async () => {
  const seconds = Number(process.argv[2] || 5);
  const load = os.loadavg();
  const s = await TestServer.start();
  try {
    const one = await roundTrips(s, 1, seconds);
    const eight = await roundTrips(s, 8, seconds);
    console.log(`load average before: ${load.map((x) => x.toFixed(2)).join(' ')}, ${os.cpus().length} cpus`);
    console.log(`1 socket:  ${one.toFixed(0)} round trips/s`);
    console.log(`8 sockets: ${eight.toFixed(0)} round trips/s in all (${(eight / 8).toFixed(0)} per socket)`);
  } finally {
    await s.stop();
  }
})();
