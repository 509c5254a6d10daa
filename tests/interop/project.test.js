// The project's built server as an outside client meets it: a series of the time-series
// simulator written and read through node-opcua-client, the connection listed and dropped,
// run, stop and run again from the same build, a run that finds its port taken, and a
// value written just before SIGTERM that still reaches the simulator.
//
// Run by CTest: PROJECT_SERVER names the project's test program (project_server.cpp),
// TSDB_SIM the simulator. Both are started here and ended by their pids, also when a check
// fails.
"use strict";

const { test, before, after } = require("node:test");
const assert = require("node:assert");
const { spawn } = require("node:child_process");
const fs = require("node:fs");
const net = require("node:net");
const os = require("node:os");
const path = require("node:path");
const { AttributeIds, DataType, MessageSecurityMode, SecurityPolicy, StatusCodes, UserTokenType } = require("node-opcua-client");
const { newClient } = require("./ua_server");

const projectProgram = process.env.PROJECT_SERVER;
const simulator = process.env.TSDB_SIM;
const nodeset = path.join(__dirname, "..", "..", "third_party", "Opc.Ua.NodeSet2.xml");
const series = "ns=0;s=S/alpha/temp";
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), "velmora-project-"));
const simLog = path.join(tmp, "sim.log");
const children = [];

// A child whose standard output is read line by line: next(re) resolves with the first
// line not yet taken that matches, waiting at most `ms`.
function startChild(program, args) {
    const child = spawn(program, args, { stdio: ["pipe", "pipe", "pipe"] });
    children.push(child);
    const lines = [];
    const all = [];
    const waiters = [];
    let partial = "";
    let stderr = "";
    const offer = () => {
        for (let w = 0; w < waiters.length; ) {
            const i = lines.findIndex((l) => waiters[w].re.test(l));
            if (i >= 0) {
                const [line] = lines.splice(i, 1);
                clearTimeout(waiters[w].timer);
                waiters.splice(w, 1)[0].resolve(line);
            } else {
                ++w;
            }
        }
    };
    child.stdout.on("data", (d) => {
        partial += d.toString();
        const parts = partial.split("\n");
        partial = parts.pop();
        all.push(...parts);
        lines.push(...parts);
        offer();
    });
    child.stderr.on("data", (d) => (stderr += d.toString()));
    const exited = new Promise((resolve) => child.on("exit", (code) => resolve(code)));
    return {
        child,
        exited,
        all,
        stderr: () => stderr,
        next(re, ms = 60000) {
            return new Promise((resolve, reject) => {
                const timer = setTimeout(
                    () => reject(new Error(`no line ${re} in ${ms} ms; output:\n${all.join("\n")}\n${stderr}`)),
                    ms,
                );
                waiters.push({ re, resolve, timer });
                offer();
            });
        },
        async ask(command) {
            child.stdin.write(command + "\n");
            const line = await this.next(new RegExp("^answer " + command.replace(/[.*+?^${}()|[\]\\]/g, "\\$&") + " "));
            return line.slice(("answer " + command + " ").length);
        },
    };
}

async function startProject(name, extra = []) {
    const p = startChild(projectProgram, [
        "--dir", path.join(tmp, name), "--tsdb-port", String(simPort), "--nodeset", nodeset, ...extra,
    ]);
    const first = await p.next(/^(ready|run error) /, 120000);
    return { p, first };
}

// Waits up to `ms` for the simulator's log to hold a DataAddRows request with these value
// bytes (the Double in big-endian hexadecimal).
async function rowReached(value, ms = 5000) {
    const b = Buffer.alloc(8);
    b.writeDoubleBE(value);
    const hex = b.toString("hex");
    const end = Date.now() + ms;
    for (;;) {
        const log = fs.existsSync(simLog) ? fs.readFileSync(simLog, "ascii") : "";
        if (log.split("\n").some((l) => / DataAddRows /.test(l) && l.toLowerCase().includes(hex))) return true;
        if (Date.now() > end) return false;
        await new Promise((r) => setTimeout(r, 50));
    }
}

async function connect(url) {
    const client = await newClient(tmp, "velmora-project-test");
    await client.connect(url);
    const session = await client.createSession();
    return { client, session };
}

async function write(session, value) {
    return session.write({
        nodeId: series,
        attributeId: AttributeIds.Value,
        value: { value: { dataType: DataType.Double, value } },
    });
}

let sim;
let simPort;

before(async () => {
    assert.ok(projectProgram && simulator, "PROJECT_SERVER and TSDB_SIM must be set");
    sim = startChild("python3", [simulator, "--log", simLog, "--user", "tester:secret"]);
    simPort = Number((await sim.next(/^port \d+/, 30000)).split(" ")[1]);
});

after(async () => {
    for (const c of children) if (c.exitCode === null && c.signalCode === null) c.kill("SIGKILL");
    fs.rmSync(tmp, { recursive: true, force: true });
});

