// node-opcua-client updates, reads and deletes history through raw HistoryUpdate and
// HistoryRead requests on each back end of ua_test_server: the memory one, the PostgreSQL
// one over its throwaway cluster, and the time-series one over the simulator. Each update
// mode answers and stores as asked (or, where the back end stores no updates, is
// unsupported), and the capabilities say so; a reverse read runs from its start time down
// to its end time, left out; a delete of the range a read returned leaves none of it;
// reads with bounds bring the values at or beyond each end, or BadBoundNotFound past the
// data; an update of a node the server does not hold is refused with nothing stored; a
// historized write that the history refuses is refused. Against a server without
// sanitizers also what a month of rows inserted by clients costs the memory back end.
"use strict";
const { test, describe, before, after } = require("node:test");
const assert = require("node:assert");
const {
  AttributeIds,
  DataType,
  HistoryReadRequest,
  HistoryUpdateRequest,
  ReadRawModifiedDetails,
  StatusCodes,
  TimestampsToReturn,
} = require("node-opcua-client");
const { UpdateDataDetails, DeleteRawModifiedDetails } = require("node-opcua-types");
const { startServer, openSession, closeAll, tempDir } = require("./ua_server.js");
const { startSimulator, writeRows } = require("./tsdb.js");
const { sanitized } = require("./history_rows.js");
const fs = require("node:fs");

const T0 = Date.UTC(2030, 0, 1); // far from anything else the server holds
const at = (sec) => new Date(T0 + sec * 1000);
const INSERT = 1, REPLACE = 2, UPDATE = 3, REMOVE = 4;

function transact(session, request) {
  return new Promise((resolve, reject) =>
    session.performMessageTransaction(request, (err, response) => (err ? reject(err) : resolve(response))),
  );
}

// One UpdateDataDetails of `values` ([second, number]) with PerformInsertReplace `mode`:
// its result.
async function update(session, nodeId, mode, values) {
  const response = await transact(
    session,
    new HistoryUpdateRequest({
      historyUpdateDetails: [
        new UpdateDataDetails({
          nodeId,
          performInsertReplace: mode,
          updateValues: values.map(([sec, v]) => ({
            value: { dataType: DataType.Double, value: v },
            sourceTimestamp: sec === null ? undefined : at(sec),
          })),
        }),
      ],
    }),
  );
  assert.strictEqual(response.results.length, 1);
  return response.results[0];
}

async function remove(session, nodeId, start, end) {
  const response = await transact(
    session,
    new HistoryUpdateRequest({
      historyUpdateDetails: [
        new DeleteRawModifiedDetails({ nodeId, isDeleteModified: false, startTime: at(start), endTime: at(end) }),
      ],
    }),
  );
  return response.results[0];
}

// Every value of a raw read by its continuation points, as "second:value" (or "B" and the
// second for a BadBoundNotFound entry).
async function read(session, nodeId, start, end, { n = 0, bounds = false } = {}) {
  const out = [];
  let continuationPoint;
  for (let page = 0; page < 1000; ++page) {
    const response = await session.historyRead(
      new HistoryReadRequest({
        historyReadDetails: new ReadRawModifiedDetails({
          startTime: start === null ? undefined : at(start),
          endTime: end === null ? undefined : at(end),
          numValuesPerNode: n,
          returnBounds: bounds,
          isReadModified: false,
        }),
        nodesToRead: [{ nodeId, continuationPoint }],
        timestampsToReturn: TimestampsToReturn.Source,
      }),
    );
    const r = response.results[0];
    if (r.statusCode.value !== StatusCodes.Good.value) return r.statusCode.name;
    for (const dv of r.historyData?.dataValues || []) {
      const sec = (dv.sourceTimestamp.getTime() - T0) / 1000;
      out.push(dv.statusCode.value === StatusCodes.BadBoundNotFound.value ? `B${sec}` : `${sec}:${dv.value.value}`);
    }
    continuationPoint = r.continuationPoint;
    if (!continuationPoint || continuationPoint.length === 0) return out;
  }
  assert.fail("no last page");
}

const rows = (from, to) => {
  const out = [];
  for (let i = from; ; i += from <= to ? 1 : -1) {
    out.push(`${i}:${i}`);
    if (i === to) break;
  }
  return out;
};
const names = (r) => [r.statusCode.name, ...(r.operationResults || []).map((s) => s.name)];

async function capabilities(session) {
  const ids = ["i=11193", "i=11196", "i=11197", "i=11198", "i=11199"];
  const dvs = await session.read(ids.map((nodeId) => ({ nodeId, attributeId: AttributeIds.Value })));
  return dvs.map((dv) => dv.value.value);
}

