// A time-series server that stops answering but keeps its sockets open (SIGSTOP of the
// simulator), under the load of a plant's client: a poller sends a Read of one series every
// 500 ms without waiting for the answer before (its channel serves them in turn), a
// subscription holds data-change items on the server's four series, and a second session
// reads the last hour of their history every 2 s. The server stalls for 20 s and, later,
// for 45 s. Every request must be answered within the connection's time-out plus one
// second of its sending, none with a Good value while the server is stopped, and the items
// must turn Bad and then Good again once it goes on. A second time-series server that keeps
// answering serves its series all the while at their usual speed, and the items of a third
// one, sampled at the same interval as the stopped server's on a session of their own, keep
// their notifications: at least 0.8 of one per sampling interval, none silent for more than
// three intervals.
//
// In the same run, a third time-series server sits behind a relay that damages its answers
// (each answer twice, an earlier answer again unasked, junk inside an answer, a length no
// answer has, random bytes, a byte at a time), under the load of one connection: a Read of
// one of its series every 200 ms without waiting for the answer before, a HistoryRead of
// the last minutes of one every 2 s, a Read of the server's clock every second, and a
// subscription on all its series. Each damage lasts some
// seconds, then the answers are clean again. Every request must be answered within the
// time-out plus one second of its sending, the subscription must publish at least as often,
// no Good value may be another series' or another moment's, and series reads must be Good
// again within a few seconds of the answers being clean.
//
// Run by CTest: VELMORA_BUILD names the build that holds the program and seed_store.
// SERIES_STALL_KEEP names a file that receives the program's output at the end.
"use strict";

const { before, test } = require("node:test");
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
// The series of the server behind the relay: its bench series sK hold k * N + K in their
// k-th second, so a value names its series and its second.
const relayedSeries = 12;
// The series of the third answering server: their values change every 100 ms, so each
// sample of their 500 ms items is a notification; sK holds k * N + K in its k-th step.
const healthySeries = 8;
// The simulators, the relay and the program, for every test of the file.
let stalled;
let relay;
let healthy;

before(async () => {
    stalled = await run.startSimulator(["--demo"]);
    const answering = await run.startSimulator(["--demo"]);
    const relayed = await run.startSimulator(["--bench", String(relayedSeries)]);
    relay = await run.startRelay(relayed.port);
    healthy = await run.startSimulator(["--bench", String(healthySeries), "--step", "100"]);
    await run.startProgram({ sim: stalled.port, other: answering.port, relayed: relay.port, healthy: healthy.port });
});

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

    // The third server's items: every notification with its arrival.
    const watcher = await run.session("load-healthy");
    const healthySub = await startSubscription(watcher);
    const heard = new Map();
    for (let k = 1; k <= healthySeries; k++) {
        const id = `ns=0;s=healthy/bench/s${k}`;
        const notes = [];
        heard.set(id, notes);
        const item = await ClientMonitoredItem.create(healthySub, { nodeId: id, attributeId: AttributeIds.Value },
            { samplingInterval: 500, queueSize: 1, discardOldest: true }, TimestampsToReturn.Both);
        item.on("changed", (dv) => {
            const v = dv.value.value;
            notes.push({ at: Date.now(), good: good(dv.statusCode), own: typeof v === "number" && (v - k) % healthySeries === 0 });
        });
    }
    const healthyStart = Date.now();
    while ([...heard.values()].some((n) => !n.some((x) => x.good))) {
        assert.ok(Date.now() - healthyStart < 15000, "the third server's items got no Good value");
        await sleep(50);
    }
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
        // The third server's items sampled on through the stall.
        let fewest = Infinity;
        let longest = 0;
        for (const [id, notes] of heard) {
            const inside = notes.filter((x) => x.at >= stopAt && x.at <= contAt);
            const times = [stopAt, ...inside.map((x) => x.at), contAt];
            const gap = Math.max(...times.slice(1).map((t, i) => t - times[i]));
            const share = inside.length / ((contAt - stopAt) / 500);
            fewest = Math.min(fewest, share);
            longest = Math.max(longest, gap);
            assert.ok(share >= 0.8, `${id} got ${inside.length} notifications in the ${label}, ${share.toFixed(2)} of one per interval`);
            assert.ok(gap <= 1500, `${id} was silent for ${gap} ms in the ${label}`);
            assert.ok(inside.every((x) => x.good && x.own), `${id} got a value not Good or not its own in the ${label}`);
        }
        figures.push(`${label}: the third server's items got at least ${fewest.toFixed(2)} of a notification per interval, ` +
            `silent ${longest} ms at most`);
        const slowest = (k) => Math.max(...log.filter((r) => r.kind === k).map((r) => r.answered - r.sent));
        figures.push(`${label}: ${log.filter((r) => r.kind === "read").length} reads (slowest ${slowest("read")} ms), ` +
            `${log.filter((r) => r.kind === "history").length} history reads (slowest ${slowest("history")} ms), ` +
            `${log.filter((r) => r.kind === "other").length} requests of the other server (slowest ${slowest("other")} ms)`);
    }
    for (const f of figures) console.log(`# ${f}`);
    await sub.terminate().catch(() => {});
    await healthySub.terminate().catch(() => {});
});

