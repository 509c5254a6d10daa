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
// One build (a table of medians of three runs, under security None and under
// SignAndEncrypt Basic256Sha256):
//     UA_TEST_SERVER=build-bench/ua_test_server node tests/interop/bench.js
// Two builds side by side (security None; runs alternate base/new, then new/base, so a
// drift of the machine's load falls on both; prints new/base per phase with the spread of
// the per-run ratios):
//     UA_TEST_SERVER=new/ua_test_server UA_BASE_SERVER=base/ua_test_server node tests/interop/bench.js
// BENCH_SERVER_CPU pins the servers to that core list (taskset), BENCH_NODESET gives the
// nodeset file to both servers, BENCH_RUNS changes the run count, BENCH_PHASES picks
// phases ("a,d").
"use strict";

const fs = require("node:fs");
const { AttributeIds, BrowseDirection, MessageSecurityMode, NodeClass, SecurityPolicy } = require("node-opcua-client");
const { startServer, stopServer, newClient, tempDir } = require("./ua_server");

const ticksPerSecond = 100; // USER_HZ on Linux
const minPhaseMs = 2000;
const minCpuMicros = Number(process.env.BENCH_MIN_CPU_MS || 2000) * 1000;
const runs = Number(process.env.BENCH_RUNS || 3);

// The process's user plus system CPU, in microseconds.
function cpuMicros(pid) {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, "utf8");
    const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
    // Fields 14 and 15 of the line (utime, stime); the slice starts at field 3.
    const ticks = Number(fields[11]) + Number(fields[12]);
    return (ticks * 1e6) / ticksPerSecond;
}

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

// Up to `want` distinct variables, breadth-first along hierarchical references from Root.
async function findVariables(session, want) {
    const seen = new Set(["ns=0;i=84"]);
    const variables = [];
    let level = ["ns=0;i=84"];
    while (level.length > 0 && variables.length < want) {
        const next = [];
        for (let i = 0; i < level.length && variables.length < want; i += 100) {
            const nodes = level.slice(i, i + 100).map((nodeId) => ({
                nodeId,
                browseDirection: BrowseDirection.Forward,
                referenceTypeId: "i=33",
                includeSubtypes: true,
                nodeClassMask: 0,
                resultMask: 63,
            }));
            let results = await session.browse(nodes);
            while (results.length > 0) {
                const points = [];
                for (const r of results) {
                    for (const ref of r.references || []) {
                        const id = ref.nodeId.toString();
                        if (seen.has(id)) continue;
                        seen.add(id);
                        next.push(id);
                        if (ref.nodeClass === NodeClass.Variable && variables.length < want) variables.push(id);
                    }
                    if (r.continuationPoint && r.continuationPoint.length > 0) points.push(r.continuationPoint);
                }
                results = points.length > 0 ? await session.browseNext(points, false) : [];
            }
        }
        level = next;
    }
    return variables;
}

// The phases: name, what the table calls it, and the batch (given the session and the
// distinct variables) that resolves to its request count.
const value = { nodeId: "ns=0;i=2258", attributeId: AttributeIds.Value };
const objects = {
    nodeId: "ns=0;i=85",
    browseDirection: BrowseDirection.Forward,
    referenceTypeId: "i=33",
    includeSubtypes: true,
    nodeClassMask: 0,
    resultMask: 63,
};
const phases = [
    ["a", "1 Value, sequential", (s) => async () => {
        for (let i = 0; i < 2000; i++) await s.read(value);
        return 2000;
    }],
    ["b", "1,000 Values of one node", (s) => {
        const same = Array.from({ length: 1000 }, () => value);
        return async () => {
            for (let i = 0; i < 50; i++) await s.read(same);
            return 50;
        };
    }],
    ["b2", "BrowseName of 1,000 nodes", (s, vars) => {
        const names = vars.map((nodeId) => ({ nodeId, attributeId: AttributeIds.BrowseName }));
        return async () => {
            for (let i = 0; i < 50; i++) await s.read(names);
            return 50;
        };
    }],
    ["b3", "Value of 1,000 variables", (s, vars) => {
        const many = vars.map((nodeId) => ({ nodeId, attributeId: AttributeIds.Value }));
        return async () => {
            for (let i = 0; i < 50; i++) await s.read(many);
            return 50;
        };
    }],
    ["c", "Browse of Objects", (s) => async () => {
        for (let i = 0; i < 1000; i++) await s.browse(objects);
        return 1000;
    }],
    ["d", "1 Value, 16 in flight", (s) => async () => {
        let left = 2000;
        const worker = async () => {
            while (left > 0) {
                left--;
                await s.read(value);
            }
        };
        await Promise.all(Array.from({ length: 16 }, worker));
        return 2000;
    }],
];
const picked = process.env.BENCH_PHASES ? process.env.BENCH_PHASES.split(",") : null;
const active = phases.filter(([key]) => !picked || picked.includes(key));