// The reads, deletes and bounds every back end serves, over rows 0..30 (value i at
// second i) of `nodeId` that `seed` stores.
function rangeTests(ctx, nodeId, seed) {
  test("a reverse read runs from its start down to its end, left out; a delete removes what it returned", async () => {
    const { session } = ctx();
    await seed();
    assert.deepStrictEqual(await read(session, nodeId, 20, 10), rows(20, 11));
    assert.deepStrictEqual(await read(session, nodeId, 20, 10, { n: 4 }), rows(20, 11));
    const del = await remove(session, nodeId, 20, 10);
    assert.strictEqual(del.statusCode.value, StatusCodes.Good.value, del.statusCode.toString());
    assert.deepStrictEqual(await read(session, nodeId, 20, 10), []);
    assert.deepStrictEqual(await read(session, nodeId, 0, 31), [...rows(0, 10), ...rows(21, 30)]);
    // Start equal to end: the value at that time.
    assert.strictEqual((await remove(session, nodeId, 5, 5)).statusCode.value, StatusCodes.Good.value);
    assert.deepStrictEqual(await read(session, nodeId, 4, 7), ["4:4", "6:6"]);
    const again = await remove(session, nodeId, 20, 10);
    assert.strictEqual(again.statusCode.value, StatusCodes.BadNoData.value, again.statusCode.toString());
  });

  test("reads with bounds bring the values at or beyond each end, BadBoundNotFound past the data", async () => {
    const { session } = ctx();
    await seed();
    for (const n of [0, 1, 5]) {
      assert.deepStrictEqual(await read(session, nodeId, 10.5, 20.5, { n, bounds: true }), rows(10, 21), `by ${n}`);
      assert.deepStrictEqual(await read(session, nodeId, 20.5, 10.5, { n, bounds: true }), rows(21, 10), `by ${n}`);
      assert.deepStrictEqual(await read(session, nodeId, -5, 2, { n, bounds: true }), ["B-5", ...rows(0, 2)], `by ${n}`);
      assert.deepStrictEqual(await read(session, nodeId, 28, 40, { n, bounds: true }), [...rows(28, 30), "B40"], `by ${n}`);
    }
  });
}

const STORING = [
  { name: "memory", args: [] },
  { name: "PostgreSQL", args: ["--history-postgres", "temporary"] },
];

for (const backEnd of STORING) {
  describe(`the ${backEnd.name} back end`, () => {
    const NODE = "ns=1;s=Test.Double";
    let server;
    let tmp;
    let client;
    let session;

    before(async () => {
      tmp = tempDir("velmora-history-updates-");
      server = await startServer(process.env.UA_TEST_SERVER, backEnd.args);
      ({ client, session } = await openSession(tmp, server.url, "history-updates"));
    });

    after(() => closeAll({ session, client, server, tmp }));

    // Clears the node's history of these tests, then stores rows 0..30.
    async function seed() {
      await remove(session, NODE, -1000, 1000);
      const r = await update(session, NODE, INSERT, Array.from({ length: 31 }, (_, i) => [i, i]));
      assert.ok(r.operationResults.every((s) => s.value === StatusCodes.Good.value), names(r).join());
    }

    test("each update mode answers and stores as asked, and the capabilities say so", async () => {
      await remove(session, NODE, -1000, 1000);
      const steps = [
        [INSERT, [[1, 10], [2, 20]], ["Good", "Good", "Good"], ["1:10", "2:20"]],
        [INSERT, [[1, 99], [3, 30]], ["Good", "BadEntryExists", "Good"], ["1:10", "2:20", "3:30"]],
        [REPLACE, [[2, 21], [4, 40]], ["Good", "Good", "BadNoEntryExists"], ["1:10", "2:21", "3:30"]],
        [UPDATE, [[3, 31], [5, 50]], ["Good", "GoodEntryReplaced", "GoodEntryInserted"], ["1:10", "2:21", "3:31", "5:50"]],
        [REMOVE, [[1, 0]], ["BadInvalidArgument"], ["1:10", "2:21", "3:31", "5:50"]],
      ];
      for (const [mode, values, want, after] of steps) {
        assert.deepStrictEqual(names(await update(session, NODE, mode, values)), want, `mode ${mode}`);
        assert.deepStrictEqual(await read(session, NODE, 0, 100), after, `after mode ${mode}`);
      }
      assert.deepStrictEqual(await capabilities(session), [true, true, true, true, true]);
    });

    rangeTests(() => ({ session }), NODE, seed);

    test("an update of a node the server does not hold is refused and stores nothing", async () => {
      const made = "ns=1;s=Made.Up.Node";
      for (const mode of [INSERT, UPDATE]) {
        const r = await update(session, made, mode, [[1, 1]]);
        assert.strictEqual(r.statusCode.value, StatusCodes.BadNodeIdUnknown.value, r.statusCode.toString());
      }
      const got = await read(session, made, 0, 100);
      assert.ok(typeof got === "string" || got.length === 0, `values stored: ${got}`);
      const del = await remove(session, made, 0, 100);
      assert.strictEqual(del.statusCode.value, StatusCodes.BadNodeIdUnknown.value, del.statusCode.toString());
    });

    test("a historized write the history refuses is refused, and the node keeps its value", async () => {
      await remove(session, NODE, -1000, 1000);
      const write = (value, sec) =>
        session.write({
          nodeId: NODE,
          attributeId: AttributeIds.Value,
          value: { value: { dataType: DataType.Double, value }, sourceTimestamp: at(sec) },
        });
      assert.strictEqual((await write(7, 1)).value, StatusCodes.Good.value);
      // A second value at the same time: the history holds one already. In PostgreSQL also
      // a value the bigint column cannot hold.
      assert.strictEqual((await write(8, 1)).value, StatusCodes.BadEntryExists.value);
      if (backEnd.name === "PostgreSQL") assert.notStrictEqual((await write(1.5, 2)).value, StatusCodes.Good.value);
      const dv = await session.read({ nodeId: NODE, attributeId: AttributeIds.Value });
      assert.strictEqual(dv.value.value, 7);
      assert.deepStrictEqual(await read(session, NODE, 0, 100), ["1:7"]);
    });

    if (backEnd.name === "memory") {
      test("values of one update without a source time never replace each other", async () => {
        const before = Date.now();
        const r = await update(session, NODE, INSERT, [[null, 1], [null, 2], [null, 3]]);
        assert.deepStrictEqual(names(r), ["Good", "Good", "Good", "Good"]);
        const got = await read(session, NODE, (before - T0) / 1000 - 60, (Date.now() - T0) / 1000 + 60);
        assert.deepStrictEqual(got.map((s) => s.split(":")[1]), ["1", "2", "3"]);
      });
    }
  });
}

