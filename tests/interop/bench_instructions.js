// Instructions per request of the server's request path, as a noise-free companion to
// bench.js's CPU figures (which wobble on a loaded machine): not a test, a measurement.
// Started by scripts/bench --instructions; it runs the server under callgrind with
// instrumentation off, does the warm-up and the browse for distinct variables, switches
// instrumentation on for the request handler only, makes a fixed number of requests of
// each phase, and reads the instruction count of the dump. System calls are not counted.
//
//     UA_TEST_SERVER=... [UA_BASE_SERVER=...] BENCH_NODESET=... [BENCH_IR_DIR=...] node bench_instructions.js
"use strict";

const { execFileSync } = require("node:child_process");
const fs = require("node:fs");
const path = require("node:path");
const { AttributeIds, BrowseDirection, MessageSecurityMode, NodeClass, SecurityPolicy } = require("node-opcua-client");
const { startServer, stopServer, newClient, tempDir } = require("./ua_server");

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
        for (const nodeId of level) {
            let results = [await session.browse({ ...objects, nodeId })];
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
            if (variables.length >= want) break;
        }
        level = next;
    }
    return variables;
}

// Phases: key, requests, and the batch that makes them.
const phases = [
    ["a", 400, (s) => async () => { for (let i = 0; i < 400; i++) await s.read(value); }],
    ["b", 20, (s) => async () => { const same = Array.from({ length: 1000 }, () => value); for (let i = 0; i < 20; i++) await s.read(same); }],
    ["b2", 20, (s, vars) => async () => {
        const names = vars.map((nodeId) => ({ nodeId, attributeId: AttributeIds.BrowseName }));
        for (let i = 0; i < 20; i++) await s.read(names);
    }],
    ["c", 400, (s) => async () => { for (let i = 0; i < 400; i++) await s.browse(objects); }],
    ["d", 400, (s) => async () => {
        let left = 400;
        const worker = async () => { while (left > 0) { left--; await s.read(value); } };
        await Promise.all(Array.from({ length: 16 }, worker));
    }],
];

function control(pid, ...args) {
    return execFileSync("callgrind_control", [...args, String(pid)], { encoding: "utf8" });
}

// The instructions counted since the last zeroing: dumps and reads the newest dump file.
function instructions(pid, dir) {
    control(pid, "-d");
    const files = fs.readdirSync(dir).filter((f) => f.startsWith("cg.out")).map((f) => path.join(dir, f));
    files.sort((a, b) => fs.statSync(b).mtimeMs - fs.statSync(a).mtimeMs);
    const text = fs.readFileSync(files[0], "utf8");
    const m = /^(?:summary|totals): (\d+)/m.exec(text);
    return m ? Number(m[1]) : NaN;
}

async function oneServer(tmp, program) {
    // BENCH_IR_DIR keeps the dumps (for callgrind_annotate).
    const dir = fs.mkdtempSync(path.join(process.env.BENCH_IR_DIR || tmp, "cg-"));
    const args = ["--tool=callgrind", "--instr-atstart=no", `--callgrind-out-file=${dir}/cg.out.%p`,
        "--toggle-collect=velmora::service::ReceiveMessage::Run*", program];
    if (process.env.BENCH_NODESET) args.push("--nodeset", process.env.BENCH_NODESET);
    const server = await startServer("valgrind", args);
    const client = await newClient(tmp, "velmora-bench", MessageSecurityMode.None, SecurityPolicy.None);
    const got = {};
    try {
        await client.connect(server.url);
        const session = await client.createSession();
        for (let i = 0; i < 20; i++) await session.read(value);
        const variables = await findVariables(session, 1000);
        const pid = server.child.pid;
        control(pid, "-i", "on");
        for (const [key, n, make] of phases) {
            const batch = make(session, variables);
            await batch(); // warm this phase's paths once
            control(pid, "-z");
            await batch();
            got[key] = instructions(pid, dir) / n;
        }
        await session.close();
        await client.disconnect();
    } finally {
        await client.disconnect().catch(() => {});
        await stopServer(server.child);
    }
    return got;
}

(async () => {
    const tmp = tempDir("velmora-bench-ir-");
    try {
        const next = await oneServer(tmp, process.env.UA_TEST_SERVER);
        const base = process.env.UA_BASE_SERVER ? await oneServer(tmp, process.env.UA_BASE_SERVER) : null;
        console.log("Server instructions per request in the request path (callgrind), security None\n");
        console.log(base ? "| phase | base | new | new/base |\n|---|---:|---:|---:|" : "| phase | instructions |\n|---|---:|");
        for (const [key] of phases) {
            if (base) console.log(`| ${key} | ${base[key].toFixed(0)} | ${next[key].toFixed(0)} | ${(next[key] / base[key]).toFixed(3)} |`);
            else console.log(`| ${key} | ${next[key].toFixed(0)} |`);
        }
    } finally {
        fs.rmSync(tmp, { recursive: true, force: true });
    }
})().catch((e) => {
    console.error(e);
    process.exit(1);
});
