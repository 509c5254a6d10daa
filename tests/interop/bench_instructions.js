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
const { tempDir } = require("./ua_server");
const { findVariables, requestPhases, serverArgs, withServer } = require("./bench_common");

// Requests made per phase (b and b2: Reads of 1,000 values each).
const counts = { a: 400, b: 20, b2: 20, c: 400, d: 400 };
const phases = requestPhases.filter(([key]) => key in counts);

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
    return withServer(tmp, ["valgrind", args], { warmup: 20, checkExit: false }, async ({ session, pid }) => {
        const variables = await findVariables(session, 1000);
        const got = {};
        control(pid, "-i", "on");
        for (const [key, , make] of phases) {
            const batch = make(session, variables, counts[key]);
            await batch(); // warm this phase's paths once
            control(pid, "-z");
            await batch();
            got[key] = instructions(pid, dir) / counts[key];
        }
        return got;
    });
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
