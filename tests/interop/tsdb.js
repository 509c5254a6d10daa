"use strict";
// The time-series server simulator (tools/tsdb_sim.py) as a child of an end-to-end test,
// and a minimal client of its protocol that writes rows into it.
const { spawn } = require("node:child_process");
const crypto = require("node:crypto");
const net = require("node:net");
const path = require("node:path");
const readline = require("node:readline");

const SOURCE_DIR = path.resolve(__dirname, "..", "..");

// Waits for a line matching `re` on a child's readline interface.
function waitLine(lines, re, what, ms = 10000) {
    return new Promise((resolve, reject) => {
        const timer = setTimeout(() => {
            lines.off("line", onLine);
            reject(new Error(`no ${what} within ${ms} ms`));
        }, ms);
        function onLine(line) {
            const m = re.exec(line);
            if (!m) return;
            clearTimeout(timer);
            lines.off("line", onLine);
            resolve(m);
        }
        lines.on("line", onLine);
    });
}

// Starts the simulator with the user tester:s3cret; resolves to { proc, port, control }.
async function startSimulator() {
    const proc = spawn("python3", ["-u", path.join(SOURCE_DIR, "tools", "tsdb_sim.py"), "--user", "tester:s3cret"], {
        stdio: ["pipe", "pipe", "inherit"],
    });
    const lines = readline.createInterface({ input: proc.stdout });
    const exited = new Promise((_, reject) => proc.once("exit", (code) => reject(new Error(`simulator exited ${code}`))));
    exited.catch(() => {});
    const m = await Promise.race([waitLine(lines, /^port (\d+)$/, "simulator port"), exited]);
    return {
        proc,
        port: Number(m[1]),
        async control(line) {
            const ack = waitLine(lines, new RegExp("^ok " + line.replace(/[.*+?^${}()|[\]\\]/g, "\\$&") + "$"), line);
            proc.stdin.write(line + "\n");
            await ack;
        },
    };
}

// One connection speaking the simulator's protocol: requests one at a time.
class TsdbConnection {
    constructor(sock) {
        this.sock = sock;
        this.buf = Buffer.alloc(0);
        this.waiting = null;
        sock.on("data", (d) => {
            this.buf = Buffer.concat([this.buf, d]);
            this.wake();
        });
        sock.on("close", () => {
            this.closed = true;
            this.wake();
        });
    }
    wake() {
        if (this.waiting) {
            const w = this.waiting;
            this.waiting = null;
            w();
        }
    }
    async take(n) {
        while (this.buf.length < n) {
            if (this.closed) throw new Error("time-series connection closed");
            await new Promise((r) => (this.waiting = r));
        }
        const out = this.buf.subarray(0, n);
        this.buf = this.buf.subarray(n);
        return out;
    }
    // Sends one request; resolves to the answer's body (empty when none is expected).
    async request(type, payload, withBody) {
        const head = Buffer.alloc(5);
        head.writeUInt8(type, 0);
        head.writeUInt32BE(payload.length, 1);
        this.sock.write(Buffer.concat([head, payload]));
        const code = (await this.take(1))[0];
        if (code === 0 && !withBody) return Buffer.alloc(0);
        const len = (await this.take(4)).readUInt32BE(0);
        const body = await this.take(len);
        if (code !== 0) throw new Error(`time-series server refused request ${type}: ${body.subarray(4).toString()}`);
        return body;
    }
    close() {
        this.sock.destroy();
    }
}

function text(s) {
    const b = Buffer.from(s);
    const len = Buffer.alloc(4);
    len.writeUInt32BE(b.length, 0);
    return Buffer.concat([len, b]);
}

function int64(v) {
    const b = Buffer.alloc(8);
    b.writeBigInt64BE(BigInt(v), 0);
    return b;
}

const md5hex = (s) => crypto.createHash("md5").update(s).digest("hex");

// Logs in as tester and writes `rows` ({ t: Unix ns as BigInt, value: a Number held as a
// double, quality }) as numeric rows of series `seriesId` in base `baseName`.
async function writeRows(port, baseName, seriesId, rows) {
    const sock = net.connect(port, "127.0.0.1");
    await new Promise((resolve, reject) => {
        sock.once("connect", resolve);
        sock.once("error", reject);
    });
    const c = new TsdbConnection(sock);
    try {
        const keys = await c.request(0, Buffer.from("tester"), true);
        const sep = keys.indexOf(0);
        const salt = keys.subarray(0, sep).toString();
        const key = keys.subarray(sep + 1).toString();
        await c.request(1, Buffer.from(md5hex(md5hex("s3cret" + salt) + key)), true);
        await c.request(2, Buffer.concat([int64(901), text(baseName)]), false);
        const parts = [int64(901)];
        for (const r of rows) {
            const q = Buffer.alloc(4);
            q.writeUInt32BE(r.quality ?? 0, 0);
            const v = Buffer.alloc(8);
            v.writeDoubleBE(r.value, 0);
            parts.push(int64(seriesId), Buffer.from([0]), int64(r.t), v, q);
        }
        await c.request(32, Buffer.concat(parts), false);
    } finally {
        c.close();
    }
}

// The HTTP status of a GET of `url`, for waiting until the program's web API answers.
function httpStatus(url) {
    const http = require("node:http");
    return new Promise((resolve, reject) => {
        const req = http.get(url, { timeout: 2000 }, (res) => {
            res.resume();
            res.on("end", () => resolve(res.statusCode));
        });
        req.on("timeout", () => req.destroy(new Error("no answer")));
        req.on("error", reject);
    });
}

// Every variable below Objects outside namespace 0's own nodes, as { nodeId, name },
// found level by level through the hierarchical references, continuation points followed:
// the series variables of a built project.
async function findSeriesVariables(session) {
    const { BrowseDirection, NodeClass } = require(path.join(__dirname, "node_modules", "node-opcua-client"));
    const found = [];
    const seen = new Set(["ns=0;i=85"]);
    let level = ["ns=0;i=85"];
    while (level.length > 0) {
        const next = [];
        const results = await session.browse(level.map((nodeId) => ({
            nodeId, browseDirection: BrowseDirection.Forward, referenceTypeId: "i=33", includeSubtypes: true,
            nodeClassMask: 0, resultMask: 63,
        })));
        for (let r of results) {
            for (;;) {
                for (const ref of r.references || []) {
                    const id = ref.nodeId.toString();
                    if (seen.has(id) || id.startsWith("ns=0;i=")) continue;
                    seen.add(id);
                    if (ref.nodeClass === NodeClass.Variable) found.push({ nodeId: id, name: (ref.browseName && ref.browseName.name) || "" });
                    else next.push(id);
                }
                if (!r.continuationPoint || r.continuationPoint.length === 0) break;
                r = await session.browseNext(r.continuationPoint, false);
            }
        }
        level = next;
    }
    return found;
}

module.exports = { startSimulator, writeRows, waitLine, httpStatus, findSeriesVariables, SOURCE_DIR };
