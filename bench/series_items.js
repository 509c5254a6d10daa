// What monitored series items cost the program, and whether each is sampled as often as
// asked: not a test, a measurement, started by bench/series_items.sh (which builds the
// program and seed_store first).
//
// For each count N in BENCH_SERIES (a comma-separated list, default 1000) it starts the
// time-series simulator with one base "bench" of N Double series (series i holds the value
// k * N + i in second k, so a value names its series), seeds a store whose one time-series
// server is that simulator, starts the program in a temporary folder, logs in and copies
// the simulator's bases and series into the project ("toOpcTag"), builds and runs it. It
// times one Read of 1,000 series variables in one ReadRequest (median of
// BENCH_SERIES_READS, 5), then subscribes the N series variables with one subscription
// (publishing every 100 ms) at sampling 1,000 ms, queue size 1, and over
// BENCH_SERIES_SECONDS (20) reports:
//   - the share of items sampled in every interval: those whose DataGetLastValue requests,
//     counted per series by the simulator, reach the number of whole intervals in the span
//     (on the simulator's own clock); and the samples taken per sample expected;
//   - the requests a second that reached the simulator, in all and per command;
//   - the program's cores and the simulator's (CPU seconds per wall second, from /proc);
//   - the notifications a second received, and those whose value is not of their series;
// then the time of the 1,000-variable Read again while the items are sampled, the time the
// copy into the tree and the build took, and the program's resident set above its start
// (before the copy) per series, with the items sampled. The runs end
// with one table, a column per N.
//
//     VELMORA=build-bench/velmora SEED_STORE=build-bench/seed_store node bench/series_items.js
// BENCH_SERVER_CPU pins the program (taskset), BENCH_SIM_CPU the simulator.
"use strict";

const { spawn, execFileSync } = require("node:child_process");
const fs = require("node:fs");
const path = require("node:path");
const readline = require("node:readline");

const root = path.resolve(__dirname, "..");
const interop = path.join(root, "tests", "interop");
const { AttributeIds } = require(path.join(interop, "node_modules", "node-opcua-client"));
const { newClient, tempDir, freePort } = require(path.join(interop, "ua_server"));
const { httpStatus, findSeriesVariables } = require(path.join(interop, "tsdb"));
const { cpuMicros, median, rssKiB, sleep } = require(path.join(interop, "bench_common"));
const { RawSubscription } = require(path.join(interop, "bench_monitored"));

const seriesCounts = String(process.env.BENCH_SERIES || 1000).split(",").map(Number);
const seconds = Number(process.env.BENCH_SERIES_SECONDS || 20);
const readRepeats = Number(process.env.BENCH_SERIES_READS || 5);
const readSize = 1000;
const samplingInterval = 1000;

// Ends a child by its pid: SIGTERM, then SIGKILL after 20 s; resolves to its exit code.
function stop(child, signal = "SIGTERM") {
    return new Promise((resolve) => {
        if (child.exitCode !== null || child.signalCode !== null) return resolve(child.exitCode);
        const timer = setTimeout(() => child.kill("SIGKILL"), 20000);
        child.once("exit", (code) => {
            clearTimeout(timer);
            resolve(code);
        });
        child.kill(signal);
    });
}

// The simulator's standard output as lines, and its control lines with their answers.
class SimLines {
    constructor(sim) {
        this.sim = sim;
        this.waiters = [];
        this.lines = readline.createInterface({ input: sim.stdout });
        this.lines.on("line", (line) => {
            for (const w of this.waiters.splice(0)) {
                if (!w(line)) this.waiters.push(w);
            }
        });
    }

    // Resolves to the match of the first line from now on that matches `re`; rejects when
    // the simulator exits first or after `ms`.
    next(re, what, ms = 30000) {
        return new Promise((resolve, reject) => {
            let timer = null;
            const done = (err, m) => {
                clearTimeout(timer);
                this.sim.off("exit", onExit);
                this.waiters = this.waiters.filter((w) => w !== waiter);
                if (err) reject(err);
                else resolve(m);
            };
            const onExit = (code) => done(new Error(`${what}: the simulator exited with ${code}`));
            const waiter = (line) => {
                const m = re.exec(line);
                if (m) done(null, m);
                return m !== null;
            };
            timer = setTimeout(() => done(new Error(`no ${what} within ${ms} ms`)), ms);
            this.sim.once("exit", onExit);
            this.waiters.push(waiter);
        });
    }

    // Sends a control line whose answer is one line starting with the same word; resolves
    // to that line's words after it.
    async ask(word) {
        const answer = this.next(new RegExp(`^${word} (.*)$`), `${word} line`);
        this.sim.stdin.write(word + "\n");
        return (await answer)[1].split(" ");
    }