function serverCommand(program) {
    const args = process.env.BENCH_NODESET ? ["--nodeset", process.env.BENCH_NODESET] : [];
    if (!process.env.BENCH_SERVER_CPU) return [program, args];
    return ["taskset", ["-c", process.env.BENCH_SERVER_CPU, program, ...args]];
}

// One fresh server: the µs of server CPU per request of every active phase.
async function oneRun(tmp, program, mode, policy) {
    const [cmd, args] = serverCommand(program);
    const server = await startServer(cmd, args);
    const client = await newClient(tmp, "velmora-bench", mode, policy);
    try {
        await client.connect(server.url);
        const session = await client.createSession();
        for (let i = 0; i < 200; i++) await session.read(value);
        const variables = await findVariables(session, 1000);
        if (variables.length < 1000) throw new Error("only " + variables.length + " variables found");
        const pid = server.child.pid; // taskset execs the server: the same pid
        const got = {};
        for (const [key, , make] of active) got[key] = await measure(pid, make(session, variables));
        await session.close();
        await client.disconnect();
        return got;
    } finally {
        await client.disconnect().catch(() => {});
        const code = await stopServer(server.child);
        if (code !== 0) throw new Error("server exit code " + code + ": " + server.stderr());
    }
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

async function single(tmp, program) {
    const settings = [
        ["None", MessageSecurityMode.None, SecurityPolicy.None],
        ["SignAndEncrypt Basic256Sha256", MessageSecurityMode.SignAndEncrypt, SecurityPolicy.Basic256Sha256],
    ];
    const rows = [];
    for (const [name, mode, policy] of settings) {
        const got = [];
        for (let i = 0; i < runs; i++) got.push(await oneRun(tmp, program, mode, policy));
        rows.push([name, ...active.map(([key]) => median(got.map((g) => g[key])))]);
    }
    console.log("Server CPU µs per request (median of " + runs + " runs, fresh server each)\n");
    console.log("| Security | " + active.map(([key, title]) => `${key}. ${title}`).join(" | ") + " |");
    console.log("|---|" + active.map(() => "---:").join("|") + "|");
    for (const [name, ...xs] of rows) console.log(`| ${name} | ${xs.map((x) => x.toFixed(1)).join(" | ")} |`);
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
    console.log(`Server CPU µs per request, security None, ${runs} alternating runs (fresh server each)\n`);
    console.log("| phase | base | new | new/base | per-run new/base |");
    console.log("|---|---:|---:|---:|---|");
    for (const [key, title] of active) {
        const b = median(base.map((g) => g[key]));
        const n = median(next.map((g) => g[key]));
        const each = base.map((g, i) => next[i][key] / g[key]);
        const spread = `${Math.min(...each).toFixed(3)}-${Math.max(...each).toFixed(3)}`;
        console.log(`| ${key}. ${title} | ${b.toFixed(1)} | ${n.toFixed(1)} | ${(n / b).toFixed(3)} | ${spread} |`);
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
