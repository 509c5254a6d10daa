// What paging costs the server: not a test, a measurement, started by bench/history_pages.sh
// (which builds the Release ua_test_server first).
//
// The time-series simulator holds a day of one-second rows of one series (86,400 rows);
// ua_test_server --tsdb serves it as ns=1;s=Test.Series. One session reads the whole day
// two ways, in turn within one run (A B, then B A, ...) so that a drift of the machine
// falls on both:
//   paged: NumValuesPerNode 1000, each page asked with the point of the page before;
//   one:   NumValuesPerNode 0: no count, so pages of the server's MaxReturnDataValues (one
//          answer for the day with a build that had no such cap).
// Each sample reads the day BENCH_READS times (3) and takes the server's CPU (utime +
// stime from /proc/<pid>/stat, and the CPU of its live threads from schedstat, finer), the
// simulator's CPU and the wall time around them. Printed per way: the median over
// BENCH_ROUNDS (7) samples of the rows a second and the server's CPU per 1,000 rows, and
// the median ratio paged / one of the server's CPU, pair by pair. The simulator's CPU per
// wall second says whether it, not the server, set the pace of the rows a second; the
// server's CPU per 1,000 rows is its own either way.
//
//     UA_TEST_SERVER=build-rel/ua_test_server node bench/history_pages.js
// BENCH_SERVER_CPU pins the server (taskset), BENCH_SIM_CPU the simulator.
"use strict";

const path = require("node:path");

const root = path.resolve(__dirname, "..");
const interop = path.join(root, "tests", "interop");
const { startServer, stopServer, newClient, tempDir } = require(path.join(interop, "ua_server"));
const { writeRows } = require(path.join(interop, "tsdb"));
const { median } = require(path.join(interop, "bench_common"));
const { DAY, T0_MS, pinned, startSim, readRows, sample } = require("./history_reads");

const rounds = Number(process.env.BENCH_ROUNDS || 7);
const readsPerSample = Number(process.env.BENCH_READS || 3);

async function main() {
    const program = process.env.UA_TEST_SERVER || path.join(root, "build-rel", "ua_test_server");
    const tmp = tempDir("velmora-bench-pages-");
    const sim = await startSim();
    let server;
    let client;
    try {
        const rows = Array.from({ length: DAY }, (_, i) => ({ t: BigInt(T0_MS + i * 1000) * 1000000n, value: i }));
        await writeRows(sim.port, "alpha", 1, rows);
        const [prog, args] = pinned(process.env.BENCH_SERVER_CPU, program, ["--tsdb", String(sim.port)]);
        server = await startServer(prog, args);
        client = await newClient(tmp, "bench-pages");
        await client.connect(server.url);
        const session = await client.createSession();
        const ways = { paged: 1000, one: 0 };
        // Warm-up: both ways once, uncounted (the simulator encodes the rows at its first read).
        for (const n of Object.values(ways)) await readRows(session, DAY, n);
        const got = { paged: [], one: [] };
        const ratios = [];
        for (let r = 0; r < rounds; ++r) {
            const order = r % 2 === 0 ? ["paged", "one"] : ["one", "paged"];
            const pair = {};
            for (const way of order) pair[way] = await sample(session, server.child.pid, sim.proc.pid, DAY, ways[way], readsPerSample);
            for (const way of order) got[way].push(pair[way]);
            ratios.push({ cpu: pair.paged.cpuUsPer1000 / pair.one.cpuUsPer1000,
                          thread: pair.paged.threadUsPer1000 / pair.one.threadUsPer1000 });
        }
        const med = (way, key) => median(got[way].map((s) => s[key]));
        console.log(`a day of ${DAY} rows, ${readsPerSample} reads a sample, ${rounds} samples a way, medians`);
        console.log("way    rows/s    server CPU us/1000 rows (stat)  (threads)  server cores  simulator cores");
        for (const way of ["paged", "one"]) {
            console.log(`${way.padEnd(6)} ${med(way, "rowsPerSecond").toFixed(0).padStart(8)}  ` +
                `${med(way, "cpuUsPer1000").toFixed(1).padStart(28)}  ${med(way, "threadUsPer1000").toFixed(1).padStart(9)}  ` +
                `${med(way, "serverCores").toFixed(2).padStart(12)}  ${med(way, "simCores").toFixed(2).padStart(15)}`);
        }
        console.log(`paged / one, server CPU per row: ${median(ratios.map((x) => x.cpu)).toFixed(2)} (stat), ` +
            `${median(ratios.map((x) => x.thread)).toFixed(2)} (threads); ` +
            `per pair (stat): ${ratios.map((x) => x.cpu.toFixed(2)).join(" ")}`);
        // A page holds 1,000 rows: the difference per 1,000 rows is what one page adds.
        console.log(`a page adds ${(med("paged", "cpuUsPer1000") - med("one", "cpuUsPer1000")).toFixed(1)} us of server CPU (stat), ` +
            `${(med("paged", "threadUsPer1000") - med("one", "threadUsPer1000")).toFixed(1)} us (threads)`);
        // Whoever was busy most of the wall time set the rows a second: the server, the
        // simulator, or else the client, which decodes every value.
        for (const way of ["paged", "one"]) {
            const simBusy = med(way, "simCores"), serverBusy = med(way, "serverCores");
            const pace = serverBusy > 0.8 ? "the server" : simBusy > 0.8 ? "the simulator" : "the client";
            console.log(`${way}: server busy ${(100 * serverBusy).toFixed(0)}%, simulator ${(100 * simBusy).toFixed(0)}% ` +
                `of the wall time: ${pace} set the rows a second`);
        }
    } finally {
        if (client) await client.disconnect().catch(() => {});
        if (server) await stopServer(server.child);
        sim.proc.kill("SIGKILL");
        require("node:fs").rmSync(tmp, { recursive: true, force: true });
    }
}

main().catch((e) => {
    console.error(e);
    process.exit(1);
});