test("a built project serves its series, lists and drops connections, and runs again after a stop", async () => {
    const { p, first } = await startProject("main");
    assert.match(first, /^ready /, p.stderr());
    const url = first.split(" ")[1];
    await p.next(/OPC UA server start/, 5000);

    let { client, session } = await connect(url);
    // A write goes to the base's cache and on to the simulator; a read gives the
    // simulator's newest row back.
    assert.strictEqual(await write(session, 21.5), StatusCodes.Good);
    assert.ok(await rowReached(21.5), "the written row did not reach the simulator in 5 s");
    let dv = await session.read({ nodeId: series, attributeId: AttributeIds.Value });
    assert.strictEqual(dv.statusCode.value, 0, dv.statusCode.toString());
    assert.strictEqual(dv.value.value, 21.5);

    const list = JSON.parse(await p.ask("list"));
    const addresses = Object.keys(list);
    assert.strictEqual(addresses.length, 1, JSON.stringify(list));
    const c = list[addresses[0]];
    assert.strictEqual(c.user, "");
    assert.strictEqual(c.secureMode, 1);
    assert.strictEqual(c.policy, "http://opcfoundation.org/UA/SecurityPolicy#None");
    assert.ok(Math.abs(Date.now() - c.connectionTime) < 60000, "connection time " + c.connectionTime);

    // The drop closes the client's connection.
    const lost = new Promise((resolve) => {
        client.once("connection_lost", () => resolve("lost"));
        client.once("close", () => resolve("close"));
    });
    assert.strictEqual(await p.ask("kill " + addresses[0]), "ok");
    const seen = await Promise.race([lost, new Promise((r) => setTimeout(() => r("none"), 10000))]);
    assert.notStrictEqual(seen, "none", "the client did not see its connection close");
    assert.strictEqual(await p.ask("kill " + addresses[0]), "#16003 invalid connection address");
    assert.deepStrictEqual(JSON.parse(await p.ask("list")), {});
    await client.disconnect().catch(() => {});

    // Stop, then run again from the same build; the client is served both times.
    for (let round = 0; round < 2; ++round) {
        assert.strictEqual(await p.ask("stop"), "ok");
        assert.strictEqual(await p.ask("state"), "0");
        await assert.rejects(connect(url), "a stopped server still accepts");
        assert.strictEqual(await p.ask("run"), "ok");
        assert.strictEqual(await p.ask("state"), "2");
        ({ client, session } = await connect(url));
        dv = await session.read({ nodeId: series, attributeId: AttributeIds.Value });
        assert.strictEqual(dv.value.value, 21.5, "round " + round);
        await session.close();
        await client.disconnect();
    }

    // A value written just before SIGTERM still reaches the simulator: the program stops
    // the server, which sends what the base's cache holds, before it ends.
    ({ client, session } = await connect(url));
    assert.strictEqual(await write(session, 33.25), StatusCodes.Good);
    p.child.kill("SIGTERM");
    assert.strictEqual(await p.exited, 0, p.stderr());
    // Two stops by command, one at the signal.
    assert.strictEqual(p.all.filter((l) => /OPC UA server stop $/.test(l)).length, 3, p.all.join("\n"));
    assert.ok(p.all.some((l) => /INFO: .* terminated$/.test(l)), p.all.join("\n"));
    assert.ok(await rowReached(33.25, 1000), "the row written before SIGTERM did not reach the simulator");
    await client.disconnect().catch(() => {});
});

test("the project's users log in over OPC UA with their web passwords on every kind of endpoint", async () => {
    const { p, first } = await startProject("users");
    assert.match(first, /^ready /, p.stderr());
    const url = first.split(" ")[1];
    const admin = { type: UserTokenType.UserName, userName: "admin", password: "interop-admin" };
    try {
        for (const [mode, policy] of [
            [MessageSecurityMode.None, SecurityPolicy.None],
            [MessageSecurityMode.Sign, SecurityPolicy.Aes256_Sha256_RsaPss],
            [MessageSecurityMode.SignAndEncrypt, SecurityPolicy.Basic256Sha256],
        ]) {
            const label = MessageSecurityMode[mode] + " " + policy;
            const clientPki = path.join(tmp, "users-pki-" + policy);
            let client = await newClient(tmp, "velmora-project-test", mode, policy, clientPki);
            if (mode !== MessageSecurityMode.None) {
                // The program trusts only the certificates in its trust list: the first try is
                // refused and leaves a copy in rejected/, which an operator trusts by moving it.
                await assert.rejects(client.connect(url), label);
                await client.disconnect().catch(() => {});
                const rejected = path.join(tmp, "users", "pki", "rejected", "certs");
                const files = fs.readdirSync(rejected).filter((f) => f.endsWith(".der"));
                assert.ok(files.length >= 1, label + ": nothing in " + rejected);
                for (const f of files)
                    fs.renameSync(path.join(rejected, f), path.join(tmp, "users", "pki", "trusted", "certs", f));
                client = await newClient(tmp, "velmora-project-test", mode, policy, clientPki);
            }
            await client.connect(url);
            try {
                const session = await client.createSession(admin);
                const dv = await session.read({ nodeId: "i=2258", attributeId: AttributeIds.Value });
                assert.strictEqual(dv.statusCode.value, 0, label);
                await session.close();
                await assert.rejects(client.createSession({ ...admin, password: "interop-guess" }), /BadUserAccessDenied/, label);
                // Anonymous logins go on as before.
                await (await client.createSession()).close();
            } finally {
                await client.disconnect();
            }
        }
    } finally {
        p.child.kill("SIGTERM");
        await p.exited;
    }
});

test("a run whose port is held fails with state 0 and no start logged", async () => {
    const holder = net.createServer();
    await new Promise((r) => holder.listen(0, "127.0.0.1", r));
    try {
        const port = holder.address().port;
        const { p, first } = await startProject("held", ["--opc-port", String(port)]);
        assert.match(first, new RegExp("^run error .*127\\.0\\.0\\.1:" + port), first);
        assert.strictEqual(await p.ask("state"), "0");
        assert.ok(!p.all.some((l) => /OPC UA server start/.test(l)), p.all.join("\n"));
        p.child.stdin.end();
        assert.strictEqual(await p.exited, 0, p.stderr());
        assert.ok(p.all.some((l) => /terminated$/.test(l)), p.all.join("\n"));
    } finally {
        holder.close();
    }
});
