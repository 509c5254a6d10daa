// Server CPU per request, as node-opcua-client drives ua_test_server: not a test, a
// measurement (scripts/bench runs it against Release builds without sanitizers).
//
// Each run starts a fresh server, makes 200 warm-up Reads, finds 1,000 distinct variables
// by a breadth-first browse of the hierarchical references from Root (so it runs as is
// against any server), and then measures these phases:
//   a   sequential Reads of one Value,
//   b   Reads of 1,000 Values of one node,
//   bs  the same asking for source time-stamps only (b asks for both),
//   b2  Reads of the BrowseName of the 1,000 distinct nodes,
//   b3  Reads of the Values of the 1,000 distinct variables,
//   c   Browses of the Objects folder (hierarchical references, every result field),
//   d   Reads of one Value, 16 in flight,
//   h   secure session set-ups of a client of its own: HEL, OPN, CreateSession,
//       ActivateSession, CloseSession, CLO under SignAndEncrypt Basic256Sha256, one
//       connection each (µs of server CPU per set-up, whatever the session's security).
// The server's CPU is its utime+stime from /proc (10 ms ticks), so each phase repeats its
// batch until the server has spent at least BENCH_MIN_CPU_MS (2,000) of CPU and the phase
// has run at least 2 s. The client costs far more CPU per request than the server, so
// compare server CPU, not requests per second.
//
// The monitored-items phases m1, m1b, m2, m3 and m4 (bench_monitored.js: 10,000 items on
// one Double, their cores used, memory and creation cost) run on a fresh server of their
// own, security None, only when BENCH_PHASES names them; each run takes about 80 s.
//
// One build (a table of medians of three runs, under security None and under
// SignAndEncrypt Basic256Sha256; the monitored-items phases under None only):
//     UA_TEST_SERVER=build-bench/ua_test_server node tests/interop/bench.js
// Two builds side by side (security None; prints new/base per phase with the spread of the
// per-run ratios). Each run starts both servers, pinned to the same core, and drives them
// in turn with short batches of each request phase (base then new, new then base, ...)
// until each has spent BENCH_MIN_CPU_MS, so a change of the machine's state within the run
// (a neighbour's load, the host's) falls on both alike; the CPU of each batch is read to
// the nanosecond from the threads' schedstat. With BENCH_FLOOR (scripts/bench sets it to
// tools/loopback_floor) the sequential phases a and c also give turns to a server that only
// receives and sends, and a second table gives its CPU against the base's: the part of the
// figure that no server code can remove. The monitored-items phases alternate whole runs
// (base/new, then new/base):
//     UA_TEST_SERVER=new/ua_test_server UA_BASE_SERVER=base/ua_test_server node tests/interop/bench.js
// BENCH_SERVER_CPU pins the servers to that core list (taskset), BENCH_NODESET gives the
// nodeset file to both servers, BENCH_RUNS changes the run count, BENCH_PHASES picks
// phases ("a,d", "m1,m1b,m2,m3,m4"), BENCH_MON_SECONDS shortens m1, m1b and m2 (20 s).
"use strict";

const { execFileSync } = require("node:child_process");
const fs = require("node:fs");
const { MessageSecurityMode, SecurityPolicy } = require("node-opcua-client");
const { tempDir } = require("./ua_server");
const { cpuMicros, cpuSplitMicros, threadCpuMicros, threadCount, findVariables, requestPhases, serverArgs, withServer,
    median } = require("./bench_common");
const { monitoredPhases, monitoredRun } = require("./bench_monitored");

const minPhaseMs = 2000;
const minCpuMicros = Number(process.env.BENCH_MIN_CPU_MS || 2000) * 1000;
const runs = Number(process.env.BENCH_RUNS || 3);

// Waits (at most a second) until the process has no more than `threads` threads: the
// connection threads of a batch end just after their clients have left, and what they
// spend on the way out belongs to the batch.
async function settle(pid, threads) {
    for (const t0 = Date.now(); threadCount(pid) > threads && Date.now() - t0 < 1000;)
        await new Promise((resolve) => setTimeout(resolve, 2));
}

