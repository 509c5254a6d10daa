// What paging a month of series rows costs the server against reading a day in one answer
// with an earlier build: not a test, a measurement, started by bench/history_month.sh
// (which builds both Release test servers first).
//
// Two time-series simulators: one holds a day of one-second rows (86,400) written into it,
// served by the earlier build (BASE_UA_TEST_SERVER --tsdb); the other makes a month of
// them (2,592,000) as they are read, served by this build (UA_TEST_SERVER --tsdb). Both
// serve the rows as ns=1;s=Test.Series. One session on each server reads, in turn within
// one run (the order turning each round, so that a drift of the machine falls on all):
//   day, one answer:  the earlier build, NumValuesPerNode 0, the day BENCH_DAY_READS (10)
//                     times a sample;
//   month by 1000:    this build, NumValuesPerNode 1000, the month once a sample;
//   month at the cap: this build, NumValuesPerNode 0 (pages of its MaxReturnDataValues).
// Each sample takes the server's CPU (utime + stime from /proc/<pid>/stat, and the CPU of
// its live threads from schedstat), the simulator's and the wall time. Printed per way:
// the median over BENCH_ROUNDS (5) samples of the rows a second and the server's CPU per
// 1,000 rows; and the median ratio of each month way to the day in one answer, pair by
// pair, of the server's CPU per 1,000 rows.
//
//     BASE_UA_TEST_SERVER=../base/build-rel/ua_test_server UA_TEST_SERVER=build-rel/ua_test_server \
//       node bench/history_month.js
// BENCH_SERVER_CPU pins both servers (taskset), BENCH_SIM_CPU both simulators.
"use strict";

const path = require("node:path");

const root = path.resolve(__dirname, "..");
const interop = path.join(root, "tests", "interop");
const { startServer, stopServer, newClient, tempDir } = require(path.join(interop, "ua_server"));
const { writeRows } = require(path.join(interop, "tsdb"));
const { median } = require(path.join(interop, "bench_common"));
const { DAY, T0_MS, pinned, startSim, readRows, sample } = require("./history_reads");

const rounds = Number(process.env.BENCH_ROUNDS || 5);
const dayReads = Number(process.env.BENCH_DAY_READS || 10);
const MONTH = 30 * DAY;

async function main() {
    const base = process.env.BASE_UA_TEST_SERVER;
    const program = process.env.UA_TEST_SERVER || path.join(root, "build-rel", "ua_test_server");
    if (!base) throw new Error("BASE_UA_TEST_SERVER names no earlier build");
    const tmp = tempDir("velmora-bench-month-");
    const sims = [];
    const servers = [];
    const clients = [];
    try {
        const daySim = await startSim();
        sims.push(daySim);
        const dayRows = Array.from({ length: DAY }, (_, i) => ({ t: BigInt(T0_MS + i * 1000) * 1000000n, value: i }));
        await writeRows(daySim.port, "alpha", 1, dayRows);
        const monthSim = await startSim();
        sims.push(monthSim);
        await monthSim.control(`generate alpha 1 ${BigInt(T0_MS) * 1000000n} 1000000000 ${MONTH}`);
        const serve = async (prog, sim) => {
            const [p, args] = pinned(process.env.BENCH_SERVER_CPU, prog, ["--tsdb", String(sim.port)]);
            const server = await startServer(p, args);
            servers.push(server);
            const client = await newClient(tmp, "bench-month-" + servers.length);
            clients.push(client);
            await client.connect(server.url);
            return { server, sim, session: await client.createSession() };
        };
        const baseSide = await serve(base, daySim);
        const newSide = await serve(program, monthSim);
        const ways = {
            "day, one answer": { ...baseSide, rows: DAY, n: 0, reads: dayReads },
            "month by 1000": { ...newSide, rows: MONTH, n: 1000, reads: 1 },
            "month at the cap": { ...newSide, rows: MONTH, n: 0, reads: 1 },
        };
        const names = Object.keys(ways);
        // Warm-up: each way once, uncounted (the day's simulator encodes its rows at the first read).
        for (const name of names) await readRows(ways[name].session, ways[name].rows, ways[name].n);
        const got = Object.fromEntries(names.map((name) => [name, []]));
        const ratios = { "month by 1000": [], "month at the cap": [] };
        for (let r = 0; r < rounds; ++r) {
            const order = names.slice(r % names.length).concat(names.slice(0, r % names.length));
            const pair = {};
            for (const name of order) {
                const w = ways[name];
                pair[name] = await sample(w.session, w.server.child.pid, w.sim.proc.pid, w.rows, w.n, w.reads);
            }
            for (const name of names) got[name].push(pair[name]);
            for (const name of Object.keys(ratios))
                ratios[name].push(pair[name].cpuUsPer1000 / pair["day, one answer"].cpuUsPer1000);
        }
        const med = (name, key) => median(got[name].map((s) => s[key]));
        console.log(`${rounds} samples a way, medians; the day ${dayReads} reads a sample, the month one`);
        console.log("way                rows/s    server CPU us/1000 rows (stat)  (threads)  server cores  simulator cores");
        for (const name of names) {
            console.log(`${name.padEnd(17)} ${med(name, "rowsPerSecond").toFixed(0).padStart(8)}  ` +
                `${med(name, "cpuUsPer1000").toFixed(1).padStart(28)}  ${med(name, "threadUsPer1000").toFixed(1).padStart(9)}  ` +
                `${med(name, "serverCores").toFixed(2).padStart(12)}  ${med(name, "simCores").toFixed(2).padStart(15)}`);
        }
        for (const [name, list] of Object.entries(ratios)) {
            console.log(`${name} / day in one answer (earlier build), server CPU per 1,000 rows: ` +
                `${median(list).toFixed(2)}; per pair: ${list.map((x) => x.toFixed(2)).join(" ")}`);
        }
    } finally {
        for (const c of clients) await c.disconnect().catch(() => {});
        for (const s of servers) await stopServer(s.child);
        for (const s of sims) s.proc.kill("SIGKILL");
        require("node:fs").rmSync(tmp, { recursive: true, force: true });
    }
}

main().catch((e) => {
    console.error(e);
    process.exit(1);
});
