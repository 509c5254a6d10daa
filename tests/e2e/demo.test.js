// The demonstration of scripts/run as a user meets it: the script started in a temporary
// folder with free ports, the browser client's login and commands over HTTP and the
// WebSocket, and node-opcua-client browsing, reading, subscribing to, writing and reading
// the history of the simulator's demo series, under None and SignAndEncrypt; then a stop by
// SIGTERM and a second start in the same folder.
//
// Run by CTest: VELMORA_BUILD names the test build that holds the program and seed_store.
"use strict";

const { test, after } = require("node:test");
const assert = require("node:assert");
const { spawn } = require("node:child_process");
const crypto = require("node:crypto");
const fs = require("node:fs");
const http = require("node:http");
const net = require("node:net");
const os = require("node:os");
const path = require("node:path");

const interop = path.join(__dirname, "..", "interop");
const WebSocket = require(path.join(interop, "node_modules", "ws"));
const {
    AttributeIds, BrowseDirection, DataType, MessageSecurityMode, SecurityPolicy, StatusCodes, TimestampsToReturn,
    UserTokenType,
} = require(path.join(interop, "node_modules", "node-opcua-client"));
const { newClient, freePort } = require(path.join(interop, "ua_server"));

const repo = path.join(__dirname, "..", "..");
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), "velmora-demo-"));
const folder = path.join(tmp, "run");
const simLog = path.join(tmp, "sim.log");
const password = "demo-initial-" + crypto.randomBytes(6).toString("hex");
const series = { double: DataType.Double, float: DataType.Float, int32: DataType.Int32, boolean: DataType.Boolean };
const runs = [];
const diagnostics = [];
const ownWrite = [];

after(() => {
    for (const r of runs) {
        if (r.child.exitCode === null && r.child.signalCode === null) {
            try { process.kill(-r.child.pid, "SIGKILL"); } catch { /* gone already */ }
        }
    }
    fs.rmSync(tmp, { recursive: true, force: true });
});

// scripts/run in its own process group, its output read line by line.
function startRun(ports) {
    const child = spawn("bash", [path.join(repo, "scripts", "run"), "--no-build", "--no-login",
        "--opc-port", String(ports.opc), "--web-port", String(ports.web), "--tsdb-port", String(ports.tsdb), folder], {
        cwd: repo,
        detached: true,
        stdio: ["ignore", "pipe", "pipe"],
        env: { ...process.env, VELMORA_TSDB_LOG: simLog },
    });
    const r = { child, out: [], err: "" };
    let partial = "";
    const waiters = [];
    child.stdout.on("data", (d) => {
        partial += d.toString();
        const parts = partial.split("\n");
        partial = parts.pop();
        r.out.push(...parts);
        for (const w of [...waiters]) if (r.out.some((l) => w.re.test(l))) { waiters.splice(waiters.indexOf(w), 1); w.resolve(); }
    });
    child.stderr.on("data", (d) => (r.err += d.toString()));
    r.exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal })));
    r.waitLine = (re, ms = 120000) => new Promise((resolve, reject) => {
        if (r.out.some((l) => re.test(l))) return resolve();
        const timer = setTimeout(() => reject(new Error(`no line ${re}:\n${r.out.join("\n")}\n${r.err}`)), ms);
        waiters.push({ re, resolve: () => { clearTimeout(timer); resolve(); } });
    });
    runs.push(r);
    return r;
}

function get(url) {
    return new Promise((resolve, reject) => {
        http.get(url, (res) => {
            let body = "";
            res.on("data", (c) => (body += c));
            res.on("end", () => resolve({ status: res.statusCode, headers: res.headers, body }));
        }).on("error", reject);
    });
}

const md5hex = (t) => crypto.createHash("md5").update(t).digest("hex");

async function login(web) {
    const salt = JSON.parse((await get(`${web}/login?login=admin`)).body);
    const pass = md5hex(md5hex(password + salt.salt) + salt.key);
    const r = await get(`${web}/login?login=admin&pass=${pass}`);
    assert.strictEqual(r.status, 200, r.body);
    assert.ok(r.headers["session-uid"], "no session-uid");
    return r.headers["session-uid"];
}