// Runs `batch` (which resolves to the number of requests it made) until the server has
// spent minCpuMicros and minPhaseMs have passed; the server's CPU per request, in µs.
async function measure(pid, batch) {
    const threads = threadCount(pid);
    const cpu0 = cpuMicros(pid);
    const t0 = Date.now();
    let requests = 0;
    do {
        requests += await batch();
        await settle(pid, threads);
    } while (Date.now() - t0 < minPhaseMs || cpuMicros(pid) - cpu0 < minCpuMicros);
    return (cpuMicros(pid) - cpu0) / requests;
}

// Requests per batch of each request phase; the paired comparison uses batches a quarter
// as long, so that its turns between the two servers come every few tenths of a second.
const batchSizes = { a: 2000, b: 50, bs: 50, b2: 50, b3: 50, c: 1000, d: 2000, h: 20 };
const pairedBatchSizes = { a: 500, b: 12, b2: 12, b3: 12, bs: 12, c: 250, d: 500, h: 5 };
// The sequential phases' request and reply sizes on the wire (security None), for the
// loopback floor, and the requests of one floor turn.
const floorSizes = { a: [108, 86], c: [113, 258] };
const floorRequests = 4000;

// One server's turn in a paired measurement: a batch, and what it cost the server as
// { requests, cpu, user, system } in µs (cpu to the nanosecond from the threads'
// schedstat; user and system from the utime and stime ticks, which sample finely enough
// over the many turns of a phase to split it). A phase whose threads end within the
// batch (`wholeProcess`) takes cpu from the ticks too: the server is idle between its
// turns, so a phase's sum of them is exact to a tick or two.
function serverTurn(pid, batch, wholeProcess) {
    const cpuNow = wholeProcess ? cpuMicros : threadCpuMicros;
    return async () => {
        const threads = threadCount(pid);
        const c0 = cpuNow(pid);
        const s0 = cpuSplitMicros(pid);
        const requests = await batch();
        if (wholeProcess) await settle(pid, threads);
        const cpu = cpuNow(pid) - c0;
        const s1 = cpuSplitMicros(pid);
        return { requests, cpu, user: s1[0] - s0[0], system: s1[1] - s0[1] };
    };
}

// The loopback floor's turn (BENCH_FLOOR, tools/loopback_floor): a server that only
// receives and sends, with the phase's request and reply sizes, on the servers' core.
function floorTurn([request, reply]) {
    const pins = [["--server-cpu", process.env.BENCH_SERVER_CPU], ["--client-cpu", process.env.BENCH_CLIENT_CPU]]
        .filter(([, cpu]) => cpu !== undefined && /^\d+$/.test(cpu)).flat();
    const args = ["--requests", String(floorRequests), "--request", String(request), "--reply", String(reply), ...pins];
    return async () => {
        const out = execFileSync(process.env.BENCH_FLOOR, args, { encoding: "utf8" });
        const m = /^floor ([\d.]+) us per request \(user ([\d.]+), system ([\d.]+)\)/.exec(out);
        if (!m) throw new Error("loopback_floor printed " + JSON.stringify(out));
        const [total, user, system] = m.slice(1).map((x) => Number(x) * floorRequests);
        return { requests: floorRequests, cpu: total, user, system };
    };
}

// Gives every participant turns, the servers' order swapped every turn and the floor (if
// any, the last participant) a turn whenever its CPU falls behind theirs, until each has
// spent minCpuMicros and twice minPhaseMs have passed. For each: the CPU per request in µs
// and its user and kernel parts.
async function measureTogether(servers, floor) {
    const all = floor ? [...servers, floor] : servers;
    const sums = all.map(() => ({ requests: 0, cpu: 0, user: 0, system: 0 }));
    const add = (k, got) => {
        for (const f of Object.keys(got)) sums[k][f] += got[f];
    };
    const t0 = Date.now();
    for (let turn = 0; ; turn++) {
        for (const k of turn % 2 === 0 ? [0, 1] : [1, 0]) add(k, await servers[k]());
        if (floor && sums[2].cpu < Math.min(sums[0].cpu, sums[1].cpu)) add(2, await floor());
        if (Date.now() - t0 >= 2 * minPhaseMs && Math.min(...sums.map((x) => x.cpu)) >= minCpuMicros) break;
    }
    return sums.map(({ requests, cpu, user, system }) => {
        const total = cpu / requests;
        const userShare = user / (user + system || 1);
        return { total, user: total * userShare, kernel: total * (1 - userShare) };
    });
}

