// Server CPU per request, as node-opcua-client drives ua_test_server: not a test, a
// measurement (scripts/bench runs it against Release builds without sanitizers).
//
// Each run starts a fresh server, makes 200 warm-up Reads, finds 1,000 distinct variables
// by a breadth-first browse of the hierarchical references from Root (so it runs as is
// against any server), and then measures these phases:
//   a   sequential Reads of one Value,
//   b   Reads of 1,000 Values of one node,
//   b2  Reads of the BrowseName of the 1,000 distinct nodes,
//   b3  Reads of the Values of the 1,000 distinct variables,
//   c   Browses of the Objects folder (hierarchical references, every result field),
//   d   Reads of one Value, 16 in flight.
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
// Two builds side by side (security None; runs alternate base/new, then new/base, so a
// drift of the machine's load falls on both; prints new/base per phase with the spread of
// the per-run ratios):
//     UA_TEST_SERVER=new/ua_test_server UA_BASE_SERVER=base/ua_test_server node tests/interop/bench.js
// BENCH_SERVER_CPU pins the servers to that core list (taskset), BENCH_NODESET gives the
// nodeset file to both servers, BENCH_RUNS changes the run count, BENCH_PHASES picks
// phases ("a,d", "m1,m1b,m2,m3,m4"), BENCH_MON_SECONDS shortens m1, m1b and m2 (20 s).
"use strict";

const fs = require("node:fs");
const { MessageSecurityMode, SecurityPolicy } = require("node-opcua-client");
const { tempDir } = require("./ua_server");
const { cpuMicros, findVariables, requestPhases, serverArgs, withServer, median } = require("./bench_common");
const { monitoredPhases, monitoredRun } = require("./bench_monitored");

const minPhaseMs = 2000;
const minCpuMicros = Number(process.env.BENCH_MIN_CPU_MS || 2000) * 1000;
const runs = Number(process.env.BENCH_RUNS || 3);

// Runs `batch` (which resolves to the number of requests it made) until the server has
// spent minCpuMicros and minPhaseMs have passed; the server's CPU per request, in µs.
async function measure(pid, batch) {
    const cpu0 = cpuMicros(pid);
    const t0 = Date.now();
    let requests = 0;
    do requests += await batch();
    while (Date.now() - t0 < minPhaseMs || cpuMicros(pid) - cpu0 < minCpuMicros);
    return (cpuMicros(pid) - cpu0) / requests;
}

// Requests per batch of each request phase.
const batchSizes = { a: 2000, b: 50, b2: 50, b3: 50, c: 1000, d: 2000 };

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
    return withServer(tmp, serverCommand(program), { mode, policy }, async ({ session, pid }) => {
        const variables = await findVariables(session, 1000);
        if (variables.length < 1000) throw new Error("only " + variables.length + " variables found");
        const got = {};
        for (const [key, , make] of activeRequests) got[key] = await measure(pid, make(session, variables, batchSizes[key]));
        return got;
    });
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
    for (let i = 0; i < runs; i++) {
        // Alternate which build goes first, so a change of the machine's load between the
        // two halves of a run does not always favour the same one.
        const order = i % 2 === 0 ? [[baseProgram, base], [program, next]] : [[program, next], [baseProgram, base]];
        for (const [p, out] of order) out.push(await oneRun(tmp, p, MessageSecurityMode.None, SecurityPolicy.None));
        console.error(`run ${i + 1} of ${runs} done`);
    }
    console.log(`Server figures, security None, ${runs} alternating runs, fresh server each (request phases: server CPU µs per request)\n`);
    console.log("| phase | base | new | new/base | per-run new/base |");
    console.log("|---|---:|---:|---:|---|");
    for (const [key, title, digits] of active) {
        const b = median(base.map((g) => g[key]));
        const n = median(next.map((g) => g[key]));
        const each = base.map((g, i) => next[i][key] / g[key]);
        const spread = `${Math.min(...each).toFixed(3)}-${Math.max(...each).toFixed(3)}`;
        console.log(`| ${key}. ${title} | ${b.toFixed(digits)} | ${n.toFixed(digits)} | ${(n / b).toFixed(3)} | ${spread} |`);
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
