// A time-series server that stops answering but keeps its sockets open (SIGSTOP of the
// simulator), under the load of a plant's client: a poller sends a Read of one series every
// 500 ms without waiting for the answer before (its channel serves them in turn), a
// subscription holds data-change items on the server's four series, and a second session
// reads the last hour of their history every 2 s. The server stalls for 20 s and, later,
// for 45 s. Every request must be answered within the connection's time-out plus one
// second of its sending, none with a Good value while the server is stopped, and the items
// must turn Bad and then Good again once it goes on. A second time-series server that keeps
// answering serves its series all the while at their usual speed.
//
// Run by CTest: VELMORA_BUILD names the build that holds the program and seed_store.
// SERIES_STALL_KEEP names a file that receives the program's output at the end.
"use strict";

const { test } = require("node:test");
const assert = require("node:assert");
const path = require("node:path");

const interop = path.join(__dirname, "..", "interop");
const { AttributeIds, ClientMonitoredItem, StatusCodes, TimestampsToReturn } =
    require(path.join(interop, "node_modules", "node-opcua-client"));
const { stallRun, startSubscription, sleep } = require("./stall_run");

// The program's time-series connections wait this long for an answer.
const timeOutMs = 10000;
// What a series request may take, from its sending to its answer.
const boundMs = timeOutMs + 1000;
// What a request for the answering server's series may take: it has no reason to wait.
const usualMs = 1000;
const seriesNames = ["double", "float", "int32", "boolean"];
const run = stallRun("velmora-stall-load-");

const good = (s) => s.value === StatusCodes.Good.value;

// Sends `ask` every `everyMs` until `until()` says stop, never waiting for an answer before
// the next sending; each answer is kept with its sending and answering times.
function pace(kind, everyMs, ask, log, until) {
    const pending = [];
    return new Promise((resolve) => {
        const send = () => {
            if (until()) {
                clearInterval(timer);
                Promise.allSettled(pending).then(resolve);
                return;
            }
            const sent = Date.now();
            pending.push(ask().then(
                (r) => log.push({ kind, sent, answered: Date.now(), good: r.every(good), error: "" }),
                (e) => log.push({ kind, sent, answered: Date.now(), good: false, error: String(e.message || e) })));
        };
        const timer = setInterval(send, everyMs);
        send();
    });
}

