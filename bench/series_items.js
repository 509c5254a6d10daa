// What 1,000 monitored series items cost the program: not a test, a measurement, started by
// bench/series_items.sh (which builds the program and seed_store first).
//
// It starts the time-series simulator with one base "bench" of 1,000 Double series (each
// with a new row every second), seeds a store whose one time-series server is that
// simulator, starts the program in a temporary folder, logs in and copies the simulator's
// bases and series into the project ("toOpcTag"), builds and runs it, and then subscribes
// the 1,000 series variables with one subscription (publishing every 100 ms) at sampling
// 1,000 ms, queue size 1. Over BENCH_SERIES_SECONDS (20) it reports the program's cores
// used (CPU seconds per wall second, from /proc) and the requests per second that reached
// the simulator (from its request log), with the notifications received as a check.
//
//     VELMORA=build-bench/velmora SEED_STORE=build-bench/seed_store node bench/series_items.js
// BENCH_SERVER_CPU pins the program (taskset), BENCH_SERIES changes the series count.
"use strict";

const { spawn, execFileSync } = require("node:child_process");
const fs = require("node:fs");
const http = require("node:http");
const path = require("node:path");
const readline = require("node:readline");

const root = path.resolve(__dirname, "..");
const interop = path.join(root, "tests", "interop");
const { AttributeIds, BrowseDirection, NodeClass } = require(path.join(interop, "node_modules", "node-opcua-client"));
const { newClient, tempDir, freePort } = require(path.join(interop, "ua_server"));
const { cpuMicros, median, sleep } = require(path.join(interop, "bench_common"));
const { RawSubscription } = require(path.join(interop, "bench_monitored"));

const seriesCount = Number(process.env.BENCH_SERIES || 1000);
const seconds = Number(process.env.BENCH_SERIES_SECONDS || 20);
const samplingInterval = 1000;

function get(url) {
    return new Promise((resolve, reject) => {
        const req = http.get(url, { timeout: 2000 }, (res) => {
            res.resume();
            res.on("end", () => resolve(res.statusCode));
        });
        req.on("timeout", () => req.destroy(new Error("no answer")));
        req.on("error", reject);
    });
}

// Resolves once `child` prints a line matching `re`; rejects when it exits first or after `ms`.
function waitLine(child, re, what, ms = 30000) {
    return new Promise((resolve, reject) => {
        const lines = readline.createInterface({ input: child.stdout });
        const timer = setTimeout(() => done(new Error(`no ${what} within ${ms} ms`)), ms);
        const onExit = (code) => done(new Error(`${what}: the process exited with ${code}`));
        function done(err, m) {
            clearTimeout(timer);
            child.off("exit", onExit);
            lines.close();
            if (err) reject(err);
            else resolve(m);
        }
        lines.on("line", (line) => {
            const m = re.exec(line);
            if (m) done(null, m);
        });
        child.once("exit", onExit);
    });
}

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

