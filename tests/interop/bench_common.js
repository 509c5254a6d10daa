// What bench.js and bench_instructions.js share: the server's start-up under the bench's
// options, the warmed session, the search for distinct variables, the request phases and
// the /proc readings of the server's CPU and memory.
"use strict";

const fs = require("node:fs");
const path = require("node:path");
const { AttributeIds, BrowseDirection, MessageSecurityMode, NodeClass, ReadRequest, SecurityPolicy, TimestampsToReturn } =
    require("node-opcua-client");
const { startServer, stopServer, newClient } = require("./ua_server");

const ticksPerSecond = 100; // USER_HZ on Linux

// The process's user and system CPU, in microseconds (10 ms ticks), as [user, system].
function cpuSplitMicros(pid) {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, "utf8");
    const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
    // Fields 14 and 15 of the line (utime, stime); the slice starts at field 3.
    return [Number(fields[11]), Number(fields[12])].map((ticks) => (ticks * 1e6) / ticksPerSecond);
}

// The process's user plus system CPU, in microseconds (10 ms ticks).
function cpuMicros(pid) {
    const [user, system] = cpuSplitMicros(pid);
    return user + system;
}

// The CPU time of the process's live threads in microseconds, to the nanosecond: for
// spans too short for cpuMicros's ticks. Threads that end within the span are not seen.
function threadCpuMicros(pid) {
    let ns = 0;
    for (const task of fs.readdirSync(`/proc/${pid}/task`)) {
        try {
            ns += Number(fs.readFileSync(`/proc/${pid}/task/${task}/schedstat`, "utf8").split(" ")[0]);
        } catch {
            // The thread ended between the listing and the read.
        }
    }
    return ns / 1e3;
}

// The number of the process's live threads.
function threadCount(pid) {
    return fs.readdirSync(`/proc/${pid}/task`).length;
}

