// node-opcua-client pages through a day of one-second rows of a series node of the
// assembled server (ua_test_server --tsdb over the time-series simulator), following each
// result's continuation point with the same details until a page comes without one:
// forward and reverse, pages of 1000 and of 7, no count (pages of the server's
// MaxReturnDataValues), and four sessions paging at once; then a million rows without a
// count, and a month of them (2,592,000) by 1000, without a count and newest first, which
// the simulator makes as
// they are read (the month only against a server without sanitizers, as scripts/test runs
// it against the Release build: a sanitized server takes minutes over it). Every read must
// be complete, exact and in its order: a page that ended the read early, repeated a row
// or skipped one fails it; and it stays on its one connection, which node-opcua-client
// drops for a message past the size the server announced.
"use strict";
const { test, before, after } = require("node:test");
const assert = require("node:assert");
const fs = require("node:fs");
const { StatusCodes } = require("node-opcua-client");
const { startServer, stopServer, newClient, tempDir } = require("./ua_server.js");
const { startSimulator, writeRows } = require("./tsdb.js");
const { maxReturnDataValues, expectRows, expectThreeWays, sanitized } = require("./history_rows.js");

const NODE = "ns=1;s=Test.Series";
const DAY = 86400;
const MILLION = 1000000;
const MONTH = 30 * DAY;
// One row a second from 2024-03-01T00:00:00Z, the value of row i is i.
const T0_MS = Date.UTC(2024, 2, 1);
const at = (i) => new Date(T0_MS + i * 1000);

let sim;
let server;
let tmp;
const clients = [];

before(async () => {
  tmp = tempDir("velmora-pages-");
  sim = await startSimulator();
  const rows = Array.from({ length: DAY }, (_, i) => ({ t: BigInt(T0_MS + i * 1000) * 1000000n, value: i }));
  await writeRows(sim.port, "alpha", 1, rows);
  server = await startServer(process.env.UA_TEST_SERVER, ["--tsdb", String(sim.port)]);
});

after(async () => {
  try {
    for (const { client, session } of clients) {
      if (session) await session.close();
      await client.disconnect();
    }
  } finally {
    if (server) await stopServer(server.child);
    if (sim) sim.proc.kill("SIGKILL");
    if (tmp) fs.rmSync(tmp, { recursive: true, force: true });
  }
});

async function newSession() {
  const client = await newClient(tmp, "pages-" + clients.length);
  await client.connect(server.url);
  const entry = { client, session: null, drops: 0 };
  client.on("connection_lost", () => ++entry.drops);
  clients.push(entry);
  entry.session = await client.createSession();
  return entry.session;
}

// Reads the node from `start` to `end` (null for unset) in pages of `n` values, each page
// asked with the same details and the point of the page before; resolves to the row
// numbers read, in order, and the number of pages.
async function readPages(session, start, end, n) {
  const values = [];
  let continuationPoint;
  let pages = 0;
  for (;;) {
    const result = await session.readHistoryValue(
      { nodeId: NODE, continuationPoint, indexRange: undefined, dataEncoding: undefined },
      start, end, { numValuesPerNode: n, returnBounds: false });
    ++pages;
    assert.strictEqual(result.statusCode.value, StatusCodes.Good.value, `page ${pages}: ${result.statusCode}`);
    const got = result.historyData.dataValues || [];
    if (n > 0) assert.ok(got.length <= n, `page ${pages} holds ${got.length} values`);
    for (const dv of got) {
      const i = dv.value.value;
      assert.strictEqual(dv.sourceTimestamp.getTime(), at(i).getTime(), `source time of row ${i}`);
      assert.strictEqual(dv.statusCode.value, 0, `status of row ${i}`);
      values.push(i);
    }
    continuationPoint = result.continuationPoint;
    if (!continuationPoint || continuationPoint.length === 0) break;
    assert.ok(got.length > 0, `page ${pages} is empty but has a continuation point`);
  }
  return { values, pages };
}

