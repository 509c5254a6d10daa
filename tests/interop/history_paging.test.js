// node-opcua-client pages through a day of one-second history (86,400 rows of
// ns=1;s=Test.Double, seeded by ua_test_server --seed-history) by the continuation points
// the server returns, against the memory and the PostgreSQL back ends: complete, exact and
// in order for 1000 values per page and for no limit (pages of the server's
// MaxReturnDataValues), forward and reverse, for 7 values per page over a few thousand
// rows, and for four sessions reading at once. A released point and a used one are
// refused afterwards. Over memory also a million rows without a count, and a month three
// ways.
//
// node-opcua's readHistoryValue sends one request; it follows a continuation point only
// when the caller hands it back with the node ({ nodeId, continuationPoint }), as here.
"use strict";
const { test, describe, before, after } = require("node:test");
const assert = require("node:assert");
const { StatusCodes, HistoryReadRequest, ReadRawModifiedDetails, TimestampsToReturn } = require("node-opcua-client");
const { startServer, newClient, openSession, closeAll, tempDir } = require("./ua_server.js");
const { maxReturnDataValues, expectRows, expectThreeWays, sanitized } = require("./history_rows.js");

const NODE = "ns=1;s=Test.Double";
const DAY = 86400;
const MILLION = 1000000;
const MONTH = 30 * DAY;
const T0 = Date.UTC(2026, 0, 1); // the seed's first row, in ms; row i is the Double i
const at = (i) => new Date(T0 + i * 1000);

// Every value of the read from `start` to `end` by its continuation points: the values,
// the number of pages and the largest page. Each value is checked against its row.
async function readAll(session, start, end, numValuesPerNode) {
  const values = [];
  let pages = 0;
  let largest = 0;
  let continuationPoint;
  for (;;) {
    const result = await session.readHistoryValue([{ nodeId: NODE, continuationPoint }], start, end, {
      numValuesPerNode,
      returnBounds: false,
    });
    const r = result[0];
    assert.strictEqual(r.statusCode.value, StatusCodes.Good.value, `page ${pages}: ${r.statusCode}`);
    ++pages;
    const dvs = r.historyData.dataValues || [];
    largest = Math.max(largest, dvs.length);
    for (const dv of dvs) {
      const i = dv.value.value;
      assert.strictEqual(dv.sourceTimestamp.getTime(), at(i).getTime(), `source time of row ${i}`);
      values.push(i);
    }
    continuationPoint = r.continuationPoint;
    if (!continuationPoint || continuationPoint.length === 0) break;
    assert.ok(pages < 100000, "no last page");
  }
  return { values, pages, largest };
}

function span(from, to) {
  const out = [];
  for (let i = from; ; i += from <= to ? 1 : -1) {
    out.push(i);
    if (i === to) break;
  }
  return out;
}

// Checks a paged read against the rows from..to (either way) with that page size. The
// start time is in the range and the end time is not, whichever way it runs, so the range
// asked for ends one row past `to`. A page holds the limit and at most the server's cap.
async function expectRead(session, from, to, limit) {
  const [start, end] = from <= to ? [at(from), at(to + 1)] : [at(from), at(to - 1)];
  const got = await readAll(session, start, end, limit);
  const want = span(from, to);
  assert.strictEqual(got.values.length, want.length, `${from}..${to} by ${limit}: count`);
  assert.deepStrictEqual(got.values, want, `${from}..${to} by ${limit}: values in order`);
  const cap = await maxReturnDataValues(session);
  const page = limit === 0 || limit > cap ? cap : limit;
  assert.strictEqual(got.pages, Math.ceil(want.length / page), `${from}..${to} by ${limit}: pages`);
  assert.ok(got.largest <= page, `a page of ${got.largest} values past the limit ${page}`);
}

async function rawRead(session, continuationPoint, release) {
  const request = new HistoryReadRequest({
    historyReadDetails: new ReadRawModifiedDetails({
      startTime: at(0),
      endTime: at(DAY - 1),
      numValuesPerNode: 1000,
      returnBounds: false,
      isReadModified: false,
    }),
    nodesToRead: [{ nodeId: NODE, continuationPoint }],
    releaseContinuationPoints: release,
    timestampsToReturn: TimestampsToReturn.Both,
  });
  const response = await session.historyRead(request);
  return response.results[0];
}

const BACK_ENDS = [
  { name: "memory", args: [] },
  { name: "PostgreSQL", args: ["--history-postgres", "temporary"] },
];

