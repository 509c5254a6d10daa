// The run that the series stall tests share: the build's program in a folder of a temporary
// directory, seeded with time-series simulators of its own (one may sit behind the build's
// damaging relay), its project made and run by the
// browser client's commands, and node-opcua clients on it. Every child and client is ended
// after the file's tests, also when a check fails, and a stopped child is woken first.
//
// VELMORA_BUILD names the build that holds the program and seed_store; SERIES_STALL_KEEP
// names a file that receives the program's output at the end.
"use strict";

const { after } = require("node:test");
const assert = require("node:assert");
const { spawn, execFileSync } = require("node:child_process");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const readline = require("node:readline");

const interop = path.join(__dirname, "..", "interop");
const { ClientSubscription } = require(path.join(interop, "node_modules", "node-opcua-client"));
const { newClient, freePort } = require(path.join(interop, "ua_server"));
const { httpStatus } = require(path.join(interop, "tsdb"));

const repo = path.join(__dirname, "..", "..");

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The first match of `re` among the child's output lines, within `ms`.
function waitLine(child, re, what, ms = 30000) {
    return new Promise((resolve, reject) => {
        const lines = readline.createInterface({ input: child.stdout });
        const timer = setTimeout(() => reject(new Error(`no ${what} within ${ms} ms`)), ms);
        lines.on("line", (line) => {
            const m = re.exec(line);
            if (!m) return;
            clearTimeout(timer);
            lines.close();
            resolve(m);
        });
    });
}

// A subscription of `session` that publishes every 100 ms, once the server has made it.
async function startSubscription(session) {
    const sub = ClientSubscription.create(session, {
        requestedPublishingInterval: 100, requestedMaxKeepAliveCount: 10, requestedLifetimeCount: 1000,
        maxNotificationsPerPublish: 0, publishingEnabled: true, priority: 0,
    });
    await new Promise((resolve, reject) => {
        sub.once("started", resolve);
        sub.once("internal_error", reject);
    });
    return sub;
}

// A run in a new temporary folder named from `prefix`; call at the top of a test file.
function stallRun(prefix) {
    const build = process.env.VELMORA_BUILD;
    const tmp = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
    const folder = path.join(tmp, "run");
    const children = [];
    const clients = [];
    let url;

    after(async () => {
        for (const c of clients) await c.disconnect().catch(() => {});
        for (const child of children) {
            if (child.exitCode !== null || child.signalCode !== null) continue;
            try {
                process.kill(child.pid, "SIGCONT");
                process.kill(child.pid, "SIGKILL");
            } catch {
                // gone already
            }
        }
        if (process.env.SERIES_STALL_KEEP && fs.existsSync(path.join(folder, "program.out")))
            fs.copyFileSync(path.join(folder, "program.out"), process.env.SERIES_STALL_KEEP);
        fs.rmSync(tmp, { recursive: true, force: true });
    });

    // A time-series simulator with `args`, taking the user the program is seeded with:
    // { sim, port }.
    async function startSimulator(args) {
        const sim = spawn("python3", ["-u", path.join(repo, "tools", "tsdb_sim.py"), ...args, "--user", "demo:demo"],
            { stdio: ["pipe", "pipe", "inherit"] });
        children.push(sim);
        const port = (await waitLine(sim, /^port (\d+)$/, "simulator port"))[1];
        return { sim, port };
    }

    // The build's damaging relay in front of the time-series server on `serverPort`:
    // { relay, port, damage(line) }, where damage("Trickle"), damage("Twice 3") or
    // damage("None") resolves once the relay acknowledged that the damage took effect.
    async function startRelay(serverPort) {
        assert.ok(build, "VELMORA_BUILD must name the build");
        const relay = spawn(path.join(build, "damaging_relay"), [String(serverPort)], { stdio: ["pipe", "pipe", "inherit"] });
        children.push(relay);
        // One reader for the relay's whole life: a reader closed after the port line could
        // take the first acknowledgement with it.
        const lines = readline.createInterface({ input: relay.stdout });
        const waiting = [];
        lines.on("line", (line) => {
            const i = waiting.findIndex((w) => w.re.test(line));
            if (i >= 0) waiting.splice(i, 1)[0].resolve(line);
        });
        const next = (re, what, ms = 10000) => new Promise((resolve, reject) => {
            const w = { re, resolve: (l) => { clearTimeout(timer); resolve(l); } };
            const timer = setTimeout(() => {
                waiting.splice(waiting.indexOf(w), 1);
                reject(new Error(`no ${what} from the relay within ${ms} ms`));
            }, ms);
            waiting.push(w);
        });
        const port = /^port (\d+)$/.exec(await next(/^port \d+$/, "port"))[1];
        async function damage(line) {
            const ack = next(new RegExp(`^(ok|error) ${line}$`), `answer to "${line}"`);
            relay.stdin.write(line + "\n");
            assert.ok((await ack).startsWith("ok "), `the relay refused "${line}"`);
        }
        return { relay, port, damage };
    }

    // The program with one database per entry of `tsdbs` (name -> simulator port), each made
    // into tags, and the project built and run; resolves once that is done.
    async function startProgram(tsdbs) {
        assert.ok(build, "VELMORA_BUILD must name the build");
        fs.mkdirSync(folder);
        const opcPort = await freePort();
        const webPort = await freePort();
        fs.copyFileSync(path.join(build, "velmora"), path.join(folder, "velmora"));
        fs.chmodSync(path.join(folder, "velmora"), 0o755);
        fs.copyFileSync(path.join(repo, "third_party", "Opc.Ua.NodeSet2.xml"), path.join(folder, "Opc.Ua.NodeSet2.xml"));
        const settings = path.join(folder, "velmora.settings");
        const names = Object.keys(tsdbs);
        execFileSync(path.join(build, "seed_store"), ["--settings", settings, "--address", `127.0.0.1:${opcPort}`,
            ...names.flatMap((n) => ["--tsdb", `${n}=127.0.0.1:${tsdbs[n]}:demo:demo`]), folder],
        { stdio: ["ignore", "ignore", "inherit"] });
        fs.appendFileSync(settings, "AcceptAllClientCertificates=true\n");
        const out = fs.openSync(path.join(folder, "program.out"), "w");
        const prog = spawn("./velmora", ["-ip", `127.0.0.1:${webPort}`], { cwd: folder, stdio: ["ignore", out, out] });
        children.push(prog);
        const web = `http://127.0.0.1:${webPort}`;
        for (let i = 0; ; i++) {
            assert.strictEqual(prog.exitCode, null, "the program ended");
            if (await httpStatus(web + "/info").catch(() => 0) === 200) break;
            assert.ok(i < 600, "the program's /info did not answer in 60 s");
            await sleep(100);
        }
        const commands = [...names.map((n) => ({ cmd: "toOpcTag", path: `root/dbs/${n}` })), { cmd: "buildAndRun" }];
        execFileSync("node", [path.join(repo, "tools", "demo_login"), "--url", web, "--settings", settings,
            ...commands.flatMap((c) => ["--exec", JSON.stringify(c)])], { stdio: ["ignore", "ignore", "inherit"] });
        url = `opc.tcp://127.0.0.1:${opcPort}`;
    }

    // A session of a new client `name` (with `options` added to the client's own) on the
    // running program.
    async function session(name, options = {}) {
        const client = await newClient(tmp, name, undefined, undefined, undefined, options);
        clients.push(client);
        await client.connect(url);
        return client.createSession();
    }

    return { startSimulator, startRelay, startProgram, session };
}

module.exports = { stallRun, startSubscription, sleep };