// The browser client: every event kept, each reply awaited by its id.
async function openClient(web, uid) {
    const ws = new WebSocket(web.replace(/^http/, "ws") + "/ws", [uid]);
    const events = [];
    const pending = new Map();
    ws.on("message", (data) => {
        const m = JSON.parse(data.toString());
        if ("type" in m) events.push(m);
        else if (pending.has(m.id)) { pending.get(m.id)(m); pending.delete(m.id); }
    });
    await new Promise((resolve, reject) => { ws.once("open", resolve); ws.once("error", reject); });
    let n = 0;
    return {
        ws,
        events,
        exec(p) {
            const id = String(++n);
            return new Promise((resolve) => { pending.set(id, resolve); ws.send(JSON.stringify({ cmd: "exec", id, p })); });
        },
    };
}

async function until(check, ms, what) {
    const end = Date.now() + ms;
    for (;;) {
        const v = await check();
        if (v) return v;
        if (Date.now() > end) assert.fail(what);
        await new Promise((r) => setTimeout(r, 100));
    }
}

function rowInLog(value) {
    const b = Buffer.alloc(8);
    b.writeDoubleBE(value);
    const hex = b.toString("hex");
    const log = fs.existsSync(simLog) ? fs.readFileSync(simLog, "ascii") : "";
    return log.split("\n").some((l) => / DataAddRows /.test(l) && l.toLowerCase().includes(hex));
}

// Browses forward hierarchical references from Objects down to `depth` levels.
async function browseAll(session, depth) {
    const found = new Set();
    let level = ["ns=0;i=85"];
    for (let d = 0; d < depth && level.length; ++d) {
        const next = [];
        for (const nodeId of level) {
            const r = await session.browse({ nodeId, browseDirection: BrowseDirection.Forward, resultMask: 63 });
            for (const ref of r.references || []) {
                const id = ref.nodeId.toString();
                if (!found.has(id)) { found.add(id); next.push(id); }
            }
        }
        level = next.filter((id) => id.includes("s=sim"));
    }
    return found;
}

// 10,000 wrong passwords for admin from 8 connections: each refusal reaches the log file
// at WARNING with the name and address, never the password, summed into a line a second.
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function guessedPasswordsLogged(opc) {
    const flood = spawn("python3", [path.join(repo, "tests", "security", "login_flood.py"), opc, "admin", "10000"],
        { cwd: path.join(repo, "tests", "security"), stdio: ["ignore", "pipe", "pipe"] });
    let out = "";
    flood.stdout.on("data", (d) => (out += d.toString()));
    flood.stderr.on("data", (d) => (out += d.toString()));
    const t0 = Date.now();
    const code = await new Promise((resolve) => flood.on("exit", resolve));
    assert.strictEqual(code, 0, out);
    const refused = Number(/^refused (\d+) in/m.exec(out)?.[1] ?? 0);
    assert.ok(refused >= 10000, out);
    // The last second of the burst is summed up by the next refused login.
    await sleep(1200);
    const late = await newClient(tmp, "velmora-demo-test");
    await late.connect(opc);
    await assert.rejects(late.createSession({ type: UserTokenType.UserName, userName: "late-guess", password: "x" }));
    await late.disconnect().catch(() => {});
    const seconds = (Date.now() - t0) / 1000;
    const logDir = path.join(folder, "log");
    const text = fs.readdirSync(logDir).map((f) => fs.readFileSync(path.join(logDir, f), "utf8")).join("");
    const lines = text.split("\n").filter((l) => /^WARNING: .*user name login of "admin" from 127\.0\.0\.1 refused: /.test(l));
    assert.ok(lines.length >= 1, "no refused login in the log file");
    assert.ok(text.includes('user name login of "late-guess" from 127.0.0.1 refused'), "the late guess");
    assert.doesNotMatch(text, /not-the-password-7f3a/);
    // A line a second, each with the count it stands for, together every refusal.
    assert.ok(lines.length <= seconds + 3, `${lines.length} lines in ${seconds.toFixed(1)} s:\n${lines.join("\n")}`);
    const counted = lines.reduce((n, l) => n + Number(/\((\d+) in [\d.]+ s\)$/.exec(l)?.[1] ?? 1), 0);
    assert.strictEqual(counted, refused, lines.join("\n"));
    diagnostics.push(`${refused} refused logins in ${seconds.toFixed(1)} s: ${lines.length} log lines`);
}