for (const backEnd of BACK_ENDS) {
  describe(`the ${backEnd.name} back end`, () => {
    let server;
    let tmp;
    let client;
    let session;

    before(async () => {
      tmp = tempDir("velmora-history-paging-");
      server = await startServer(process.env.UA_TEST_SERVER, ["--seed-history", String(DAY), ...backEnd.args]);
      ({ client, session } = await openSession(tmp, server.url, "history-paging"));
    });

    after(() => closeAll({ session, client, server, tmp }));

    test("a day in pages of 1000 and without a count, forward and reverse, is complete and in order", async () => {
      await expectRead(session, 0, DAY - 1, 1000);
      await expectRead(session, DAY - 1, 0, 1000);
      await expectRead(session, 0, DAY - 1, 0);
      await expectRead(session, DAY - 1, 0, 0);
    });

    test("a few thousand rows in pages of 7, both ways", async () => {
      await expectRead(session, 40000, 42999, 7);
      await expectRead(session, 42999, 40000, 7);
    });

    test("four sessions reading the day at once each get all of it", async () => {
      const clients = [];
      try {
        for (let k = 0; k < 4; ++k) {
          const c = await newClient(tmp, `history-paging-${k}`);
          await c.connect(server.url);
          clients.push({ client: c, session: await c.createSession() });
        }
        await Promise.all(
          clients.map(({ session: s }, k) => (k % 2 === 0 ? expectRead(s, 0, DAY - 1, 1000) : expectRead(s, DAY - 1, 0, 1000))),
        );
      } finally {
        for (const { client: c, session: s } of clients) {
          await s.close();
          await c.disconnect();
        }
      }
    });

    test("a used or released point is refused, a release answers Good", async () => {
      const first = await rawRead(session, undefined, false);
      assert.strictEqual(first.statusCode.value, StatusCodes.Good.value);
      assert.ok(first.continuationPoint && first.continuationPoint.length > 0);
      const second = await rawRead(session, first.continuationPoint, false);
      assert.strictEqual(second.statusCode.value, StatusCodes.Good.value);
      assert.strictEqual(second.historyData.dataValues[0].value.value, 1000);
      const used = await rawRead(session, first.continuationPoint, false);
      assert.strictEqual(used.statusCode.value, StatusCodes.BadContinuationPointInvalid.value, used.statusCode.toString());

      const released = await rawRead(session, second.continuationPoint, true);
      assert.strictEqual(released.statusCode.value, StatusCodes.Good.value);
      assert.strictEqual((released.historyData.dataValues || []).length, 0);
      const after = await rawRead(session, second.continuationPoint, false);
      assert.strictEqual(after.statusCode.value, StatusCodes.BadContinuationPointInvalid.value, after.statusCode.toString());
    });
  });
}

// A million seeded rows read without a count, on one connection; then, against a server
// without sanitizers (a sanitized one takes minutes over it), a month by 1000, without a
// count and newest first.
describe("the memory back end with a million rows, and a month", () => {
  let server;
  let tmp;
  let client;
  let session;
  let drops = 0;

  before(async () => {
    tmp = tempDir("velmora-history-month-");
    server = await startServer(process.env.UA_TEST_SERVER, ["--seed-history", String(MILLION)]);
    ({ client, session } = await openSession(tmp, server.url, "history-million"));
    client.on("connection_lost", () => ++drops);
  });

  after(() => closeAll({ session, client, server, tmp }));

  test("a million rows without a count come back whole on one connection, in pages of the cap", async () => {
    const cap = await maxReturnDataValues(session);
    const pages = await expectRows(session, { nodeId: NODE, at, from: 0, to: MILLION - 1, n: 0, what: "a million rows" });
    assert.strictEqual(pages, Math.ceil(MILLION / cap));
    assert.strictEqual(drops, 0, "the connection was never lost");
  });

  test("a month comes back whole by 1000, without a count and newest first", async (t) => {
    if (sanitized(server.child)) return t.skip("a month's reads are for a server without sanitizers");
    const month = await startServer(process.env.UA_TEST_SERVER, ["--seed-history", String(MONTH)]);
    let c;
    try {
      c = await openSession(tmp, month.url, "history-month");
      let lost = 0;
      c.client.on("connection_lost", () => ++lost);
      await expectThreeWays(c.session, NODE, at, MONTH, "the month");
      assert.strictEqual(lost, 0, "the connection was never lost");
    } finally {
      await closeAll({ ...c, server: month });
    }
  });
});
