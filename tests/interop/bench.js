// Server CPU per Read request, as node-opcua-client drives ua_test_server: not a test, a
// measurement (scripts/bench runs it against a Release build without sanitizers).
//
// For each security setting, three runs, each on a fresh server: 200 warm-up Reads, then
//   - 5,000 sequential Reads of one Value,
//   - 5,000 Reads of one Value with 16 in flight,
//   - 200 Reads of 1,000 distinct variables, found by a breadth-first browse of the
//     hierarchical references from Root (so it runs as is against any server).
// The server's CPU is its utime+stime from /proc (10 ms ticks), so each phase repeats its
// batch until it has run for at least 2 s. The client costs far more CPU per request than
// the server, so compare server CPU, not requests per second. Prints the medians as a
// Markdown table.
//
//     UA_TEST_SERVER=build-bench/ua_test_server node tests/interop/bench.js
"use strict";

const fs = require("node:fs");
const { AttributeIds, BrowseDirection, MessageSecurityMode, NodeClass, SecurityPolicy } = require("node-opcua-client");
const { startServer, stopServer, newClient, tempDir } = require("./ua_server");

const ticksPerSecond = 100; // USER_HZ on Linux
const minPhaseMs = 2000;
const runs = 3;

// The process's user plus system CPU, in microseconds.
function cpuMicros(pid) {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, "utf8");
    const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
    // Fields 14 and 15 of the line (utime, stime); the slice starts at field 3.
    const ticks = Number(fields[11]) + Number(fields[12]);
    return (ticks * 1e6) / ticksPerSecond;
}

// Runs `batch` (which resolves to the number of requests it made) until minPhaseMs have
// passed; the server's CPU per request, in microseconds.
async function phase(pid, batch) {
    const cpu0 = cpuMicros(pid);
    const t0 = Date.now();
    let requests = 0;
    do requests += await batch();
    while (Date.now() - t0 < minPhaseMs);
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

async function oneRun(tmp, mode, policy) {
    const server = await startServer(process.env.UA_TEST_SERVER);
    const client = await newClient(tmp, "velmora-bench", mode, policy);
    try {
        await client.connect(server.url);
        const session = await client.createSession();
        const value = { nodeId: "ns=0;i=2258", attributeId: AttributeIds.Value };
        for (let i = 0; i < 200; i++) await session.read(value);
        const variables = await findVariables(session, 1000);
        if (variables.length < 1000) throw new Error("only " + variables.length + " variables found");
        const many = variables.map((nodeId) => ({ nodeId, attributeId: AttributeIds.Value }));
        const pid = server.child.pid;

        const sequential = await phase(pid, async () => {
            for (let i = 0; i < 5000; i++) await session.read(value);
            return 5000;
        });
        const inFlight = await phase(pid, async () => {
            let left = 5000;
            const worker = async () => {
                while (left > 0) {
                    left--;
                    await session.read(value);
                }
            };
            await Promise.all(Array.from({ length: 16 }, worker));
            return 5000;
        });
        const wide = await phase(pid, async () => {
            for (let i = 0; i < 200; i++) await session.read(many);
            return 200;
        });
        await session.close();
        await client.disconnect();
        return { sequential, inFlight, wide };
    } finally {
        await client.disconnect().catch(() => {});
        const code = await stopServer(server.child);
        if (code !== 0) throw new Error("server exit code " + code + ": " + server.stderr());
    }
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

(async () => {
    const tmp = tempDir("velmora-bench-");
    const settings = [
        ["None", MessageSecurityMode.None, SecurityPolicy.None],
        ["SignAndEncrypt Basic256Sha256", MessageSecurityMode.SignAndEncrypt, SecurityPolicy.Basic256Sha256],
    ];
    const rows = [];
    try {
        for (const [name, mode, policy] of settings) {
            const got = [];
            for (let i = 0; i < runs; i++) got.push(await oneRun(tmp, mode, policy));
            rows.push([name, ...["sequential", "inFlight", "wide"].map((k) => median(got.map((g) => g[k])))]);
        }
    } finally {
        fs.rmSync(tmp, { recursive: true, force: true });
    }
    console.log("Server CPU µs per Read request (median of " + runs + " runs, fresh server each)\n");
    console.log("| Security | 1 Value, sequential | 1 Value, 16 in flight | 1,000 Values per Read |");
    console.log("|---|---:|---:|---:|");
    for (const [name, a, b, c] of rows) console.log(`| ${name} | ${a.toFixed(0)} | ${b.toFixed(0)} | ${c.toFixed(0)} |`);
})().catch((e) => {
    console.error(e);
    process.exit(1);
});
