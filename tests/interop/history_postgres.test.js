// node-opcua-client against ua_test_server over the PostgreSQL back end, in the server's
// throwaway cluster, which this test pauses (SIGSTOP of all its processes), stops,
// restarts and whose connections it ends, through raw HistoryRead and HistoryUpdate
// requests: a paused database costs each request at most the back end's time-out
// (BadTimeout) plus a second while the other requests go on; after lost connections and
// a restart the next request is Good; a continuation point outlives a request that
// failed; values and node ids the table cannot hold exactly are refused, nothing stored.
"use strict";
const { test, describe, before, after } = require("node:test");
const assert = require("node:assert");
const { execFileSync } = require("node:child_process");
const fs = require("node:fs");
const {
  StatusCodes,
  HistoryReadRequest,
  ReadRawModifiedDetails,
  TimestampsToReturn,
  AttributeIds,
  DataType,
  Variant,
  DataValue,
  VariantArrayType,
  makeNodeId,
} = require("node-opcua-client");
const { HistoryUpdateRequest, UpdateDataDetails, DeleteRawModifiedDetails } = require("node-opcua-types");
const { startServer, openSession, closeAll, tempDir } = require("./ua_server.js");

const NODE = "ns=1;s=Test.Double";
const SEED = 3000;
// What a request may spend on the database, given to the server; below the client's own
// time-out of a request (15 s by default), so that the server's answer is what it sees.
const TIME_OUT = 2000;
const T0 = Date.UTC(2026, 0, 1); // the seed's first row, in ms; row i is the Double i
const at = (i) => new Date(T0 + i * 1000);

// The server's cluster, as its folder names it.
function clusterAt(dir) {
  const bindir = execFileSync("pg_config", ["--bindir"]).toString().trim();
  const owner = process.getuid && process.getuid() === 0 ? ["runuser", "-u", "postgres", "--"] : [];
  const run = (cmd) => execFileSync(cmd[0], cmd.slice(1), { stdio: "pipe" }).toString();
  const pgctl = (...args) => run([...owner, `${bindir}/pg_ctl`, "-D", `${dir}/data`, ...args]);
  // The server's own options, as it was started, for a start after a stop.
  const opts = [...fs.readFileSync(`${dir}/data/postmaster.opts`, "utf8").matchAll(/"([^"]*)"/g)].map((m) => m[1]);
  const keep = opts.filter((o, i) => o !== "-D" && opts[i - 1] !== "-D").map((o) => `'${o}'`).join(" ");
  const postmaster = () => Number(fs.readFileSync(`${dir}/data/postmaster.pid`, "ascii").split("\n")[0]);
  const children = (pid) =>
    fs.readdirSync("/proc").filter((d) => /^\d+$/.test(d)).map(Number).filter((p) => {
      try {
        // The parent's pid is the second field after the command's closing parenthesis.
        const stat = fs.readFileSync(`/proc/${p}/stat`, "ascii");
        return Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]) === pid;
      } catch {
        return false;
      }
    });
  return {
    // Stopped first, the server forks nothing the signal would miss.
    pause() {
      const pm = postmaster();
      process.kill(pm, "SIGSTOP");
      for (const c of children(pm)) process.kill(c, "SIGSTOP");
    },
    resume() {
      const pm = postmaster();
      for (const c of children(pm)) process.kill(c, "SIGCONT");
      process.kill(pm, "SIGCONT");
    },
    stop: () => pgctl("-m", "fast", "-w", "-t", "30", "stop"),
    start: () => pgctl("-w", "-t", "30", "-l", `${dir}/server.log`, "-o", keep, "start"),
    // Ends every client connection and waits until each has gone.
    terminate: () =>
      Number(
        run([`${bindir}/psql`, "-X", "-At", "-h", dir, "-U", "postgres", "-d", "postgres", "-c",
          "SELECT count(pg_terminate_backend(pid, 10000)) FROM pg_stat_activity " +
          "WHERE backend_type = 'client backend' AND pid <> pg_backend_pid()"]).trim(),
      ),
  };
}

// One raw read of rows from..to (the later time left out) with a count, going on from a
// continuation point when given: the node's result.
async function rawRead(session, { from, to, n = 0, continuationPoint, nodeId = NODE }) {
  const response = await session.historyRead(
    new HistoryReadRequest({
      historyReadDetails: new ReadRawModifiedDetails({
        startTime: at(from),
        endTime: at(to),
        numValuesPerNode: n,
        returnBounds: false,
        isReadModified: false,
      }),
      nodesToRead: [{ nodeId, continuationPoint }],
      releaseContinuationPoints: false,
      timestampsToReturn: TimestampsToReturn.Source,
    }),
  );
  return response.results[0];
}