// Every phase as [key, title, digits]; request phases are in µs of server CPU per request.
const phases = [
    ...requestPhases.map(([key, title]) => [key, title, 1]),
    ...monitoredPhases,
];
const requestKeys = new Set(requestPhases.map(([key]) => key));
const picked = process.env.BENCH_PHASES ? process.env.BENCH_PHASES.split(",") : null;
for (const key of picked || []) {
    if (!phases.some(([k]) => k === key)) throw new Error("BENCH_PHASES: unknown phase " + key);
}
const active = phases.filter(([key]) => (picked ? picked.includes(key) : requestKeys.has(key)));
const activeRequests = requestPhases.filter(([key]) => active.some(([k]) => k === key));
const activeMonitored = active.filter(([key]) => !requestKeys.has(key)).map(([key]) => key);

function serverCommand(program) {
    const args = serverArgs();
    if (!process.env.BENCH_SERVER_CPU) return [program, args];
    return ["taskset", ["-c", process.env.BENCH_SERVER_CPU, program, ...args]];
}

// One fresh server: the µs of server CPU per request of every active request phase.
async function requestRun(tmp, program, mode, policy) {
    return withServer(tmp, serverCommand(program), { mode, policy }, async ({ session, pid, url }) => {
        const variables = await findVariables(session, 1000);
        if (variables.length < 1000) throw new Error("only " + variables.length + " variables found");
        const got = {};
        for (const [key, , make] of activeRequests)
            got[key] = await measure(pid, await make(session, variables, batchSizes[key], { url, tmp }));
        return got;
    });
}

// Both servers at once (the first given started first): the µs of server CPU per request
// of every active request phase, as [first's figures, second's figures].
async function pairedRequestRun(tmp, [first, second]) {
    const options = { mode: MessageSecurityMode.None, policy: SecurityPolicy.None };
    return withServer(tmp, serverCommand(first), options, async (one) =>
        withServer(tmp, serverCommand(second), options, async (two) => {
            const vars = [];
            for (const { session } of [one, two]) {
                const found = await findVariables(session, 1000);
                if (found.length < 1000) throw new Error("only " + found.length + " variables found");
                vars.push(found);
            }
            const got = [{}, {}];
            got.floor = {};
            for (const [key, , make, { process: wholeProcess = false } = {}] of activeRequests) {
                const turns = [];
                for (const [k, { session, pid, url }] of [one, two].entries()) {
                    const batch = await make(session, vars[k], pairedBatchSizes[key], { url, tmp });
                    turns.push(serverTurn(pid, batch, wholeProcess));
                }
                const floor = process.env.BENCH_FLOOR && key in floorSizes ? floorTurn(floorSizes[key]) : null;
                const figures = await measureTogether(turns, floor);
                figures.forEach(({ total, user, kernel }, k) => {
                    const out = k < 2 ? got[k] : got.floor;
                    out[key] = total;
                    out[key + ".user"] = user;
                    out[key + ".kernel"] = kernel;
                });
            }
            return got;
        }));
}

// The figures of every active phase: the request phases on one fresh server, the
// monitored-items phases (security None) on another.
async function oneRun(tmp, program, mode, policy) {
    const got = activeRequests.length > 0 ? await requestRun(tmp, program, mode, policy) : {};
    if (activeMonitored.length > 0 && mode === MessageSecurityMode.None)
        Object.assign(got, await monitoredRun(tmp, serverCommand(program), activeMonitored));
    return got;
}

const format = (x, digits) => (x === undefined ? "-" : x.toFixed(digits));

async function single(tmp, program) {
    const settings = [
        ["None", MessageSecurityMode.None, SecurityPolicy.None],
        ["SignAndEncrypt Basic256Sha256", MessageSecurityMode.SignAndEncrypt, SecurityPolicy.Basic256Sha256],
    ];
    const rows = [];
    for (const [name, mode, policy] of settings) {
        if (activeRequests.length === 0 && mode !== MessageSecurityMode.None) continue;
        const got = [];
        for (let i = 0; i < runs; i++) got.push(await oneRun(tmp, program, mode, policy));
        rows.push([name, ...active.map(([key]) => (key in got[0] ? median(got.map((g) => g[key])) : undefined))]);
    }
    console.log("Server figures, median of " + runs + " runs, fresh server each (request phases: server CPU µs per request)\n");
    console.log("| Security | " + active.map(([key, title]) => `${key}. ${title}`).join(" | ") + " |");
    console.log("|---|" + active.map(() => "---:").join("|") + "|");
    for (const [name, ...xs] of rows) console.log(`| ${name} | ${xs.map((x, i) => format(x, active[i][2])).join(" | ")} |`);
}