async function opcChecks(url, mode, policy, label) {
    const client = await newClient(tmp, "velmora-demo-test", mode, policy);
    await client.connect(url);
    const session = await client.createSession();
    let step = "browse";
    try {
        const found = await browseAll(session, 4);
        for (const name of Object.keys(series)) {
            assert.ok([...found].some((id) => id.endsWith(`s=sim/demo/${name}`)), `${label}: s=sim/demo/${name} not browsed`);
        }
        step = "read";
        for (const [name, type] of Object.entries(series)) {
            const dv = await session.read({ nodeId: `ns=0;s=sim/demo/${name}`, attributeId: AttributeIds.Value });
            assert.strictEqual(dv.statusCode.value, 0, `${label} ${name}: ${dv.statusCode}`);
            assert.strictEqual(dv.value.dataType, type, `${label} ${name}`);
        }
        // The counter's newest row: read twice a second apart, it has moved on.
        const first = (await session.read({ nodeId: "ns=0;s=sim/demo/int32", attributeId: AttributeIds.Value })).value.value;
        await until(async () => (await session.read({ nodeId: "ns=0;s=sim/demo/int32", attributeId: AttributeIds.Value }))
            .value.value > first, 5000, `${label}: the counter did not advance`);

        // A subscription of 100 ms sees the simulator's rows and the client's own write.
        step = "subscribe";
        const mine = 4000 + Math.round(Math.random() * 1000) + 0.5;
        const writeMine = async () => assert.strictEqual(await session.write({ nodeId: "ns=0;s=sim/demo/double",
            attributeId: AttributeIds.Value, value: { value: { dataType: DataType.Double, value: mine } } }),
            StatusCodes.Good, `${label}: write`);
        let sub;
        let item;
        try {
            sub = await session.createSubscription2({ requestedPublishingInterval: 100, publishingEnabled: true,
                requestedLifetimeCount: 100, requestedMaxKeepAliveCount: 10 });
            item = await sub.monitor({ nodeId: "ns=0;s=sim/demo/double", attributeId: AttributeIds.Value },
                { samplingInterval: 100, queueSize: 10 }, TimestampsToReturn.Both);
        } catch (e) {
            // The monitored-item services join the assembled server in a later change; until
            // then the rest of the road is checked without them.
            if (!/BadServiceUnsupported/.test(e.message)) throw e;
            diagnostics.push(`${label}: data-change subscriptions not served yet (${e.message.trim()})`);
            item = undefined;
        }
        if (item) {
            const changes = [];
            item.on("changed", (dv) => changes.push(dv.value.value));
            await until(() => changes.length >= 3, 5000, `${label}: no data change from a simulator row`);
            await writeMine();
            // Kept apart (see the last test): the data change of the client's own write.
            const end = Date.now() + 5000;
            while (!changes.includes(mine) && Date.now() < end) await new Promise((r) => setTimeout(r, 100));
            ownWrite.push({ label, seen: changes.includes(mine), mine, changes: [...changes] });
        } else {
            await writeMine();
        }
        if (sub) await sub.terminate().catch(() => {});
        await until(() => rowInLog(mine), 5000, `${label}: the written row is not in the simulator's log`);

        step = "history";
        const end = new Date();
        const h = await session.readHistoryValue({ nodeId: "ns=0;s=sim/demo/double" }, new Date(end - 60000), end);
        assert.strictEqual(h.statusCode.value, 0, `${label}: history ${h.statusCode}`);
        const values = h.historyData.dataValues;
        assert.ok(values.length >= 2, `${label}: ${values.length} history rows`);
        for (let i = 1; i < values.length; ++i) {
            assert.ok(values[i].sourceTimestamp >= values[i - 1].sourceTimestamp, `${label}: history not ascending`);
        }
        assert.ok(values.some((v) => v.value.value === mine), `${label}: the written row is not in the history`);
    } catch (e) {
        e.message = `${label}, ${step}: ${e.message}`;
        throw e;
    } finally {
        await session.close().catch(() => {});
        await client.disconnect().catch(() => {});
    }
}

