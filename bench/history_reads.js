// What the history benchmarks (history_pages.js, history_month.js) share: the series node of
// ua_test_server --tsdb and the rows' times, the time-series simulator, one whole read of a
// range page by page with its rows checked, and one sample of what reads cost.
"use strict";

const { spawn } = require("node:child_process");
const path = require("node:path");

const root = path.resolve(__dirname, "..");
const interop = path.join(root, "tests", "interop");
const { StatusCodes } = require(path.join(interop, "node_modules", "node-opcua-client"));
const { waitLine } = require(path.join(interop, "tsdb"));
const { cpuMicros, threadCpuMicros } = require(path.join(interop, "bench_common"));

const NODE = "ns=1;s=Test.Series";
const DAY = 86400;
// Row i is at T0_MS + i seconds and holds the value i.
const T0_MS = Date.UTC(2024, 2, 1);
const at = (i) => new Date(T0_MS + i * 1000);

// `program args` pinned to the cores `cpu` names (taskset), or as it is without.
function pinned(cpu, program, args) {
    return cpu ? ["taskset", ["-c", cpu, program, ...args]] : [program, args];
}

// The simulator (pinned by BENCH_SIM_CPU): its process, its port, and `control(line)`,
// which sends a control line and waits for its "ok".
async function startSim() {
    const [prog, args] = pinned(process.env.BENCH_SIM_CPU, "python3",
        ["-u", path.join(root, "tools", "tsdb_sim.py"), "--user", "tester:s3cret"]);
    const proc = spawn(prog, args, { stdio: ["pipe", "pipe", "inherit"] });
    const lines = require("node:readline").createInterface({ input: proc.stdout });
    const m = await waitLine(lines, /^port (\d+)$/, "simulator port");
    const control = async (line) => {
        const ack = waitLine(lines, new RegExp(`^ok ${line}$`), line);
        proc.stdin.write(line + "\n");
        await ack;
    };
    return { proc, port: Number(m[1]), control };
}

// Reads rows 0 .. rows-1 in pages of `n` (0: none asked), checking their order; the
// number of rows read.
async function readRows(session, rows, n) {
    let continuationPoint;
    let got = 0;
    let last = -1;
    for (;;) {
        const r = await session.readHistoryValue({ nodeId: NODE, continuationPoint }, at(0), at(rows),
            { numValuesPerNode: n, returnBounds: false });
        if (r.statusCode.value !== StatusCodes.Good.value) throw new Error(`read: ${r.statusCode}`);
        for (const dv of r.historyData.dataValues || []) {
            if (dv.value.value !== last + 1) throw new Error(`row ${dv.value.value} after ${last}`);
            last = dv.value.value;
        }
        got += (r.historyData.dataValues || []).length;
        continuationPoint = r.continuationPoint;
        if (!continuationPoint || continuationPoint.length === 0) break;
    }
    if (got !== rows) throw new Error(`${got} rows, not ${rows}`);
    return got;
}

// `reads` whole reads of `rows` rows in pages of `n`: the rows a second, the server's CPU
// per 1,000 rows (from /proc/<pid>/stat and from its live threads' schedstat), and the
// cores the server and the simulator used.
async function sample(session, serverPid, simPid, rows, n, reads) {
    const cpu0 = cpuMicros(serverPid), thr0 = threadCpuMicros(serverPid), sim0 = cpuMicros(simPid);
    const t0 = process.hrtime.bigint();
    let read = 0;
    for (let k = 0; k < reads; ++k) read += await readRows(session, rows, n);
    const wallUs = Number(process.hrtime.bigint() - t0) / 1e3;
    const cpu = cpuMicros(serverPid) - cpu0, thr = threadCpuMicros(serverPid) - thr0, sim = cpuMicros(simPid) - sim0;
    return {
        rowsPerSecond: read / (wallUs / 1e6),
        cpuUsPer1000: cpu / (read / 1000),
        threadUsPer1000: thr / (read / 1000),
        serverCores: cpu / wallUs,
        simCores: sim / wallUs,
    };
}

module.exports = { NODE, DAY, T0_MS, at, pinned, startSim, readRows, sample };