async function compare(tmp, program, baseProgram) {
    const base = [];
    const next = [];
    const floors = [];
    for (let i = 0; i < runs; i++) {
        // Alternate which build starts first (and, for the monitored-items phases, runs
        // first), so that neither is always the one to meet a change of the machine's load.
        const order = i % 2 === 0 ? [[baseProgram, base], [program, next]] : [[program, next], [baseProgram, base]];
        const paired = activeRequests.length > 0 ? await pairedRequestRun(tmp, order.map(([p]) => p)) : [{}, {}];
        order.forEach(([, out], k) => out.push(paired[k]));
        floors.push(paired.floor || {});
        if (activeMonitored.length > 0) {
            for (const [p, out] of order)
                Object.assign(out[i], await monitoredRun(tmp, serverCommand(p), activeMonitored));
        }
        console.error(`run ${i + 1} of ${runs} done`);
    }
    const security = active.some(([key]) => key === "h") ? "security None (h: SignAndEncrypt Basic256Sha256)" : "security None";
    console.log(`Server figures, ${security}, ${runs} runs, fresh servers each (request phases: server CPU µs per request, both servers driven in turn)\n`);
    console.log("| phase | base | new | new/base | per-run new/base | user base/new | kernel base/new |");
    console.log("|---|---:|---:|---:|---|---:|---:|");
    const split = (key, digits) => {
        if (!(key + ".user" in base[0])) return ["-", "-"];
        return ["user", "kernel"].map((part) => {
            const f = (xs) => median(xs.map((g) => g[`${key}.${part}`])).toFixed(digits);
            return `${f(base)} / ${f(next)}`;
        });
    };
    for (const [key, title, digits] of active) {
        const b = median(base.map((g) => g[key]));
        const n = median(next.map((g) => g[key]));
        const each = base.map((g, i) => next[i][key] / g[key]);
        const spread = `${Math.min(...each).toFixed(3)}-${Math.max(...each).toFixed(3)}`;
        const [user, kernel] = split(key, digits);
        console.log(`| ${key}. ${title} | ${b.toFixed(digits)} | ${n.toFixed(digits)} | ${(n / b).toFixed(3)} | ${spread} | ${user} | ${kernel} |`);
    }
    // The floor: what a server that only receives and sends cost in the same turns.
    const floored = active.filter(([key]) => key in floors[0]);
    if (floored.length === 0) return;
    console.log("\nLoopback floor (tools/loopback_floor: receive and send only, the phase's sizes, in the same turns)\n");
    console.log("| phase | floor | floor/base | per-run floor/base | user / kernel |");
    console.log("|---|---:|---:|---|---:|");
    for (const [key] of floored) {
        const f = median(floors.map((g) => g[key]));
        const each = base.map((g, i) => floors[i][key] / g[key]);
        const spread = `${Math.min(...each).toFixed(3)}-${Math.max(...each).toFixed(3)}`;
        const parts = ["user", "kernel"].map((part) => median(floors.map((g) => g[`${key}.${part}`])).toFixed(1));
        console.log(`| ${key} | ${f.toFixed(1)} | ${(f / median(base.map((g) => g[key]))).toFixed(3)} | ${spread} | ${parts.join(" / ")} |`);
    }
}

(async () => {
    const tmp = tempDir("velmora-bench-");
    try {
        if (process.env.UA_BASE_SERVER) await compare(tmp, process.env.UA_TEST_SERVER, process.env.UA_BASE_SERVER);
        else await single(tmp, process.env.UA_TEST_SERVER);
    } finally {
        fs.rmSync(tmp, { recursive: true, force: true });
    }
})().catch((e) => {
    console.error(e);
    process.exit(1);
});