// from .. to in steps of one, either way, both included.
function seq(from, to) {
  const step = from <= to ? 1 : -1;
  return Array.from({ length: Math.abs(to - from) + 1 }, (_, k) => from + k * step);
}

// Where two lists first differ, for a message that names the row rather than dumping both.
function assertSameRows(got, want, what) {
  const n = Math.min(got.length, want.length);
  for (let k = 0; k < n; ++k) {
    if (got[k] !== want[k]) assert.fail(`${what}: value ${k} is row ${got[k]}, not ${want[k]}`);
  }
  assert.strictEqual(got.length, want.length, `${what}: ${got.length} rows, not ${want.length}`);
}

const READS = [
  { name: "the day forward in pages of 1000", start: at(0), end: at(DAY), n: 1000, want: seq(0, DAY - 1), pages: 87 },
  { name: "the day in reverse in pages of 1000, newest first", start: at(DAY - 1), end: at(-1), n: 1000,
    want: seq(DAY - 1, 0), pages: 87 },
  // No count: pages of the server's cap (their number is worked out from it).
  { name: "the day forward without a count", start: at(0), end: at(DAY), n: 0, want: seq(0, DAY - 1) },
  { name: "the day in reverse without a count", start: at(DAY - 1), end: at(-1), n: 0, want: seq(DAY - 1, 0) },
  { name: "start only, pages of 7 over the last 3000 rows", start: at(DAY - 3000), end: null, n: 7,
    want: seq(DAY - 3000, DAY - 1), pages: Math.ceil(3000 / 7) },
  { name: "end only, pages of 7 over the first 3001 rows", start: null, end: at(3000), n: 7, want: seq(3000, 0),
    pages: Math.ceil(3001 / 7) },
];

test("each read pages through to its last row, every row once, in its order", async () => {
  const session = await newSession();
  const cap = await maxReturnDataValues(session);
  for (const r of READS) {
    const { values, pages } = await readPages(session, r.start, r.end, r.n);
    assertSameRows(values, r.want, r.name);
    assert.strictEqual(pages, r.pages ?? Math.ceil(r.want.length / cap), `${r.name}: pages`);
  }
});

test("four sessions paging through the day at once each read it whole", async () => {
  const sessions = await Promise.all([newSession(), newSession(), newSession(), newSession()]);
  const reads = sessions.map((s, k) => (k % 2 === 0 ? readPages(s, at(0), at(DAY), 1000) : readPages(s, at(DAY - 1), at(-1), 1000)));
  const results = await Promise.all(reads);
  results.forEach(({ values }, k) => {
    assertSameRows(values, k % 2 === 0 ? seq(0, DAY - 1) : seq(DAY - 1, 0), `session ${k}`);
  });
});

const dropsOf = (session) => clients.find((c) => c.session === session).drops;
// Rows 0 .. count-1 of the simulator's series, made as they are read.
const generate = (count) => sim.control(`generate alpha 1 ${BigInt(T0_MS) * 1000000n} 1000000000 ${count}`);

test("a million rows without a count come back whole on one connection, in pages of the cap", async () => {
  await generate(MILLION);
  const session = await newSession();
  const cap = await maxReturnDataValues(session);
  const pages = await expectRows(session, { nodeId: NODE, at, from: 0, to: MILLION - 1, n: 0, what: "a million rows" });
  assert.strictEqual(pages, Math.ceil(MILLION / cap));
  assert.strictEqual(dropsOf(session), 0, "the connection was never lost");
});

test("a month comes back whole by 1000, without a count and newest first", async (t) => {
  if (sanitized(server.child)) return t.skip("a month's reads are for a server without sanitizers");
  await generate(MONTH);
  const session = await newSession();
  await expectThreeWays(session, NODE, at, MONTH, "the month");
  assert.strictEqual(dropsOf(session), 0, "the connection was never lost");
});