test("scripts/run serves the demo base to the browser client and to OPC UA clients, and starts again", { timeout: 280000 }, async (t) => {
    const ports = { opc: await freePort(), web: await freePort(), tsdb: await freePort() };
    const web = `http://127.0.0.1:${ports.web}`;
    const opc = `opc.tcp://127.0.0.1:${ports.opc}`;
    fs.mkdirSync(folder, { recursive: true });
    fs.writeFileSync(path.join(folder, "velmora.settings"), `InstallPath=.\nUsersInitialPassword=${password}\n`, { mode: 0o600 });

    let run = startRun(ports);
    await run.waitLine(/^web client API: /);
    let uid = await login(web);
    let c = await openClient(web, uid);

    // Over the real socket, before any long operation and while stopped.
    const stoppedCases = [
        [{ cmd: "getState" }, 0, "", { status: { Status: 0, LongOperations: null } }],
        [{ cmd: 5 }, 11001, "#11001 bad packet", {}],
        [{ cmd: "frobnicate" }, 10000, "unknown command: frobnicate", {}],
        [{ cmd: "opcStop" }, 16000, "#16000 invalid server state", {}],
        [{ cmd: "toOpcTag", path: "root/opc/srv1" }, 17002, "#17002 bad path", {}],
        [{ cmd: "opcGetConnections" }, 16000, "#16000 invalid server state", {}],
    ];
    for (const [p, code, desc, result] of stoppedCases) {
        const r = await c.exec(p);
        assert.deepStrictEqual([r.code, r.desc, r.p], [code, desc, result], JSON.stringify(p));
    }

    let reply = await c.exec({ cmd: "toOpcTag", path: "root/dbs/sim" });
    assert.strictEqual(reply.code, 0, reply.desc);
    const inserted = c.events.filter((e) => e.type === 0);
    assert.strictEqual(inserted.length, 1);
    assert.deepStrictEqual(inserted[0].event.items.map((d) => d.refName), ["sim", "demo", "double", "float", "int32", "boolean"]);
    assert.ok(c.events.some((e) => e.type === 7), "no progress event");

    reply = await c.exec({ cmd: "buildAndRun" });
    assert.strictEqual(reply.code, 0, reply.desc);
    const states = () => c.events.filter((e) => e.type === 6).map((e) => e.event.state);
    assert.deepStrictEqual(states(), [1, 2]);

    const runningCases = [
        [{ cmd: "build" }, 16000, "#16000 invalid server state"],
        [{ cmd: "toOpcTag", path: "root/dbs/sim" }, 16000, "#16000 invalid server state"],
        [{ cmd: "opcKillConnection" }, 16002, "#16002 invalid connection field"],
        [{ cmd: "opcKillConnection", connection: "127.0.0.1:1" }, 16003, "#16003 invalid connection address"],
    ];
    for (const [p, code, desc] of runningCases) {
        const r = await c.exec(p);
        assert.deepStrictEqual([r.code, r.desc], [code, desc], JSON.stringify(p));
    }

    await opcChecks(opc, MessageSecurityMode.None, SecurityPolicy.None, "None");
    await opcChecks(opc, MessageSecurityMode.SignAndEncrypt, SecurityPolicy.Basic256Sha256, "SignAndEncrypt");
    await guessedPasswordsLogged(opc);
    for (const d of diagnostics) t.diagnostic(d);

    // The connection list names an open client.
    const client = await newClient(tmp, "velmora-demo-test");
    await client.connect(opc);
    reply = await c.exec({ cmd: "opcGetConnections" });
    assert.strictEqual(reply.code, 0, reply.desc);
    assert.ok(Object.keys(reply.p.connections).length >= 1, JSON.stringify(reply.p));
    await client.disconnect();

    // Stop and run again.
    reply = await c.exec({ cmd: "opcStop" });
    assert.strictEqual(reply.code, 0, reply.desc);
    assert.strictEqual((await c.exec({ cmd: "getState" })).p.status.Status, 0);
    reply = await c.exec({ cmd: "opcRun" });
    assert.strictEqual(reply.code, 0, reply.desc);
    assert.deepStrictEqual(states(), [1, 2, 0, 1, 2]);

    // A value written just before SIGTERM reaches the simulator; the program ends in time.
    const last = await newClient(tmp, "velmora-demo-test");
    await last.connect(opc);
    const s = await last.createSession();
    const final = 9000.25;
    assert.strictEqual(await s.write({ nodeId: "ns=0;s=sim/demo/double", attributeId: AttributeIds.Value,
        value: { value: { dataType: DataType.Double, value: final } } }), StatusCodes.Good);
    c.ws.close();
    const t0 = Date.now();
    run.child.kill("SIGTERM");
    const { code } = await run.exited;
    assert.ok(Date.now() - t0 < 10000, "the program took longer than 10 s to end");
    assert.strictEqual(code, 0, run.out.join("\n") + run.err);
    assert.ok(run.out.some((l) => /INFO: .* terminated$/.test(l)), run.out.join("\n"));
    assert.ok(rowInLog(final), "the row written before SIGTERM did not reach the simulator");
    await last.disconnect().catch(() => {});
    const all = run.out.join("\n") + "\n" + run.err;
    assert.doesNotMatch(all, /AddressSanitizer|LeakSanitizer|runtime error:/, all);
    // The socket's own end-of-connection lines are not failures of the demo.
    const errors = run.out.filter((l) => /^ERROR:/.test(l) && !/ read: close 0$| workerOut done$/.test(l));
    assert.deepStrictEqual(errors, []);

    // A second start in the folder keeps every document and builds and runs again.
    run = startRun(ports);
    await run.waitLine(/^web client API: /);
    uid = await login(web);
    c = await openClient(web, uid);
    reply = await c.exec({ cmd: "toOpcTag", path: "root/dbs/sim" });
    assert.strictEqual(reply.code, 0, reply.desc);
    assert.deepStrictEqual(c.events.filter((e) => e.type === 0), [], "the second copy created documents");
    reply = await c.exec({ cmd: "buildAndRun" });
    assert.strictEqual(reply.code, 0, reply.desc);
    const again = await newClient(tmp, "velmora-demo-test");
    await again.connect(opc);
    const s2 = await again.createSession();
    const dv = await s2.read({ nodeId: "ns=0;s=sim/demo/double", attributeId: AttributeIds.Value });
    assert.strictEqual(dv.statusCode.value, 0, dv.statusCode.toString());
    await again.disconnect().catch(() => {});
    c.ws.close();
    run.child.kill("SIGTERM");
    assert.strictEqual((await run.exited).code, 0, run.out.join("\n") + run.err);
});