test("a stopped time-series server answers every request of a poller's load within one time-out, and another server's series keep their speed", async () => {
    const stalled = await run.startSimulator(["--demo"]);
    const answering = await run.startSimulator(["--demo"]);
    await run.startProgram({ sim: stalled.port, other: answering.port });

    // One session per kind of request: a channel serves its requests in turn.
    const poller = await run.session("load-poller");
    const historian = await run.session("load-history");
    const subscriber = await run.session("load-subscriber");
    const bystander = await run.session("load-other");
    const ids = (server) => seriesNames.map((n) => `ns=0;s=${server}/demo/${n}`);
    const readOne = (s, id) => () => s.read({ nodeId: id, attributeId: AttributeIds.Value }).then((dv) => [dv.statusCode]);
    const readHour = (s, nodes) => () => s.readHistoryValue(nodes, new Date(Date.now() - 3600000), new Date(Date.now() + 60000))
        .then((rs) => rs.map((r) => r.statusCode));

    const sub = await startSubscription(subscriber);
    const seen = new Map(ids("sim").map((id) => [id, []]));
    for (const id of ids("sim")) {
        const item = await ClientMonitoredItem.create(sub, { nodeId: id, attributeId: AttributeIds.Value },
            { samplingInterval: 500, queueSize: 1, discardOldest: true }, TimestampsToReturn.Both);
        item.on("changed", (dv) => seen.get(id).push({ at: Date.now(), good: good(dv.statusCode) }));
    }
    const allGoodAfter = async (t, ms, what) => {
        const end = Date.now() + ms;
        while (Date.now() < end) {
            if ([...seen.values()].every((s) => s.some((x) => x.at >= t && x.good))) return;
            await sleep(50);
        }
        const late = [...seen.keys()].filter((id) => !seen.get(id).some((x) => x.at >= t && x.good));
        assert.fail(`${what}: no Good value within ${ms} ms from ${late.join(", ")}`);
    };
    await allGoodAfter(0, 15000, "before the stalls");
    for (const [what, ask] of [["read", readOne(poller, ids("sim")[0])], ["history", readHour(historian, ids("sim"))],
        ["other read", readOne(bystander, ids("other")[0])], ["other history", readHour(bystander, ids("other"))]]) {
        assert.ok((await ask()).every(good), `${what} is not Good before the stalls`);
    }

    const figures = [];
    for (const stallSeconds of [20, 45]) {
        const log = [];
        const stopAt = Date.now() + 1000;
        const contAt = stopAt + stallSeconds * 1000;
        let back = 0;
        // The load goes on a little after the server went on, so that what queued up
        // during the stall is answered and measured too.
        const loadEnd = contAt + 3000;
        const until = () => Date.now() >= loadEnd;
        const stop = setTimeout(() => process.kill(stalled.sim.pid, "SIGSTOP"), stopAt - Date.now());
        const resume = setTimeout(() => {
            process.kill(stalled.sim.pid, "SIGCONT");
            back = Date.now();
        }, contAt - Date.now());
        await Promise.all([
            pace("read", 500, readOne(poller, ids("sim")[0]), log, until),
            pace("history", 2000, readHour(historian, ids("sim")), log, until),
            // The answering server's series, on a channel of their own, read and history
            // read by turns.
            pace("other", 500, (() => {
                let n = 0;
                const read = readOne(bystander, ids("other")[0]);
                const hist = readHour(bystander, ids("other"));
                return () => (n++ % 4 === 3 ? hist() : read());
            })(), log, until),
        ]);
        clearTimeout(stop);
        clearTimeout(resume);
        assert.ok(back, "the simulator was not resumed");
        const label = `${stallSeconds} s stall`;
        const at = (r) => `sent ${r.sent - stopAt} ms into the ${label}${r.error ? ": " + r.error : ""}`;
        for (const r of log) {
            const took = r.answered - r.sent;
            if (r.kind === "other") {
                assert.ok(took <= usualMs, `a request for the answering server's series took ${took} ms, ${at(r)}`);
                assert.ok(r.good, `a request for the answering server's series was not Good, ${at(r)}`);
                continue;
            }
            assert.ok(took <= boundMs, `a series ${r.kind} took ${took} ms, ${at(r)}`);
            assert.ok(!r.error, `a series ${r.kind} failed, ${at(r)}`);
            // A request answered before the process stopped may still be Good, and so may
            // one answered after it went on.
            if (r.sent > stopAt + 200 && r.answered < back)
                assert.ok(!r.good, `a series ${r.kind} was Good from a stopped server, ${at(r)}`);
        }
        for (const [id, s] of seen) {
            const story = s.filter((x) => x.at >= stopAt - 2000).map((x) => `${x.at - stopAt}:${x.good ? "G" : "B"}`).join(" ");
            const bad = s.find((x) => x.at >= stopAt && !x.good);
            assert.ok(bad && bad.at - stopAt <= timeOutMs + 2000, `${id} did not turn Bad in the ${label}: ${story}`);
        }
        await allGoodAfter(back, 5000, `after the ${label}`);
        const slowest = (k) => Math.max(...log.filter((r) => r.kind === k).map((r) => r.answered - r.sent));
        figures.push(`${label}: ${log.filter((r) => r.kind === "read").length} reads (slowest ${slowest("read")} ms), ` +
            `${log.filter((r) => r.kind === "history").length} history reads (slowest ${slowest("history")} ms), ` +
            `${log.filter((r) => r.kind === "other").length} requests of the other server (slowest ${slowest("other")} ms)`);
    }
    for (const f of figures) console.log(`# ${f}`);
    await sub.terminate().catch(() => {});
});
