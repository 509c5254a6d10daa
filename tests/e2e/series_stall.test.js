// A time-series server that stops answering but keeps its sockets open: the simulator's
// process is stopped (SIGSTOP) while clients read series, are subscribed to them, read
// their history and make new items on them, then goes on (SIGCONT). Every series request
// (a CreateMonitoredItems of many series items included) must be answered within
// the connection's time-out plus one second, every subscribed item must report Bad within
// the time-out plus two seconds, reads of other nodes must not slow down, and after the
// simulator goes on the values must be Good again within five seconds. No answer may carry
// another series' value: the simulator's bench series sK holds k * N + K in its k-th second.
//
// Run by CTest: VELMORA_BUILD names the build that holds the program and seed_store.
// SERIES_STALL_SECONDS sets the length of the stall (30 by default); SERIES_STALL_KEEP names
// a file that receives the program's output at the end.
"use strict";

const { test } = require("node:test");
const assert = require("node:assert");
const path = require("node:path");

const interop = path.join(__dirname, "..", "interop");
const {
    AttributeIds, ClientMonitoredItem, MonitoringMode, StatusCodes, TimestampsToReturn,
} = require(path.join(interop, "node_modules", "node-opcua-client"));
const { findSeriesVariables } = require(path.join(interop, "tsdb"));
const { stallRun, startSubscription, sleep } = require("./stall_run");

const stallSeconds = Number(process.env.SERIES_STALL_SECONDS || 30);
const seriesCount = 12;
// The program's time-series connections wait this long for an answer.
const timeOutMs = 10000;
const run = stallRun("velmora-stall-");

// A Good value of series sK is k * N + K for some k: anything else is another series' value.
function checkValue(problems, name, dv, what) {
    if (dv.statusCode.value !== StatusCodes.Good.value) return;
    const k = Number(name.slice(1));
    const v = dv.value.value;
    if (typeof v !== "number" || (v - k) % seriesCount !== 0) problems.push(`${what}: ${name} answered ${v}`);
}