// After a client's write, the monitored item of that variable reports no further change
// (neither the write nor the simulator's later rows); marked to do until that is mended.
test("a subscription reports the client's own write", () => {
    assert.ok(ownWrite.length > 0, "no subscription was made");
    for (const w of ownWrite) assert.ok(w.seen, `${w.label}: ${w.mine} not among ${JSON.stringify(w.changes)}`);
});

// scripts/run on its own build folder, with a stand-in for cmake that "builds" in four steps,
// one of them long, and hands over this test build's programs: what the operator sees at
// each phase, and what a second run in the folder accepts.
function fakeCmake() {
    const dir = path.join(tmp, "fakebin");
    fs.mkdirSync(dir, { recursive: true });
    const real = process.env.VELMORA_BUILD || path.join(repo, "build");
    fs.writeFileSync(path.join(dir, "cmake"), `#!/usr/bin/env bash
if [ "$1" = --build ]; then
  for i in 1 2 3 4; do
    echo "[$i/4] Building CXX object step$i.o"
    sleep 0.2
    [ "$i" = 2 ] && sleep 25
  done
  ln -sf ${JSON.stringify(path.join(real, "velmora"))} "$2/velmora"
  ln -sf ${JSON.stringify(path.join(real, "seed_store"))} "$2/seed_store"
  exit 0
fi
while (($#)); do [ "$1" = -B ] && mkdir -p "$2"; shift; done
echo "-- Build files have been written"
`, { mode: 0o755 });
    return dir;
}

