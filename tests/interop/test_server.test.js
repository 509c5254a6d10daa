// What ua_test_server adds to the default server: the Double "ns=1;s=Test.Double" under
// Objects, writable, and historizing into the in-memory history back end.
"use strict";

const { test, before, after } = require("node:test");
const assert = require("node:assert");
const fs = require("node:fs");
const dns = require("node:dns");
const net = require("node:net");
const os = require("node:os");
const {
    AttributeIds, ClientMonitoredItem, ClientSubscription, DataType, StatusCodes, TimestampsToReturn,
} = require("node-opcua-client");
const { startServer, stopServer, newClient, tempDir } = require("./ua_server");

const tmp = tempDir("velmora-test-server-");
let server;

before(async () => {
    server = await startServer(process.env.UA_TEST_SERVER);
});

after(async () => {
    if (server) {
        const code = await stopServer(server.child);
        assert.strictEqual(code, 0, "server exit code; stderr: " + server.stderr());
    }
    fs.rmSync(tmp, { recursive: true, force: true });
});

test("Test.Double is found under Objects, written, read back and read from history", async () => {
    const client = await newClient(tmp, "velmora-test-server-test");
    await client.connect(server.url);
    const session = await client.createSession();
    try {
        const nodeId = "ns=1;s=Test.Double";
        const browsed = await session.browse("i=85");
        assert.strictEqual(browsed.statusCode, StatusCodes.Good);
        assert.ok(browsed.references.some((r) => r.nodeId.toString() === nodeId), "Objects organizes Test.Double");

        const start = new Date(Date.now() - 1000);
        const written = [1.5, -2.25, 1e10];
        for (const v of written) {
            const status = await session.write({
                nodeId,
                attributeId: AttributeIds.Value,
                value: { value: { dataType: DataType.Double, value: v }, sourceTimestamp: new Date() },
            });
            assert.strictEqual(status, StatusCodes.Good, "write " + v);
            const read = await session.read({ nodeId, attributeId: AttributeIds.Value });
            assert.strictEqual(read.value.value, v);
            await new Promise((r) => setTimeout(r, 5));
        }
        // The values alone: node-opcua asks for bounding values unless told not to.
        const history = await session.readHistoryValue(nodeId, start, new Date(Date.now() + 1000),
            { numValuesPerNode: 0, returnBounds: false });
        assert.strictEqual(history.statusCode, StatusCodes.Good);
        assert.deepStrictEqual(
            history.historyData.dataValues.map((d) => d.value.value),
            written,
        );
    } finally {
        await session.close();
        await client.disconnect();
    }
});

// A plain TCP forward on a port of its own to the server, as an SSH tunnel or a
// container's published port is: the client names the forward's port in its Hello.
async function tcpForward(port) {
    const sockets = new Set();
    const relay = net.createServer((inbound) => {
        const outbound = net.connect(port, "127.0.0.1");
        for (const s of [inbound, outbound]) {
            sockets.add(s);
            s.on("close", () => sockets.delete(s));
            s.on("error", () => {});
        }
        inbound.pipe(outbound);
        outbound.pipe(inbound);
    });
    await new Promise((resolve) => relay.listen(0, "127.0.0.1", resolve));
    return {
        port: relay.address().port,
        close: () => new Promise((resolve) => {
            for (const s of sockets) s.destroy();
            relay.close(resolve);
        }),
    };
}

// The first message the server answers a Hello naming `url` with: its type and, for an
// ERR, its status.
function helloAnswer(port, url) {
    return new Promise((resolve, reject) => {
        const u = Buffer.from(url);
        const hel = Buffer.alloc(32 + u.length);
        hel.write("HELF", 0);
        hel.writeUInt32LE(hel.length, 4);
        hel.writeUInt32LE(0, 8);
        for (const [at, v] of [[12, 65536], [16, 65536], [20, 0], [24, 0]]) hel.writeUInt32LE(v, at);
        hel.writeInt32LE(u.length, 28);
        u.copy(hel, 32);
        const sock = net.connect(port, "127.0.0.1", () => sock.write(hel));
        let got = Buffer.alloc(0);
        const timer = setTimeout(() => { sock.destroy(); reject(new Error("no answer to the Hello")); }, 10000);
        sock.on("data", (d) => {
            got = Buffer.concat([got, d]);
            if (got.length >= 8 && got.length >= got.readUInt32LE(4)) {
                clearTimeout(timer);
                sock.destroy();
                const type = got.toString("latin1", 0, 3);
                resolve(type === "ERR" ? { type, status: got.readUInt32LE(8) } : { type });
            }
        });
        sock.on("error", (e) => { clearTimeout(timer); reject(e); });
    });
}

test("a client naming the server by localhost, its host name or a forwarded port reads and subscribes", async (t) => {
    const port = Number(new URL(server.url.replace(/^opc\.tcp/, "http")).port);
    const forward = await tcpForward(port);
    const forms = [
        ["localhost", `opc.tcp://localhost:${port}/velmora`],
        ["a plain TCP forward", `opc.tcp://127.0.0.1:${forward.port}/velmora`],
        ["a forward named by localhost", `opc.tcp://localhost:${forward.port}/velmora`],
    ];
    // The host name reaches the server only where it names a loopback address.
    const host = os.hostname();
    const { address } = await dns.promises.lookup(host, { family: 4 }).catch(() => ({ address: "" }));
    if (address.startsWith("127.")) forms.push(["the host name", `opc.tcp://${host}:${port}/velmora`]);
    else t.diagnostic(`the host name ${host} names ${address || "nothing"}, not this loopback server`);
    try {
        for (const [name, url] of forms) {
            const client = await newClient(tmp, "velmora-test-server-urls");
            await client.connect(url);
            try {
                const session = await client.createSession();
                const dv = await session.read({ nodeId: "i=2258", attributeId: AttributeIds.Value });
                assert.strictEqual(dv.statusCode, StatusCodes.Good, name);
                const subscription = ClientSubscription.create(session, {
                    requestedPublishingInterval: 100, requestedMaxKeepAliveCount: 10, requestedLifetimeCount: 100,
                    maxNotificationsPerPublish: 0, publishingEnabled: true, priority: 0,
                });
                await new Promise((resolve, reject) => {
                    subscription.once("started", resolve);
                    subscription.once("internal_error", reject);
                });
                const item = await ClientMonitoredItem.create(subscription,
                    { nodeId: "i=2258", attributeId: AttributeIds.Value },
                    { samplingInterval: 100, queueSize: 1, discardOldest: true }, TimestampsToReturn.Both);
                const changes = [];
                item.on("changed", (v) => changes.push(v));
                const end = Date.now() + 10000;
                while (changes.length < 2 && Date.now() < end) await new Promise((r) => setTimeout(r, 50));
                assert.ok(changes.length >= 2, `${name}: ${changes.length} notifications of CurrentTime`);
                await subscription.terminate();
                await session.close();
            } finally {
                await client.disconnect();
            }
        }
        // A path that names no endpoint is refused with its status, directly and forwarded.
        for (const p of [port, forward.port]) {
            const answer = await helloAnswer(p, `opc.tcp://localhost:${p}/other`);
            assert.deepStrictEqual(answer, { type: "ERR", status: 0x80830000 }, `port ${p}`);
        }
        assert.deepStrictEqual(await helloAnswer(port, `opc.tcp://localhost:${port}/velmora`), { type: "ACK" });
    } finally {
        await forward.close();
    }
});