// The process's resident set (VmRSS), in KiB.
function rssKiB(pid) {
    const m = /^VmRSS:\s+(\d+) kB/m.exec(fs.readFileSync(`/proc/${pid}/status`, "utf8"));
    if (!m) throw new Error(`no VmRSS for process ${pid}`);
    return Number(m[1]);
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

const value = { nodeId: "ns=0;i=2258", attributeId: AttributeIds.Value };
const objects = {
    nodeId: "ns=0;i=85",
    browseDirection: BrowseDirection.Forward,
    referenceTypeId: "i=33",
    includeSubtypes: true,
    nodeClassMask: 0,
    resultMask: 63,
};

// Up to `want` distinct variables, breadth-first along hierarchical references from Root.
async function findVariables(session, want) {
    const seen = new Set(["ns=0;i=84"]);
    const variables = [];
    let level = ["ns=0;i=84"];
    while (level.length > 0 && variables.length < want) {
        const next = [];
        for (let i = 0; i < level.length && variables.length < want; i += 100) {
            const nodes = level.slice(i, i + 100).map((nodeId) => ({ ...objects, nodeId }));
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

// A client of its own that sets up and ends one secure session per request, as a client
// that connects, logs in and leaves does: HEL, OPN, CreateSession, ActivateSession,
// CloseSession, CLO under SignAndEncrypt Basic256Sha256, each on a connection (and so a
// server thread) of its own. Its certificate is made once per bench run (a PKI folder
// shared by every server the run starts), and one warm-up set-up, which also fetches the
// endpoints, runs before the first batch.
async function handshakes({ url, tmp }, n) {
    const client = await newClient(tmp, "velmora-bench-handshake", MessageSecurityMode.SignAndEncrypt,
        SecurityPolicy.Basic256Sha256, path.join(tmp, "pki-handshake"));
    const one = async () => {
        await client.connect(url);
        const session = await client.createSession();
        await session.close();
        await client.disconnect();
    };
    await one();
    return async () => {
        for (let i = 0; i < n; i++) await one();
        return n;
    };
}

// The request phases: key, what a table calls it, the batch maker and, for phases whose
// work runs on server threads that end within a batch, { process: true }: their CPU is
// read from the process's counters, which keep what ended threads spent (threadCpuMicros
// does not). `make(session, variables, n, server)` returns (or resolves to) a batch that
// makes n requests (n Reads of 1,000 values for b, bs, b2 and b3, n session set-ups for h)
// and resolves to n; `server` is { url, tmp }.
const requestPhases = [
    ["a", "1 Value, sequential", (s, vars, n) => async () => {
        for (let i = 0; i < n; i++) await s.read(value);
        return n;
    }],
    ["b", "1,000 Values of one node", (s, vars, n) => {
        const same = Array.from({ length: 1000 }, () => value);
        return async () => {
            for (let i = 0; i < n; i++) await s.read(same);
            return n;
        };
    }],
    // The client's read asks for both time-stamps; this one for the source's alone.
    ["bs", "1,000 Values of one node, Source", (s, vars, n) => {
        const request = () => new ReadRequest({
            nodesToRead: Array.from({ length: 1000 }, () => value),
            timestampsToReturn: TimestampsToReturn.Source,
        });
        return async () => {
            for (let i = 0; i < n; i++) await s.performMessageTransaction(request());
            return n;
        };
    }],
    ["b2", "BrowseName of 1,000 nodes", (s, vars, n) => {
        const names = vars.map((nodeId) => ({ nodeId, attributeId: AttributeIds.BrowseName }));
        return async () => {
            for (let i = 0; i < n; i++) await s.read(names);
            return n;
        };
    }],
    ["b3", "Value of 1,000 variables", (s, vars, n) => {
        const many = vars.map((nodeId) => ({ nodeId, attributeId: AttributeIds.Value }));
        return async () => {
            for (let i = 0; i < n; i++) await s.read(many);
            return n;
        };
    }],
    ["c", "Browse of Objects", (s, vars, n) => async () => {
        for (let i = 0; i < n; i++) await s.browse(objects);
        return n;
    }],
    ["d", "1 Value, 16 in flight", (s, vars, n) => async () => {
        let left = n;
        const worker = async () => {
            while (left > 0) {
                left--;
                await s.read(value);
            }
        };
        await Promise.all(Array.from({ length: 16 }, worker));
        return n;
    }],
    ["h", "secure session set-up", (s, vars, n, server) => handshakes(server, n), { process: true }],
];

// The server's arguments under the bench's options (BENCH_NODESET).
function serverArgs() {
    return process.env.BENCH_NODESET ? ["--nodeset", process.env.BENCH_NODESET] : [];
}

// Starts `cmd args` (a server, or a wrapper that execs it, so the pid is the server's),
// connects a client under the given security, opens a session and warms it with `warmup`
// Reads; runs `body({ session, pid, url })`, then closes everything, also when the body
// fails. Rejects when the server does not exit 0 on SIGTERM and `checkExit` is set.
async function withServer(tmp, [cmd, args], { mode = MessageSecurityMode.None, policy = SecurityPolicy.None,
    warmup = 200, checkExit = true } = {}, body) {
    const server = await startServer(cmd, args);
    const client = await newClient(tmp, "velmora-bench", mode, policy);
    let got;
    try {
        await client.connect(server.url);
        const session = await client.createSession();
        for (let i = 0; i < warmup; i++) await session.read(value);
        got = await body({ session, pid: server.child.pid, url: server.url });
        await session.close();
        await client.disconnect();
    } finally {
        await client.disconnect().catch(() => {});
        const code = await stopServer(server.child);
        if (checkExit && code !== 0) throw new Error("server exit code " + code + ": " + server.stderr());
    }
    return got;
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

module.exports = {
    cpuMicros, cpuSplitMicros, threadCpuMicros, threadCount, rssKiB, sleep, value, objects, findVariables, requestPhases, serverArgs,
    withServer, median,
};