function startScript(args, env = {}) {
    const child = spawn("bash", [path.join(repo, "scripts", "run"), ...args], {
        cwd: repo, detached: true, stdio: ["ignore", "pipe", "pipe"], env: { ...process.env, ...env },
    });
    const r = { child, out: "", err: "", stamps: [] };
    const t0 = Date.now();
    child.stdout.on("data", (d) => {
        r.out += d.toString();
        for (const l of d.toString().split("\n")) if (l) r.stamps.push({ at: Date.now() - t0, line: l });
    });
    child.stderr.on("data", (d) => (r.err += d.toString()));
    r.exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal, ms: Date.now() - t0 })));
    r.waitLine = async (re, ms = 120000) => {
        const end = Date.now() + ms;
        while (!r.out.split("\n").some((l) => re.test(l))) {
            if (Date.now() > end) assert.fail(`no line ${re}:\n${r.out}\n${r.err}`);
            if (child.exitCode !== null) assert.fail(`ended before ${re}:\n${r.out}\n${r.err}`);
            await new Promise((res) => setTimeout(res, 100));
        }
    };
    runs.push({ child });
    return r;
}

test("scripts/run names every phase, shows the build's progress and keeps a reused folder's ports", { timeout: 200000 }, async () => {
    const ports = { opc: await freePort(), web: await freePort(), tsdb: await freePort() };
    const own = path.join(tmp, "phases");
    fs.mkdirSync(own, { recursive: true });
    fs.writeFileSync(path.join(own, "velmora.settings"), `InstallPath=.\nUsersInitialPassword=${password}\n`, { mode: 0o600 });
    const env = { PATH: `${fakeCmake()}:${process.env.PATH}`, VELMORA_BUILD: path.join(tmp, "build-run") };
    const portArgs = ["--opc-port", String(ports.opc), "--web-port", String(ports.web), "--tsdb-port", String(ports.tsdb)];

    let r = startScript([...portArgs, own], env);
    await r.waitLine(/^web client API: /);
    const phases = [
        /^run: installing packages/,
        /^run: configuring .*build-run \(Release, no sanitizers, no tests\)$/,
        /^run: building velmora and seed_store with \d+ jobs$/,
        /^run: building: 2\/4 steps \(50%\), 1[5-9] s$/,
        /^run: built in \d+ s$/,
        /^run: seeding the store: OPC UA endpoint 127\.0\.0\.1:\d+, time-series server "sim" at 127\.0\.0\.1:\d+$/,
        /^run: starting the time-series simulator on 127\.0\.0\.1:\d+$/,
        /^run: starting velmora, web client API on 127\.0\.0\.1:\d+$/,
        /^run: logging in as admin$/,
        /^run: building the project/,
        /^buildAndRun: done$/,
        /^run: serving after \d+ s$/,
        new RegExp(`^OPC UA: opc\\.tcp://127\\.0\\.0\\.1:${ports.opc}$`),
        new RegExp(`^web client API: http://127\\.0\\.0\\.1:${ports.web} `),
    ];
    const lines = r.stamps.map((s) => s.line);
    let at = -1;
    for (const re of phases) {
        const i = lines.findIndex((l, k) => k > at && re.test(l));
        assert.ok(i > at, `${re} missing or out of order:\n${lines.join("\n")}`);
        at = i;
    }
    // No silent stretch: the 25 s step was reported while it ran. The script looks once a
    // second and each look forks a few programs, so on a loaded machine a report comes up
    // to a second and the looks' own time after its 15 s; a script silent for the whole
    // step leaves a gap of 25 s.
    for (let i = 1; i < r.stamps.length; ++i) {
        assert.ok(r.stamps[i].at - r.stamps[i - 1].at < 20000, `silent before: ${r.stamps[i].line}\n${lines.join("\n")}`);
    }
    // The OPC UA server serves where the script said it would.
    const client = await newClient(tmp, "velmora-demo-test");
    await client.connect(`opc.tcp://127.0.0.1:${ports.opc}`);
    await client.disconnect();
    r.child.kill("SIGTERM");
    assert.strictEqual((await r.exited).code, 0, r.out + r.err);

    // The folder keeps the ports its documents name: others are refused before anything
    // starts, and a run without the options uses and prints the stored ones.
    const refused = [
        [["--opc-port", String(ports.opc + 1)], "opc-port", ports.opc],
        [["--tsdb-port", String(ports.tsdb + 1)], "tsdb-port", ports.tsdb],
    ];
    for (const [args, opt, stored] of refused) {
        r = startScript(["--no-build", "--no-login", "--web-port", String(ports.web), ...args, own], env);
        const { code, ms } = await r.exited;
        assert.strictEqual(code, 2, r.out + r.err);
        assert.ok(ms < 10000, `took ${ms} ms`);
        assert.match(r.err, new RegExp(`already has a store whose documents name port ${stored} for --${opt}; ` +
            `--${opt} ${stored + 1} would not be served`), r.err);
        assert.doesNotMatch(r.out, /^OPC UA:|^run: starting/m, r.out);
    }
    r = startScript(["--no-build", "--web-port", String(ports.web), own], env);
    await r.waitLine(/^web client API: /);
    assert.match(r.out, new RegExp(`^run: reusing the store of .* \\(OPC UA port ${ports.opc}, time-series port ${ports.tsdb}\\)$`, "m"), r.out);
    assert.match(r.out, new RegExp(`^OPC UA: opc\\.tcp://127\\.0\\.0\\.1:${ports.opc}$`, "m"), r.out);
    const again = await newClient(tmp, "velmora-demo-test");
    await again.connect(`opc.tcp://127.0.0.1:${ports.opc}`);
    await again.disconnect();
    r.child.kill("SIGTERM");
    assert.strictEqual((await r.exited).code, 0, r.out + r.err);
});