    close() {
        this.lines.close();
    }
}

// The simulator's request counts: { at: its clock in seconds, total, names: {name: n} }.
async function simCounts(simLines) {
    const [at, total, ...pairs] = await simLines.ask("count");
    const names = {};
    for (const p of pairs) {
        const [k, v] = p.split("=");
        if (k) names[k] = Number(v);
    }
    return { at: Number(at), total: Number(total), names };
}

// The DataGetLastValue requests answered per bench series: { at, bySid: Map(sid -> n) }.
async function simSamples(simLines) {
    const [at, ...pairs] = await simLines.ask("samples");
    const bySid = new Map();
    for (const p of pairs) {
        const m = /^bench:(\d+)=(\d+)$/.exec(p);
        if (m) bySid.set(Number(m[1]), Number(m[2]));
    }
    return { at: Number(at), bySid };
}

// The series variables, as { nodeId, sid } with the simulator's series number from the
// browse name "s<sid>": those with other than numeric ids of namespace 0 below the
// Objects folder (the standard nodes are left out), by a breadth-first browse that follows
// continuation points.
// True when `value` is one that the bench series `sid` of `count` series holds.
function ofSeries(value, sid, count) {
    return Number.isInteger(value) && value >= sid && (value - sid) % count === 0;
}

// One Read of the first 1,000 series variables in one ReadRequest: the ms it took, the
// results not Good, and the values not of their series.
async function timedRead(session, series, count) {
    const part = series.slice(0, readSize);
    const t0 = process.hrtime.bigint();
    const values = await session.read(part.map((s) => ({ nodeId: s.nodeId, attributeId: AttributeIds.Value })));
    const ms = Number(process.hrtime.bigint() - t0) / 1e6;
    let bad = 0;
    let wrong = 0;
    values.forEach((dv, i) => {
        if (dv.statusCode.value !== 0) bad++;
        else if (!ofSeries(dv.value.value, part[i].sid, count)) wrong++;
    });
    return { ms, bad, wrong };
}

async function timedReads(session, series, count) {
    const runs = [];
    for (let i = 0; i < readRepeats; i++) runs.push(await timedRead(session, series, count));
    return {
        ms: median(runs.map((r) => r.ms)),
        max: Math.max(...runs.map((r) => r.ms)),
        bad: runs.reduce((a, r) => a + r.bad, 0),
        wrong: runs.reduce((a, r) => a + r.wrong, 0),
    };
}

// Server time-stamps (ms) split into ticks at gaps of a third of the sampling interval;
// the span of every whole tick (the first and last may be cut by the window).
function tickSpans(stamps) {
    const sorted = [...stamps].sort((a, b) => a - b);
    const spans = [];
    let start = 0;
    for (let i = 1; i <= sorted.length; i++) {
        if (i === sorted.length || sorted[i] - sorted[i - 1] > samplingInterval / 3) {
            spans.push(sorted[i - 1] - sorted[start]);
            start = i;
        }
    }
    return spans.slice(1, -1);
}

// The process's user and system CPU, in seconds.
function cpuSplit(pid) {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, "utf8");
    const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
    return { user: Number(fields[11]) / 100, system: Number(fields[12]) / 100 };
}

function pinned(cpu, argv) {
    return cpu ? ["taskset", ["-c", cpu, ...argv]] : [argv[0], argv.slice(1)];
}