describe("the time-series back end", () => {
  const NODE = "ns=1;s=Test.Series";
  let sim;
  let server;
  let tmp;
  let client;
  let session;

  before(async () => {
    tmp = tempDir("velmora-history-updates-tsdb-");
    sim = await startSimulator();
    server = await startServer(process.env.UA_TEST_SERVER, ["--tsdb", String(sim.port)]);
    ({ client, session } = await openSession(tmp, server.url, "history-updates-tsdb"));
  });

  after(() => closeAll({ session, client, server, tmp, alsoStop: () => sim && sim.proc.kill("SIGKILL") }));

  async function seed() {
    await remove(session, NODE, -1000, 1000);
    await writeRows(
      sim.port,
      "alpha",
      1,
      Array.from({ length: 31 }, (_, i) => ({ t: BigInt(T0 + i * 1000) * 1000000n, value: i, quality: 0 })),
    );
  }

  test("updates are unsupported, and the capabilities say so", async () => {
    for (const mode of [INSERT, REPLACE, UPDATE]) {
      const r = await update(session, NODE, mode, [[1, 1]]);
      assert.strictEqual(r.statusCode.value, StatusCodes.BadHistoryOperationUnsupported.value, r.statusCode.toString());
    }
    assert.deepStrictEqual(await capabilities(session), [true, false, false, false, true]);
    const made = await update(session, "ns=1;s=Made.Up.Node", INSERT, [[1, 1]]);
    assert.strictEqual(made.statusCode.value, StatusCodes.BadNodeIdUnknown.value, made.statusCode.toString());
  });

  rangeTests(() => ({ session }), NODE, seed);
});

// A month of one-second rows (2,592,000) inserted by HistoryUpdate in batches of 1,000, as
// a client sends them (a Double, Good, a source time only): each takes the memory back
// end's compact row, the server growing by at most 64 bytes a row. A sanitized server's
// allocator says nothing of ours, so the CTest run skips it.
describe("the memory back end's rows", () => {
  test("a month inserted in batches of 1000 grows the server by at most 64 bytes a row", async (t) => {
    const MONTH = 30 * 86400;
    const tmp = tempDir("velmora-history-month-rows-");
    const server = await startServer(process.env.UA_TEST_SERVER, []);
    let c;
    try {
      if (sanitized(server.child)) return t.skip("a month's memory is for a server without sanitizers");
      c = await openSession(tmp, server.url, "history-month-rows");
      const rss = () => Number(/VmRSS:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${server.child.pid}/status`, "utf8"))[1]) * 1024;
      // A first batch warms the server's buffers and the node's map.
      const first = await update(c.session, "ns=1;s=Test.Double", INSERT, Array.from({ length: 1000 }, (_, i) => [-2000 + i, i]));
      assert.strictEqual(first.statusCode.value, StatusCodes.Good.value);
      const before = rss();
      for (let from = 0; from < MONTH; from += 1000) {
        const values = Array.from({ length: 1000 }, (_, i) => [from + i, from + i]);
        const r = await update(c.session, "ns=1;s=Test.Double", INSERT, values);
        if (r.statusCode.value !== StatusCodes.Good.value || r.operationResults.some((s) => s.value !== 0))
          assert.fail(`batch at ${from}: ${names(r).slice(0, 3)}`);
      }
      const perRow = (rss() - before) / MONTH;
      console.log(`the month grew the server by ${perRow.toFixed(1)} bytes a row`);
      assert.ok(perRow <= 64, `${perRow.toFixed(1)} bytes a row`);
      assert.deepStrictEqual(await read(c.session, "ns=1;s=Test.Double", MONTH - 2, MONTH), [
        `${MONTH - 2}:${MONTH - 2}`,
        `${MONTH - 1}:${MONTH - 1}`,
      ]);
    } finally {
      await closeAll({ ...c, server, tmp });
    }
  });
});