test("a port that is taken ends scripts/run at once, naming the port and what holds it", { timeout: 120000 }, async () => {
    for (const name of ["OPC UA server", "web client API", "time-series simulator"]) {
        const ports = { opc: await freePort(), web: await freePort(), tsdb: await freePort() };
        const held = { "OPC UA server": ports.opc, "web client API": ports.web, "time-series simulator": ports.tsdb }[name];
        const holder = net.createServer();
        await new Promise((res) => holder.listen(held, "127.0.0.1", res));
        const own = path.join(tmp, "taken-" + held);
        try {
            const r = startScript(["--no-build", "--no-login", "--opc-port", String(ports.opc), "--web-port", String(ports.web),
                "--tsdb-port", String(ports.tsdb), own]);
            const { code, ms } = await r.exited;
            assert.strictEqual(code, 1, `${name}: ${r.out}${r.err}`);
            assert.ok(ms < 10000, `${name}: took ${ms} ms`);
            assert.strictEqual(r.err, `scripts/run: port ${held} (${name}) on 127.0.0.1 is taken by node (pid ${process.pid}); ` +
                "free it or choose another with the option for it\n", name);
            assert.ok(!fs.existsSync(own), `${name}: the folder was prepared`);
        } finally {
            await new Promise((res) => holder.close(res));
        }
    }
});