// One run with `seriesCount` series; resolves to its figures as [name, text] rows.
async function run(program, seedStore, seriesCount) {
    const tmp = tempDir("velmora-series-");
    const folder = path.join(tmp, "run");
    fs.mkdirSync(folder);
    const children = [];
    const rows = [];
    let session;
    let client;
    let simLines;
    try {
        // taskset execs the simulator and the program: their pids are those of the children.
        const simCmd = pinned(process.env.BENCH_SIM_CPU, ["python3", "-u", path.join(root, "tools", "tsdb_sim.py"),
            "--bench", String(seriesCount), "--user", "demo:demo"]);
        const sim = spawn(simCmd[0], simCmd[1], { stdio: ["pipe", "pipe", "inherit"] });
        children.push(sim);
        simLines = new SimLines(sim);
        const tsdbPort = (await simLines.next(/^port (\d+)$/, "simulator port"))[1];
        const opcPort = await freePort();
        const webPort = await freePort();

        fs.copyFileSync(program, path.join(folder, "velmora"));
        fs.chmodSync(path.join(folder, "velmora"), 0o755);
        fs.copyFileSync(path.join(root, "third_party", "Opc.Ua.NodeSet2.xml"), path.join(folder, "Opc.Ua.NodeSet2.xml"));
        const settings = path.join(folder, "velmora.settings");
        execFileSync(seedStore, ["--settings", settings, "--address", `127.0.0.1:${opcPort}`,
            "--tsdb", `sim=127.0.0.1:${tsdbPort}:demo:demo`, folder], { stdio: ["ignore", "ignore", "inherit"] });
        // The bench's client brings a fresh self-signed certificate.
        fs.appendFileSync(settings, "AcceptAllClientCertificates=true\n");

        const cmd = pinned(process.env.BENCH_SERVER_CPU, ["./velmora", "-ip", `127.0.0.1:${webPort}`]);
        const out = fs.openSync(path.join(folder, "program.out"), "w");
        const prog = spawn(cmd[0], cmd[1], { cwd: folder, stdio: ["ignore", out, out] });
        children.push(prog);
        const web = `http://127.0.0.1:${webPort}`;
        for (let i = 0; ; i++) {
            if (prog.exitCode !== null) throw new Error("the program ended with " + prog.exitCode);
            if (await httpStatus(web + "/info").catch(() => 0) === 200) break;
            if (i > 600) throw new Error("the program's /info did not answer in 60 s");
            await sleep(100);
        }
        // The resident set of the started program before any series exists, against which
        // the series' share is counted.
        const rssStart = rssKiB(prog.pid);
        const t0 = Date.now();
        execFileSync("node", [path.join(root, "tools", "demo_login"), "--url", web, "--settings", settings,
            "--exec", JSON.stringify({ cmd: "toOpcTag", path: "root/dbs/sim" }), "--exec", JSON.stringify({ cmd: "buildAndRun" })],
        { stdio: ["ignore", "ignore", "inherit"] });
        const buildMs = Date.now() - t0;
        console.error(`project of ${seriesCount} series built and running in ${buildMs} ms`);

        client = await newClient(tmp, "velmora-series-bench");
        await client.connect(`opc.tcp://127.0.0.1:${opcPort}`);
        session = await client.createSession();
        const series = (await findSeriesVariables(session)).map(({ nodeId, name }) => {
            const m = /^s(\d+)$/.exec(name);
            return { nodeId, sid: m ? Number(m[1]) : 0 };
        });
        if (series.length !== seriesCount) throw new Error(`${series.length} series variables found, not ${seriesCount}`);
        if (seriesCount < readSize) throw new Error(`the Read takes ${readSize} series variables: BENCH_SERIES below ${readSize}`);
        if (series.some((s) => s.sid < 1 || s.sid > seriesCount)) throw new Error("a series variable without its series number");
        const check = await session.read({ nodeId: series[0].nodeId, attributeId: AttributeIds.Value });
        console.error(`${series[0].nodeId}: ${check.value.toString()}, ${check.statusCode.toString()}`);

        const pid = prog.pid;
        await timedRead(session, series, seriesCount); // the first pays for the session's warm-up
        const readAlone = await timedReads(session, series, seriesCount);

        const sub = new RawSubscription(session);
        await sub.create(100);
        // What the running program costs before any item exists, to set the figure apart.
        const idle0 = cpuMicros(pid);
        const i0 = Date.now();
        await sleep(5000);
        const idle = (cpuMicros(pid) - idle0) / ((Date.now() - i0) * 1000);
        const c0 = Date.now();
        await sub.createItems(series.map((s) => s.nodeId), samplingInterval);
        console.error(`${seriesCount} items created in ${Date.now() - c0} ms`);
        await sub.waitFor(0, seriesCount, 120000);
        await sleep(3000);

        // The hooks stamp each value with the server time of its read, so the spread of
        // one tick's stamps is the time the poll thread spent reading the series.
        const stamps = [];
        let checked = 0;
        let wrong = 0;
        sub.onItems = (items) => {
            for (const it of items) {
                if (it.value.serverTimestamp) stamps.push(it.value.serverTimestamp.getTime());
                const s = series[it.clientHandle - 1];
                if (it.value.statusCode.value !== 0 || !s) continue;
                checked++;
                if (!ofSeries(it.value.value.value, s.sid, seriesCount)) wrong++;
            }
        };
        const n0 = sub.notifications;
        const q0 = await simCounts(simLines);
        const s0 = await simSamples(simLines);
        const cpu0 = cpuMicros(pid);
        const simCpu0 = cpuMicros(sim.pid);
        const split0 = cpuSplit(pid);
        const w0 = Date.now();
        await sleep(seconds * 1000);
        const cpu1 = cpuMicros(pid);
        const simCpu1 = cpuMicros(sim.pid);
        const split1 = cpuSplit(pid);
        const wall = (Date.now() - w0) / 1000;
        const s1 = await simSamples(simLines);
        const q1 = await simCounts(simLines);
        const n1 = sub.notifications;

        const readSampled = await timedReads(session, series, seriesCount);
        const rssSampled = rssKiB(pid);
        sub.onItems = null;
        sub.check();
        await sub.close();

        // Every item sampled once per interval takes at least one sample in each whole
        // interval of the span, whatever the phase of its ticks.
        const span = s1.at - s0.at;
        const due = Math.floor((span * 1000) / samplingInterval);
        let kept = 0;
        let taken = 0;
        for (const s of series) {
            const d = (s1.bySid.get(s.sid) || 0) - (s0.bySid.get(s.sid) || 0);
            taken += d;
            if (d >= due) kept++;
        }
        const simSpan = q1.at - q0.at;
        const rate = (name) => ((q1.names[name] || 0) - (q0.names[name] || 0)) / simSpan;
        const readFigure = (r) => `${r.ms.toFixed(1)} (max ${r.max.toFixed(1)})` +
            (r.bad || r.wrong ? `, ${r.bad} not Good, ${r.wrong} of another series` : "");
        rows.push(["items sampled in every interval (%)", (100 * kept / seriesCount).toFixed(2)]);
        rows.push(["samples taken per sample due (%)", (100 * taken / (seriesCount * span * 1000 / samplingInterval)).toFixed(2)]);
        rows.push(["requests/s to the simulator", ((q1.total - q0.total) / simSpan).toFixed(0)]);
        for (const k of Object.keys(q1.names).sort()) {
            if (rate(k) > 0) rows.push([`of them ${k}`, rate(k).toFixed(0)]);
        }
        rows.push(["program's cores used", ((cpu1 - cpu0) / (wall * 1e6)).toFixed(4)]);
        rows.push(["of them user, system", `${((split1.user - split0.user) / wall).toFixed(4)}, ` +
            `${((split1.system - split0.system) / wall).toFixed(4)}`]);
        rows.push(["program's cores used before the items were made (5 s)", idle.toFixed(4)]);
        rows.push(["simulator's cores used", ((simCpu1 - simCpu0) / (wall * 1e6)).toFixed(4)]);
        rows.push(["notifications/s received", ((n1 - n0) / wall).toFixed(0)]);
        rows.push(["notifications checked, of them of another series", `${checked}, ${wrong}`]);
        const spans = tickSpans(stamps);
        rows.push(["ms from first to last read of a tick (median, whole ticks)",
            spans.length > 0 ? `${median(spans).toFixed(0)} (${spans.length})` : "no tick apart from the next"]);
        rows.push([`ms for one Read of ${readSize} series variables, alone (median of ${readRepeats})`, readFigure(readAlone)]);
        rows.push(["the same while the items are sampled", readFigure(readSampled)]);
        rows.push(["ms to copy the series into the tree, build and run", String(buildMs)]);
        rows.push(["RSS above the program's start, items sampled (KiB per series)",
            ((rssSampled - rssStart) / seriesCount).toFixed(3)]);
        console.error(`${seriesCount} series: ${rows.map(([k, v]) => `${k}: ${v}`).join("; ")}`);
        return rows;
    } finally {
        if (session) await session.close().catch(() => {});
        if (client) await client.disconnect().catch(() => {});
        if (simLines) simLines.close();
        for (const child of children.reverse()) {
            if (child.stdin) child.stdin.end(); // the simulator ends with its standard input
            await stop(child);
        }
        if (process.env.BENCH_KEEP_FOLDER === "1") console.error("kept " + tmp);
        else fs.rmSync(tmp, { recursive: true, force: true });
    }
}

async function main() {
    const program = process.env.VELMORA;
    const seedStore = process.env.SEED_STORE;
    if (!program || !seedStore) throw new Error("VELMORA and SEED_STORE name the program and seed_store");
    const results = [];
    for (const n of seriesCounts) results.push(await run(program, seedStore, n));
    // One row per figure, a column per count; a figure that one run lacks is left empty.
    const names = [];
    for (const rows of results) for (const [k] of rows) if (!names.includes(k)) names.push(k);
    console.log(`Series items, sampling ${samplingInterval} ms, publishing 100 ms, over ${seconds} s:\n`);
    console.log(`| figure | ${seriesCounts.map((n) => `${n} items`).join(" | ")} |`);
    console.log(`|---|${seriesCounts.map(() => "---:").join("|")}|`);
    for (const k of names) {
        console.log(`| ${k} | ${results.map((rows) => (rows.find((r) => r[0] === k) || [k, ""])[1]).join(" | ")} |`);
    }
}

main().catch((e) => {
    console.error(e);
    process.exit(1);
});
