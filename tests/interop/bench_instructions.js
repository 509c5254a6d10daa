// Instructions per request of the server's request path, as a noise-free companion to
// bench.js's CPU figures (which wobble on a loaded machine): not a test, a measurement.
// Started by scripts/bench --instructions; it runs the server under callgrind with
// instrumentation off, does the warm-up and the browse for distinct variables, switches
// instrumentation on for the request handler only, makes a fixed number of requests of
// each phase, and reads the instruction count of the dump. System calls are not counted.
//
// With BENCH_PHASES naming m1, m2 or m4 it also counts the whole server's instructions
// under 1,000 monitored items (a server of its own, collecting on every thread).
//
//     UA_TEST_SERVER=... [UA_BASE_SERVER=...] BENCH_NODESET=... [BENCH_IR_DIR=...] [BENCH_PHASES=...] node bench_instructions.js
"use strict";

const { execFileSync } = require("node:child_process");
const fs = require("node:fs");
const path = require("node:path");
const { tempDir } = require("./ua_server");
const { findVariables, requestPhases, serverArgs, sleep, withServer } = require("./bench_common");
const { RawSubscription, doubleNode, writeTenPerSecond } = require("./bench_monitored");

// Requests made per phase (b, bs and b2: Reads of 1,000 values each; h: secure session
// set-ups, each on a connection of its own, whose threads enter the request handler too).
const counts = { a: 400, b: 20, bs: 20, b2: 20, c: 400, d: 400, h: 10 };
// The monitored-items phases, counted over the whole server (sampling and publishing run
// on threads of their own) with 1,000 items on the Double, sampling 1 s, publishing 100 ms:
// fewer than bench.js's 10,000, so that the server under callgrind keeps up with its ticks.
const monitoredPhases = [
    ["m1", "per item and second, value static"],
    ["m2", "per item and second, 10 writes/s"],
    ["m4", "per item created (1,000 per request)"],
];
const itemCount = 1000;
const monitoredSeconds = 10;
// BENCH_PHASES picks phases as in bench.js; the monitored ones run only when named.
const picked = process.env.BENCH_PHASES ? process.env.BENCH_PHASES.split(",") : null;
const phases = requestPhases.filter(([key]) => key in counts && (!picked || picked.includes(key)));
const activeMonitored = monitoredPhases.filter(([key]) => picked && picked.includes(key));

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
        "--toggle-collect=velmora::service::ReceiveMessage::Run*", program, ...serverArgs()];
    return withServer(tmp, ["valgrind", args], { warmup: 20, checkExit: false }, async ({ session, pid, url }) => {
        const variables = await findVariables(session, 1000);
        const got = {};
        control(pid, "-i", "on");
        for (const [key, , make] of phases) {
            const batch = await make(session, variables, counts[key], { url, tmp });
            await batch(); // warm this phase's paths once
            control(pid, "-z");
            await batch();
            got[key] = instructions(pid, dir) / counts[key];
        }
        return got;
    });
}

// Instructions of the whole server under the monitored-items phases.
async function monitoredServer(tmp, program) {
    const dir = fs.mkdtempSync(path.join(process.env.BENCH_IR_DIR || tmp, "cg-"));
    const args = ["--tool=callgrind", "--instr-atstart=no", `--callgrind-out-file=${dir}/cg.out.%p`, program, ...serverArgs()];
    return withServer(tmp, ["valgrind", args], { warmup: 20, checkExit: false }, async ({ session, pid }) => {
        const sub = new RawSubscription(session);
        await sub.create(100);
        control(pid, "-i", "on");
        await sleep(2000); // the publishing thread's paths, instrumented anew
        control(pid, "-z");
        const got = {};
        await sub.createItems(Array.from({ length: itemCount }, () => doubleNode), 1000);
        got.m4 = instructions(pid, dir) / itemCount;
        await sub.waitFor(0, itemCount);
        await sleep(2000);
        // Whole sampling periods, so the window holds as many ticks as it lasts seconds.
        control(pid, "-z");
        await sleep(monitoredSeconds * 1000);
        got.m1 = instructions(pid, dir) / (itemCount * monitoredSeconds);
        const from = sub.notifications;
        control(pid, "-z");
        await writeTenPerSecond(session, Date.now() + monitoredSeconds * 1000);
        got.m2 = instructions(pid, dir) / (itemCount * monitoredSeconds);
        // Every sample a change, unless the server under callgrind fell behind its ticks.
        console.error(`m2: ${sub.notifications - from} notifications in ${monitoredSeconds} s`);
        sub.check();
        await sub.close();
        return got;
    });
}

(async () => {
    const tmp = tempDir("velmora-bench-ir-");
    try {
        const run = async (program) => {
            if (!program) return null;
            const got = phases.length > 0 ? await oneServer(tmp, program) : {};
            if (activeMonitored.length > 0) Object.assign(got, await monitoredServer(tmp, program));
            return got;
        };
        const next = await run(process.env.UA_TEST_SERVER);
        const base = await run(process.env.UA_BASE_SERVER);
        const table = (title, rows) => {
            if (rows.length === 0) return;
            console.log(title + "\n");
            console.log(base ? "| phase | base | new | new/base |\n|---|---:|---:|---:|" : "| phase | instructions |\n|---|---:|");
            for (const [key, what] of rows) {
                const name = what ? `${key}. ${what}` : key;
                if (base) console.log(`| ${name} | ${base[key].toFixed(0)} | ${next[key].toFixed(0)} | ${(next[key] / base[key]).toFixed(3)} |`);
                else console.log(`| ${name} | ${next[key].toFixed(0)} |`);
            }
            console.log("");
        };
        table("Server instructions per request in the request path (callgrind), security None", phases.map(([key]) => [key]));
        table(`Server instructions, whole process, ${itemCount} monitored items (callgrind), security None`, activeMonitored);
    } finally {
        fs.rmSync(tmp, { recursive: true, force: true });
    }
})().catch((e) => {
    console.error(e);
    process.exit(1);
});