// The series variables: those with other than numeric ids of namespace 0 below the
// Objects folder (the standard nodes are left out), by a
// breadth-first browse.
async function findSeries(session) {
    const found = [];
    const seen = new Set(["ns=0;i=85"]);
    let level = ["ns=0;i=85"];
    while (level.length > 0) {
        const next = [];
        const results = await session.browse(level.map((nodeId) => ({
            nodeId, browseDirection: BrowseDirection.Forward, referenceTypeId: "i=33", includeSubtypes: true,
            nodeClassMask: 0, resultMask: 63,
        })));
        for (const r of results) {
            if (r.continuationPoint && r.continuationPoint.length > 0) throw new Error("browse cut short");
            for (const ref of r.references || []) {
                const id = ref.nodeId.toString();
                if (seen.has(id) || id.startsWith("ns=0;i=")) continue;
                seen.add(id);
                if (ref.nodeClass === NodeClass.Variable) found.push(id);
                else next.push(id);
            }
        }
        level = next;
    }
    return found;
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

// The request log's lines per command name.
function requestCounts(logFile) {
    const counts = {};
    for (const line of fs.readFileSync(logFile, "utf8").split("\n")) {
        const name = line.split(" ")[1];
        if (name) counts[name] = (counts[name] || 0) + 1;
    }
    return counts;
}

async function main() {
    const program = process.env.VELMORA;
    const seedStore = process.env.SEED_STORE;
    if (!program || !seedStore) throw new Error("VELMORA and SEED_STORE name the program and seed_store");
    const tmp = tempDir("velmora-series-");
    const folder = path.join(tmp, "run");
    fs.mkdirSync(folder);
    const simLog = path.join(tmp, "tsdb.log");
    const children = [];
    let session;
    let client;
    try {
        const sim = spawn("python3", ["-u", path.join(root, "tools", "tsdb_sim.py"), "--bench", String(seriesCount),
            "--user", "demo:demo", "--log", simLog], { stdio: ["pipe", "pipe", "inherit"] });
        children.push(sim);
        const tsdbPort = (await waitLine(sim, /^port (\d+)$/, "simulator port"))[1];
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

        const cmd = process.env.BENCH_SERVER_CPU ? ["taskset", ["-c", process.env.BENCH_SERVER_CPU, "./velmora"]] : ["./velmora", []];
        const out = fs.openSync(path.join(folder, "program.out"), "w");
        const prog = spawn(cmd[0], [...cmd[1], "-ip", `127.0.0.1:${webPort}`], { cwd: folder, stdio: ["ignore", out, out] });
        children.push(prog);
        const web = `http://127.0.0.1:${webPort}`;
        for (let i = 0; ; i++) {
            if (prog.exitCode !== null) throw new Error("the program ended with " + prog.exitCode);
            if (await get(web + "/info").catch(() => 0) === 200) break;
            if (i > 600) throw new Error("the program's /info did not answer in 60 s");
            await sleep(100);
        }
        const t0 = Date.now();
        execFileSync("node", [path.join(root, "tools", "demo_login"), "--url", web, "--settings", settings,
            "--exec", JSON.stringify({ cmd: "toOpcTag", path: "root/dbs/sim" }), "--exec", JSON.stringify({ cmd: "buildAndRun" })],
        { stdio: ["ignore", "ignore", "inherit"] });
        console.error(`project of ${seriesCount} series built and running in ${Date.now() - t0} ms`);

        client = await newClient(tmp, "velmora-series-bench");
        await client.connect(`opc.tcp://127.0.0.1:${opcPort}`);
        session = await client.createSession();
        const nodes = await findSeries(session);
        if (nodes.length !== seriesCount) throw new Error(`${nodes.length} series variables found, not ${seriesCount}`);
        const check = await session.read({ nodeId: nodes[0], attributeId: AttributeIds.Value });
        console.error(`${nodes[0]}: ${check.value.toString()}, ${check.statusCode.toString()}`);

        const pid = prog.pid; // taskset execs the program: the same pid
        const sub = new RawSubscription(session);
        await sub.create(100);
        // What the running program costs before any item exists, to set the figure apart.
        const idle0 = cpuMicros(pid);
        const i0 = Date.now();
        await sleep(5000);
        const idle = (cpuMicros(pid) - idle0) / ((Date.now() - i0) * 1000);
        const c0 = Date.now();
        await sub.createItems(nodes, samplingInterval);
        console.error(`${seriesCount} items created in ${Date.now() - c0} ms`);
        await sub.waitFor(0, seriesCount);
        await sleep(3000);

        // The hooks stamp each value with the server time of its read, so the spread of
        // one tick's stamps is the time the poll thread spent reading the 1,000 series.
        const stamps = [];
        sub.onItems = (items) => {
            for (const it of items) if (it.value.serverTimestamp) stamps.push(it.value.serverTimestamp.getTime());
        };
        const n0 = sub.notifications;
        const r0 = requestCounts(simLog);
        const cpu0 = cpuMicros(pid);
        const split0 = cpuSplit(pid);
        const w0 = Date.now();
        await sleep(seconds * 1000);
        const cpu1 = cpuMicros(pid);
        const split1 = cpuSplit(pid);
        const wall = (Date.now() - w0) / 1000;
        const r1 = requestCounts(simLog);
        const n1 = sub.notifications;
        sub.onItems = null;
        sub.check();
        await sub.close();

        const perSecond = (name) => ((r1[name] || 0) - (r0[name] || 0)) / wall;
        const all = Object.keys(r1).reduce((sum, k) => sum + perSecond(k), 0);
        console.log(`${seriesCount} series items, sampling ${samplingInterval} ms, publishing 100 ms, over ${wall.toFixed(1)} s:\n`);
        console.log("| figure | value |\n|---|---:|");
        console.log(`| program's cores used | ${((cpu1 - cpu0) / (wall * 1e6)).toFixed(4)} |`);
        console.log(`| of them user, system | ${((split1.user - split0.user) / wall).toFixed(4)}, ${((split1.system - split0.system) / wall).toFixed(4)} |`);
        console.log(`| program's cores used before the items were made (5 s) | ${idle.toFixed(4)} |`);
        console.log(`| requests/s to the simulator | ${all.toFixed(0)} |`);
        for (const k of Object.keys(r1).sort()) {
            if (perSecond(k) > 0) console.log(`| of them ${k} | ${perSecond(k).toFixed(0)} |`);
        }
        console.log(`| notifications/s received | ${((n1 - n0) / wall).toFixed(0)} |`);
        const spans = tickSpans(stamps);
        if (spans.length > 0) console.log(`| ms from first to last read of a tick (median of ${spans.length}) | ${median(spans).toFixed(0)} |`);
    } finally {
        if (session) await session.close().catch(() => {});
        if (client) await client.disconnect().catch(() => {});
        for (const child of children.reverse()) {
            if (child.stdin) child.stdin.end(); // the simulator ends with its standard input
            await stop(child);
        }
        if (process.env.BENCH_KEEP_FOLDER === "1") console.error("kept " + tmp);
        else fs.rmSync(tmp, { recursive: true, force: true });
    }
}

main().catch((e) => {
    console.error(e);
    process.exit(1);
});
