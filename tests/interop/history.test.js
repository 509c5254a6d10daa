// node-opcua-client reads the raw history of a series node from the assembled server
// (ua_test_server --tsdb), whose history database is the switcher over the time-series
// back end, against the time-series simulator: the values, their order and both
// time-stamps, for a forward, a reverse and an end-only read (the last two newest first).
"use strict";
const { test, before, after } = require("node:test");
const assert = require("node:assert");
const { StatusCodes } = require("node-opcua-client");
const { startServer, openSession, closeAll, tempDir } = require("./ua_server.js");
const { startSimulator, writeRows } = require("./tsdb.js");

const NODE = "ns=1;s=Test.Series";
const SECOND = 1000000000n;
// Ten rows, one a second from 2024-01-01T10:00:00Z, values 1.5, 2.5, ...; the row at
// 10:00:05 carries the quality Bad.
const T0 = BigInt(Date.UTC(2024, 0, 1, 10, 0, 0)) * 1000000n;
const ROWS = Array.from({ length: 10 }, (_, i) => ({
  t: T0 + BigInt(i) * SECOND,
  value: 1.5 + i,
  quality: i === 5 ? 0x80000000 : 0,
}));
const at = (i) => new Date(Number((T0 + BigInt(i) * SECOND) / 1000000n));

let sim;
let server;
let tmp;
let client;
let session;

before(async () => {
  tmp = tempDir("velmora-history-");
  sim = await startSimulator();
  await writeRows(sim.port, "alpha", 1, ROWS);
  server = await startServer(process.env.UA_TEST_SERVER, ["--tsdb", String(sim.port)]);
  ({ client, session } = await openSession(tmp, server.url));
});

after(() => closeAll({ session, client, server, tmp, alsoStop: () => sim && sim.proc.kill("SIGKILL") }));

// Reads the node's raw history and checks each value against the row it came from.
async function readRows(start, end, options, wantRows) {
  const before = Date.now();
  const result = await session.readHistoryValue(NODE, start, end, options);
  assert.strictEqual(result.statusCode.value, StatusCodes.Good.value, result.statusCode.toString());
  const values = result.historyData.dataValues;
  assert.deepStrictEqual(
    values.map((dv) => dv.value.value),
    wantRows.map((i) => ROWS[i].value),
  );
  values.forEach((dv, k) => {
    const i = wantRows[k];
    assert.strictEqual(dv.sourceTimestamp.getTime(), at(i).getTime(), `source time of row ${i}`);
    assert.ok(dv.serverTimestamp, `server time of row ${i}`);
    assert.ok(dv.serverTimestamp.getTime() >= before - 1000, `server time of row ${i} is the read's`);
    assert.strictEqual(dv.statusCode.value, ROWS[i].quality, `status of row ${i}`);
  });
}

test("a forward read returns the rows from the start up to the end, ascending", async () => {
  await readRows(at(0), at(10), { numValuesPerNode: 0, returnBounds: false }, [0, 1, 2, 3, 4, 5, 6, 7, 8, 9]);
  // The end itself is left out, and a count limits the read from the start.
  await readRows(at(2), at(5), { numValuesPerNode: 0, returnBounds: false }, [2, 3, 4]);
  await readRows(at(2), at(9), { numValuesPerNode: 2, returnBounds: false }, [2, 3]);
});

test("a reverse read returns the latest rows before the start, newest first", async () => {
  await readRows(at(10), at(0), { numValuesPerNode: 3, returnBounds: false }, [9, 8, 7]);
});

test("an end-only read returns the latest rows up to the end, newest first", async () => {
  await readRows(null, at(4), { numValuesPerNode: 2, returnBounds: false }, [4, 3]);
});