test("whatever a time-series server's answers suffer, one connection's requests are answered within one time-out of their sending, its subscription publishes, no Good value is another's, and reads are Good again once the answers are clean", async () => {
    const n = relayedSeries;
    const names = Array.from({ length: n }, (_, i) => `s${i + 1}`);
    const id = (name) => `ns=0;s=relayed/bench/${name}`;
    // The client waits long enough to tell how late a late answer is.
    const s = await run.session("damage-load", { defaultTransactionTimeout: 120000 });

    // A Good value v of sK at the source time t is K's (v = k * N + K) and of its second
    // (t - k s is the simulator's start, the same for every value); a Read's is also no
    // older than the row that was the newest when the Read was sent.
    const wrong = [];
    const checked = {};
    let simStart;
    const check = (name, dv, what, sent) => {
        if (!good(dv.statusCode)) return;
        checked[what] = (checked[what] ?? 0) + 1;
        const v = dv.value.value;
        const t = dv.sourceTimestamp ? dv.sourceTimestamp.getTime() : NaN;
        const k = (v - Number(name.slice(1))) / n;
        const problem = typeof v !== "number" || !Number.isInteger(k) || k < 0 ? `${v}, another series' value`
            : t - k * 1000 !== (simStart ??= t - k * 1000) ? `${v} at ${dv.sourceTimestamp.toISOString()}, another second's value`
            : sent !== undefined && t < sent - 1100 ? `${v}, a row ${sent - t} ms older than the Read`
            : "";
        if (problem) wrong.push({ at: Date.now(), text: `${what} of ${name}: ${problem}` });
    };
    let turn = 0;
    const readSeries = () => {
        const name = names[turn++ % n];
        const sent = Date.now();
        return s.read({ nodeId: id(name), attributeId: AttributeIds.Value }).then((dv) => {
            check(name, dv, "read", sent);
            return [dv.statusCode];
        });
    };
    // The last minutes of one series, as a plant's client reads history; every row checked.
    let historyTurn = 0;
    const readHistory = () => {
        const name = names[historyTurn++ % n];
        return s.readHistoryValue([id(name)], new Date(Date.now() - 300000), new Date(Date.now() + 60000)).then((rs) => {
            for (const r of rs) for (const dv of (good(r.statusCode) && r.historyData && r.historyData.dataValues) || []) check(name, dv, "history value");
            return rs.map((r) => r.statusCode);
        });
    };
    const readClock = () => s.read({ nodeId: "i=2258", attributeId: AttributeIds.Value }).then((dv) => [dv.statusCode]);

    // The subscription on the same session: every Publish answer, keep-alives too, and
    // every item's notifications.
    const sub = await startSubscription(s);
    const published = [Date.now()];
    sub.on("raw_notification", () => published.push(Date.now()));
    const seen = new Map(names.map((name) => [name, []]));
    for (const name of names) {
        const item = await ClientMonitoredItem.create(sub, { nodeId: id(name), attributeId: AttributeIds.Value },
            { samplingInterval: 250, queueSize: 1, discardOldest: true }, TimestampsToReturn.Both);
        item.on("changed", (dv) => {
            seen.get(name).push({ at: Date.now(), good: good(dv.statusCode) });
            check(name, dv, "notification");
        });
    }
    const goodSince = (t) => names.filter((name) => seen.get(name).some((x) => x.at >= t && x.good));
    for (const end = Date.now() + 15000; goodSince(0).length < n && Date.now() < end;) await sleep(50);
    assert.deepStrictEqual(goodSince(0), names, "items not Good before the damage");
    for (let i = 0; i < n; i++) assert.ok((await readSeries()).every(good), `s${i + 1} not Good before the damage`);
    assert.deepStrictEqual(wrong, [], "wrong values before the damage");

    // Each damage for some seconds, then clean answers under the same load. Twice, an
    // unsolicited answer and junk hit every third answer, so that clean answers follow
    // them that a shifted stream would hand to the wrong request; the late forms hold the
    // answers after the extra one back, so that a run may have read all it asked for
    // before they come. The trickle lasts past two time-outs: a request that waited
    // behind one that ran out of time would otherwise find the answers clean again by its
    // turn.
    const cleanMs = 5000;
    const phases = [["Twice 3", 6], ["Unsolicited 3", 6], ["TwiceLate 3", 6], ["UnsolicitedLate 3", 6], ["Junk 3", 6],
                    ["HugeLength", 6], ["Garbage", 6], ["Trickle", 24]];
    const failures = [];
    const figures = [];
    for (const [damage, seconds] of phases) {
        const log = [];
        const wrongBefore = wrong.length;
        await relay.damage(damage);
        const from = Date.now();
        const loadEnd = from + seconds * 1000 + cleanMs;
        let cleanAt = 0;
        await Promise.all([
            pace("read", 200, readSeries, log, () => Date.now() >= loadEnd),
            pace("clock", 1000, readClock, log, () => Date.now() >= loadEnd),
            pace("history", 2000, readHistory, log, () => Date.now() >= loadEnd),
            (async () => {
                await sleep(seconds * 1000);
                await relay.damage("None");
                cleanAt = Date.now();
            })(),
        ]);
        const to = Date.now();
        // Each kind of failure once, with its count and its first case.
        const failed = new Map();
        const fail = (kind, text) => {
            const f = failed.get(kind) ?? failed.set(kind, { count: 0, first: text }).get(kind);
            f.count++;
        };
        const at = (r) => `sent ${r.sent - from} ms into the damage${r.error ? ": " + r.error : ""}`;
        const slowest = {};  // by kind, in ms
        for (const r of log) {
            const took = r.answered - r.sent;
            const what = { read: "a series Read", history: "a HistoryRead", clock: "a Read of the server's clock" }[r.kind];
            slowest[r.kind] = Math.max(slowest[r.kind] ?? 0, took);
            if (took > boundMs) fail(`${r.kind} late`, `${what} took ${took} ms, ${at(r)}`);
            else if (r.error) fail(`${r.kind} failed`, `${what} failed, ${at(r)}`);
            if (r.kind === "clock" && !r.error && !r.good) fail("clock Bad", `${what} was not Good, ${at(r)}`);
        }
        const times = [...published.filter((t) => t < from).slice(-1), ...published.filter((t) => t >= from && t <= to), to];
        let gap = { ms: 0, at: 0 };
        for (let i = 1; i < times.length; i++) if (times[i] - times[i - 1] > gap.ms) gap = { ms: times[i] - times[i - 1], at: times[i - 1] };
        if (gap.ms > boundMs) fail("publishing", `no Publish answer for ${gap.ms} ms from ${gap.at - from} ms into the damage`);
        for (const w of wrong.slice(wrongBefore)) fail("wrong value", `${w.text}, ${w.at - from} ms into the damage`);
        const afterClean = log.filter((r) => r.kind === "read" && r.sent >= cleanAt + 3000);
        const badAfter = afterClean.filter((r) => !r.good);
        if (!afterClean.length || badAfter.length)
            fail("not Good once clean", `${badAfter.length} of the ${afterClean.length} series Reads sent 3 s or more after the answers were clean were not Good`);
        const stillBad = names.filter((name) => !seen.get(name).some((x) => x.at >= cleanAt && x.at <= cleanAt + 5000 && x.good));
        if (stillBad.length) fail("items not Good once clean", `no Good notification within 5 s of clean answers from ${stillBad.join(", ")}`);
        for (const [kind, f] of failed) failures.push(`${damage}: ${f.count} x ${kind}, the first: ${f.first}`);
        const reads = log.filter((r) => r.kind === "read");
        const firstGood = reads.filter((r) => r.good && r.answered >= cleanAt).sort((a, b) => a.answered - b.answered)[0];
        figures.push(`${damage} for ${seconds} s: ${reads.length} series Reads (${reads.filter((r) => r.good).length} Good, ` +
            `${reads.filter((r) => r.answered - r.sent > boundMs).length} over ${boundMs} ms, slowest ${slowest.read} ms), ` +
            `HistoryReads slowest ${slowest.history} ms, clock Reads slowest ${slowest.clock} ms, longest Publish gap ${gap.ms} ms, ` +
            `${wrong.length - wrongBefore} wrong Good values, first Good Read ${firstGood ? firstGood.answered - cleanAt + " ms" : "never"} ` +
            `after clean answers`);
    }
    figures.push(`Good values checked: ${Object.entries(checked).map(([what, count]) => `${count} ${what}s`).join(", ")}`);
    for (const f of figures) console.log(`# ${f}`);
    await sub.terminate().catch(() => {});
    assert.deepStrictEqual(failures, [], figures.join("\n"));
});