test("a stopped time-series server gets Bad answers in time, slows no other node, and Good values when it goes on", async () => {
    const { sim, port } = await run.startSimulator(["--bench", String(seriesCount)]);
    await run.startProgram({ sim: port });

    // One client per kind of request: a connection's requests are served in turn, so a
    // series read would hold up the others of its own connection.
    const reader = await run.session("stall-reader");
    const historian = await run.session("stall-history");
    const other = await run.session("stall-other");
    const subscriber = await run.session("stall-subscriber");
    const creator = await run.session("stall-creator");
    const series = new Map((await findSeriesVariables(reader)).map((v) => [v.name, v.nodeId]));
    assert.strictEqual(series.size, seriesCount, [...series.keys()].join(","));
    const names = [...series.keys()];
    const problems = [];

    // Every item: its notifications' times and statuses.
    const sub = await startSubscription(subscriber);
    const seen = new Map(names.map((n) => [n, []]));
    for (const name of names) {
        const item = await ClientMonitoredItem.create(sub, { nodeId: series.get(name), attributeId: AttributeIds.Value },
            { samplingInterval: 500, queueSize: 1, discardOldest: true }, TimestampsToReturn.Both);
        item.on("changed", (dv) => {
            seen.get(name).push({ at: Date.now(), good: dv.statusCode.value === StatusCodes.Good.value });
            checkValue(problems, name, dv, "notification");
        });
    }
    const allGoodAfter = async (t, ms, what) => {
        const end = Date.now() + ms;
        while (Date.now() < end) {
            if (names.every((n) => seen.get(n).some((s) => s.at >= t && s.good))) return;
            await sleep(50);
        }
        const late = names.filter((n) => !seen.get(n).some((s) => s.at >= t && s.good));
        assert.fail(`${what}: no Good value within ${ms} ms from ${late.join(", ")}`);
    };
    await allGoodAfter(0, 10000, "before the stall");

    const readSeries = () => reader.read(names.slice(0, 4).map((n) => ({ nodeId: series.get(n), attributeId: AttributeIds.Value })));
    const start = new Date(Date.now() - 60000);
    // One HistoryRead of four series: the request as a whole keeps to one time-out.
    const readHistory = () => historian.readHistoryValue(names.slice(0, 4).map((n) => series.get(n)), start,
        new Date(Date.now() + 60000));
    let dvs = await readSeries();
    for (const [i, dv] of dvs.entries()) {
        assert.strictEqual(dv.statusCode.value, StatusCodes.Good.value, names[i]);
        checkValue(problems, names[i], dv, "read");
    }
    for (const [i, h] of (await readHistory()).entries()) assert.strictEqual(h.statusCode.value, StatusCodes.Good.value, names[i]);

    // Items on every series made in one request and deleted again: each takes its first
    // sample before the answer, so the whole request must keep to one time-out as a Read.
    const made = await creator.createSubscription({
        requestedPublishingInterval: 1000, requestedLifetimeCount: 6000, requestedMaxKeepAliveCount: 10,
        maxNotificationsPerPublish: 0, publishingEnabled: false, priority: 0,
    });
    const createItems = async () => {
        const r = await creator.createMonitoredItems({
            subscriptionId: made.subscriptionId, timestampsToReturn: TimestampsToReturn.Both,
            itemsToCreate: names.map((n, i) => ({
                itemToMonitor: { nodeId: series.get(n), attributeId: AttributeIds.Value },
                monitoringMode: MonitoringMode.Reporting,
                requestedParameters: { clientHandle: i + 1, samplingInterval: 1000, queueSize: 1, discardOldest: true },
            })),
        });
        const ids = r.results.filter((x) => x.statusCode.value === StatusCodes.Good.value).map((x) => x.monitoredItemId);
        if (ids.length) await creator.deleteMonitoredItems({ subscriptionId: made.subscriptionId, monitoredItemIds: ids });
        return r;
    };
    await createItems();

    // The stall, with each client asking again as soon as it has its answer.
    const stopAt = Date.now();
    process.kill(sim.pid, "SIGSTOP");
    const contAt = stopAt + stallSeconds * 1000;
    let back = 0;
    const resume = setTimeout(() => {
        process.kill(sim.pid, "SIGCONT");
        back = Date.now();
    }, contAt - Date.now());
    const timings = { read: [], history: [], create: [], other: [] };
    const loop = async (kind, ask, check) => {
        while (Date.now() < contAt) {
            const t0 = Date.now();
            const r = await ask();
            const ms = Date.now() - t0;
            timings[kind].push(ms);
            // A request already answered when the process stopped may still be Good, and
            // so may one that ends after it went on.
            check(r, ms, t0 > stopAt + 200 && t0 + ms < contAt);
        }
    };
    await Promise.all([
        loop("read", readSeries, (r, ms, stalled) => {
            assert.ok(ms <= timeOutMs + 1000, `a series Read took ${ms} ms`);
            for (const [i, dv] of r.entries()) {
                if (stalled) assert.notStrictEqual(dv.statusCode.value, StatusCodes.Good.value, "a Good read from a stopped server");
                checkValue(problems, names[i], dv, "read");
            }
        }),
        loop("history", readHistory, (r, ms, stalled) => {
            assert.ok(ms <= timeOutMs + 1000, `a HistoryRead of ${r.length} series took ${ms} ms`);
            for (const h of r) {
                if (stalled) assert.notStrictEqual(h.statusCode.value, StatusCodes.Good.value, "a Good history from a stopped server");
            }
        }),
        loop("create", createItems, (r, ms) => {
            assert.ok(ms <= timeOutMs + 1000, `a CreateMonitoredItems of ${names.length} series items took ${ms} ms`);
            for (const x of r.results) assert.strictEqual(x.statusCode.value, StatusCodes.Good.value, "an item not made");
        }),
        loop("other", () => other.read({ nodeId: "i=2258", attributeId: AttributeIds.Value }), (r, ms) => {
            assert.ok(ms <= 1000, `a read of the server's clock took ${ms} ms`);
            assert.strictEqual(r.statusCode.value, StatusCodes.Good.value);
        }),
    ]);
    const story = (name) => seen.get(name).filter((s) => s.at >= stopAt - 2000).map((s) => `${s.at - stopAt}:${s.good ? "G" : "B"}`).join(" ");
    for (const name of names) {
        const bad = seen.get(name).find((s) => s.at >= stopAt && !s.good);
        assert.ok(bad, `${name} reported no Bad status during the stall`);
        assert.ok(bad.at - stopAt <= timeOutMs + 2000,
            `${name} reported Bad ${bad.at - stopAt} ms after the stall began (${names.map((n) => n + ": " + story(n)).join("; ")})`);
    }

    while (!back) await sleep(20);
    clearTimeout(resume);
    await allGoodAfter(back, 5000, "after the stall");
    for (;;) {
        dvs = await readSeries();
        if (dvs.every((dv) => dv.statusCode.value === StatusCodes.Good.value)) break;
        assert.ok(Date.now() - back <= 5000, "series reads not Good within 5 s of the server going on");
        await sleep(100);
    }
    for (const [i, dv] of dvs.entries()) checkValue(problems, names[i], dv, "read");
    assert.deepStrictEqual(problems, [], "answers of another series");
    console.log(`# ${timings.read.length} series reads (slowest ${Math.max(...timings.read)} ms), ` +
        `${timings.history.length} history reads (slowest ${Math.max(...timings.history)} ms), ` +
        `${timings.create.length} item creations (slowest ${Math.max(...timings.create)} ms), ` +
        `${timings.other.length} other reads (slowest ${Math.max(...timings.other)} ms) during a ${stallSeconds} s stall`);
    await sub.terminate().catch(() => {});
});