const valuesOf = (r) => (r.historyData && r.historyData.dataValues ? r.historyData.dataValues : []).map((dv) => dv.value.value);

// A raw HistoryUpdate of one details record: its result.
function historyUpdate(session, details) {
  return new Promise((resolve, reject) =>
    session.performMessageTransaction(new HistoryUpdateRequest({ historyUpdateDetails: [details] }), (err, response) =>
      err ? reject(err) : resolve(response.results[0]),
    ),
  );
}

const insert = (session, values, nodeId = NODE) =>
  historyUpdate(session, new UpdateDataDetails({ nodeId, performInsertReplace: 1, updateValues: values }));

const double = (i, value = i, extra = {}) =>
  new DataValue({ value: new Variant({ dataType: DataType.Double, value }), sourceTimestamp: at(i), ...extra });

const isBad = (status) => (status.value & 0x80000000) !== 0;

describe("the PostgreSQL back end on a database that stalls, restarts and loses connections", () => {
  let server;
  let tmp;
  let a; // two clients, each with its session on a connection of its own
  let b;
  let cluster;

  before(async () => {
    tmp = tempDir("velmora-history-postgres-");
    server = await startServer(process.env.UA_TEST_SERVER, [
      "--history-postgres", "temporary", "--history-postgres-timeout", String(TIME_OUT), "--seed-history", String(SEED),
    ]);
    const dir = /postgres-cluster (\S+)/.exec(server.stdout());
    assert.ok(dir, "the server names its cluster");
    cluster = clusterAt(dir[1]);
    a = await openSession(tmp, server.url, "history-postgres-a");
    b = await openSession(tmp, server.url, "history-postgres-b");
  });

  after(async () => {
    try {
      if (cluster) cluster.resume();
    } catch {
      /* not paused */
    }
    if (b) await closeAll({ session: b.session, client: b.client });
    await closeAll({ session: a && a.session, client: a && a.client, server, tmp });
  });

  test("a paused database: BadTimeout within the time-out plus a second, the other requests served", async () => {
    assert.strictEqual((await rawRead(a.session, { from: 0, to: 10 })).statusCode.value, StatusCodes.Good.value);
    cluster.pause();
    try {
      const sent = Date.now();
      const took = () => Date.now() - sent;
      // A history read, and a Read of the server's time behind it on the same session.
      const read = rawRead(a.session, { from: 0, to: 100 }).then((r) => ({ r, ms: took() }));
      const behind = a.session.read({ nodeId: "i=2258", attributeId: AttributeIds.Value }).then((r) => ({ r, ms: took() }));
      // Another session's Read is served at once, and its update waits no longer.
      const other = await b.session.read({ nodeId: "i=2258", attributeId: AttributeIds.Value });
      assert.strictEqual(other.statusCode.value, StatusCodes.Good.value);
      assert.ok(took() < 1000, `another session's Read took ${took()} ms`);
      const updateSent = Date.now();
      const update = await insert(b.session, [double(SEED + 10)]);
      const updateTook = Date.now() - updateSent;
      assert.strictEqual(update.statusCode.value, StatusCodes.BadTimeout.value, update.statusCode.toString());
      assert.ok(updateTook >= TIME_OUT - 100 && updateTook < TIME_OUT + 1000, `the update took ${updateTook} ms`);

      const { r, ms } = await read;
      assert.strictEqual(r.statusCode.value, StatusCodes.BadTimeout.value, r.statusCode.toString());
      assert.strictEqual(valuesOf(r).length, 0);
      assert.ok(ms >= TIME_OUT - 100 && ms < TIME_OUT + 1000, `the history read took ${ms} ms`);
      const queued = await behind;
      assert.strictEqual(queued.r.statusCode.value, StatusCodes.Good.value);
      assert.ok(queued.ms < TIME_OUT + 1000, `the Read behind it took ${queued.ms} ms`);
    } finally {
      cluster.resume();
    }
    // Running again, the next requests are Good, and what timed out was never stored.
    const r = await rawRead(a.session, { from: 0, to: 100 });
    assert.strictEqual(r.statusCode.value, StatusCodes.Good.value, r.statusCode.toString());
    assert.deepStrictEqual(valuesOf(r), Array.from({ length: 100 }, (_, i) => i));
    assert.strictEqual(valuesOf(await rawRead(a.session, { from: SEED, to: SEED + 20 })).length, 0);
  });

  test("after its connections were ended and after a restart, the next read and update are Good", async () => {
    const ways = [
      ["connections ended", () => assert.ok(cluster.terminate() > 0)],
      ["a restart", () => (cluster.stop(), cluster.start())],
    ];
    let next = SEED + 100;
    for (const [name, lose] of ways) {
      assert.strictEqual((await rawRead(a.session, { from: 0, to: 10 })).statusCode.value, StatusCodes.Good.value, name);
      lose();
      const r = await rawRead(a.session, { from: 10, to: 20 });
      assert.strictEqual(r.statusCode.value, StatusCodes.Good.value, `${name}: ${r.statusCode}`);
      assert.deepStrictEqual(valuesOf(r), Array.from({ length: 10 }, (_, i) => 10 + i), name);
      lose();
      const u = await insert(a.session, [double(next), double(next + 1)]);
      assert.strictEqual(u.statusCode.value, StatusCodes.Good.value, `${name}: ${u.statusCode}`);
      assert.deepStrictEqual(u.operationResults.map((s) => s.value), [0, 0], name);
      next += 2;
    }
  });

  test("a continuation point outlives a read that failed while the database was down", async () => {
    const first = await rawRead(a.session, { from: 0, to: SEED, n: 1000 });
    assert.strictEqual(first.statusCode.value, StatusCodes.Good.value);
    assert.deepStrictEqual(valuesOf(first), Array.from({ length: 1000 }, (_, i) => i));
    const point = first.continuationPoint;
    assert.ok(point && point.length > 0);
    cluster.stop();
    try {
      const failed = await rawRead(a.session, { from: 0, to: SEED, n: 1000, continuationPoint: point });
      assert.ok(isBad(failed.statusCode), `a read with the database down: ${failed.statusCode}`);
    } finally {
      cluster.start();
    }
    const next = await rawRead(a.session, { from: 0, to: SEED, n: 1000, continuationPoint: point });
    assert.strictEqual(next.statusCode.value, StatusCodes.Good.value, next.statusCode.toString());
    assert.deepStrictEqual(valuesOf(next), Array.from({ length: 1000 }, (_, i) => 1000 + i));
  });

  test("values the table cannot give back exactly are refused and nothing of them stored", async () => {
    const base = SEED + 500;
    const cases = [
      ["a Good Double 42", double(base, 42), true],
      ["Uncertain", double(base + 1, 1, { statusCode: StatusCodes.Uncertain }), false],
      ["Bad", double(base + 2, 2, { statusCode: StatusCodes.Bad }), false],
      ["a String \"042\"", new DataValue({ value: new Variant({ dataType: DataType.String, value: "042" }), sourceTimestamp: at(base + 3) }), false],
      ["Double 1.5", double(base + 4, 1.5), false],
      ["Int64 2^53 + 1 into a Double node", new DataValue({ value: new Variant({ dataType: DataType.Int64, arrayType: VariantArrayType.Scalar, value: [0x200000, 1] }), sourceTimestamp: at(base + 5) }), false],
      ["100 ns past a second", double(base + 6, 6, { sourcePicoseconds: 100000 }), false],
      ["400 ns after that", double(base + 6, 7, { sourcePicoseconds: 500000 }), false],
      ["no source time", new DataValue({ value: new Variant({ dataType: DataType.Double, value: 8 }) }), false],
    ];
    const u = await insert(a.session, cases.map((c) => c[1]));
    assert.strictEqual(u.operationResults.length, cases.length);
    cases.forEach(([name, , stored], i) => {
      const s = u.operationResults[i];
      assert.strictEqual(isBad(s), !stored, `${name}: ${s}`);
    });
    const r = await rawRead(a.session, { from: base, to: base + 10 });
    assert.strictEqual(r.statusCode.value, StatusCodes.Good.value);
    assert.deepStrictEqual(valuesOf(r), [42]);
    assert.strictEqual(r.historyData.dataValues[0].statusCode.value, StatusCodes.Good.value);
  });

  test("a node id with a NUL byte is never the node before it", async () => {
    const evil = makeNodeId("Test.Double\u0000evil", 1);
    assert.strictEqual(evil.value.length, 16);
    const u = await insert(a.session, [double(SEED + 900, 900)], evil);
    assert.ok(isBad(u.statusCode), `an insert through it: ${u.statusCode}`);
    const d = await historyUpdate(
      a.session,
      new DeleteRawModifiedDetails({ nodeId: evil, isDeleteModified: false, startTime: at(0), endTime: at(10) }),
    );
    assert.ok(isBad(d.statusCode), `a delete through it: ${d.statusCode}`);
    const r = await rawRead(a.session, { from: SEED + 900, to: SEED + 901, nodeId: evil });
    assert.ok(isBad(r.statusCode), `a read through it: ${r.statusCode}`);
    assert.strictEqual(valuesOf(await rawRead(a.session, { from: SEED + 900, to: SEED + 901 })).length, 0);
    assert.deepStrictEqual(valuesOf(await rawRead(a.session, { from: 0, to: 10 })), [0, 1, 2, 3, 4, 5, 6, 7, 8, 9]);
  });
});
