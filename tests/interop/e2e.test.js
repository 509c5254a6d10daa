// The whole server as an outside client meets it, once per security setting (None,
// SignAndEncrypt Basic256Sha256, SignAndEncrypt Aes256_Sha256_RsaPss), each against a
// fresh ua_test_server: connect by the printed URL with the default endpoint check;
// anonymous and user-name sessions and a wrong password; browse, read, write, translate;
// a subscription with a data-change item on Test.Double; the history of the writes; an
// orderly end, with nothing on the server's standard error but the WARNING line of the
// refused password, and exit code 0.
"use strict";

const { test, after } = require("node:test");
const assert = require("node:assert");
const fs = require("node:fs");
const {
    AttributeIds,
    BrowseDirection,
    ClientMonitoredItem,
    ClientSubscription,
    DataType,
    MessageSecurityMode,
    SecurityPolicy,
    StatusCodes,
    TimestampsToReturn,
    UserTokenType,
    makeBrowsePath,
} = require("node-opcua-client");
const { startServer, stopServer, newClient, tempDir } = require("./ua_server");

const tmp = tempDir("velmora-e2e-");
const testDouble = "ns=1;s=Test.Double";
const user = { type: UserTokenType.UserName, userName: "user1", password: "password1" };
const servers = new Set();

after(async () => {
    for (const s of servers) await stopServer(s.child);
    fs.rmSync(tmp, { recursive: true, force: true });
});

// Resolves once `pred` holds for the values seen so far; rejects after `ms`.
function waitFor(values, pred, ms, what) {
    return new Promise((resolve, reject) => {
        const started = Date.now();
        const timer = setInterval(() => {
            if (pred(values)) {
                clearInterval(timer);
                resolve(Date.now() - started);
            } else if (Date.now() - started > ms) {
                clearInterval(timer);
                reject(new Error(what + " not within " + ms + " ms; seen " + JSON.stringify(values)));
            }
        }, 10);
    });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function writeDouble(session, value) {
    const status = await session.write({
        nodeId: testDouble,
        attributeId: AttributeIds.Value,
        value: { value: { dataType: DataType.Double, value }, sourceTimestamp: new Date() },
    });
    assert.strictEqual(status, StatusCodes.Good, "write " + value);
}

const cases = [
    ["None", MessageSecurityMode.None, SecurityPolicy.None],
    ["SignAndEncrypt Basic256Sha256", MessageSecurityMode.SignAndEncrypt, SecurityPolicy.Basic256Sha256],
    ["SignAndEncrypt Aes256_Sha256_RsaPss", MessageSecurityMode.SignAndEncrypt, SecurityPolicy.Aes256_Sha256_RsaPss],
];

for (const [name, mode, policy] of cases) {
    test("end to end over " + name, async () => {
        const start = new Date(Date.now() - 1000);
        const server = await startServer(process.env.UA_TEST_SERVER);
        servers.add(server);
        assert.match(server.url, /^opc\.tcp:\/\/127\.0\.0\.1:\d+\/velmora$/);
        const client = await newClient(tmp, "velmora-e2e-test", mode, policy);
        await client.connect(server.url);
        let disconnected = false;
        try {
            // Logins: anonymous, by user name, and a wrong password.
            const named = await client.createSession(user);
            await named.close();
            await assert.rejects(client.createSession({ ...user, password: "wrong" }), /BadUserAccessDenied/);
            const session = await client.createSession();

            // Browse Objects, hierarchical references with their subtypes.
            const browsed = await session.browse({
                nodeId: "i=85",
                browseDirection: BrowseDirection.Forward,
                referenceTypeId: "i=33",
                includeSubtypes: true,
                resultMask: 63,
            });
            assert.strictEqual(browsed.statusCode, StatusCodes.Good);
            const targets = browsed.references.map((r) => r.nodeId.toString());
            assert.ok(targets.includes("ns=0;i=2253"), "Server under Objects: " + targets);
            assert.ok(targets.includes(testDouble), "Test.Double under Objects: " + targets);

            // The server's clock.
            const now = await session.read({ nodeId: "i=2258", attributeId: AttributeIds.Value });
            assert.strictEqual(now.statusCode, StatusCodes.Good);
            assert.ok(Math.abs(now.value.value.getTime() - Date.now()) <= 5000, "CurrentTime is now: " + now.value.value);

            // Writes read back.
            const written = [];
            for (const v of [1.25, -7.5, 1e6]) {
                await writeDouble(session, v);
                written.push(v);
                const dv = await session.read({ nodeId: testDouble, attributeId: AttributeIds.Value });
                assert.strictEqual(dv.statusCode, StatusCodes.Good);
                assert.strictEqual(dv.value.value, v);
            }

            // A browse path to the server's clock.
            const path = await session.translateBrowsePath(
                makeBrowsePath("i=84", "/Objects/Server.ServerStatus.CurrentTime"),
            );
            assert.strictEqual(path.statusCode, StatusCodes.Good);
            assert.strictEqual(path.targets[0].targetId.toString(), "ns=0;i=2258");

            // A subscription with a data-change item: the value now, then two writes.
            const subscription = ClientSubscription.create(session, {
                requestedPublishingInterval: 100,
                requestedMaxKeepAliveCount: 3,
                requestedLifetimeCount: 30,
                maxNotificationsPerPublish: 0,
                publishingEnabled: true,
                priority: 0,
            });
            await new Promise((resolve, reject) => {
                subscription.once("started", resolve);
                subscription.once("internal_error", reject);
            });
            const seen = [];
            const item = await ClientMonitoredItem.create(
                subscription,
                { nodeId: testDouble, attributeId: AttributeIds.Value },
                { samplingInterval: 500, queueSize: 10, discardOldest: true },
                TimestampsToReturn.Both,
            );
            item.on("changed", (dv) => seen.push(dv.value.value));
            await waitFor(seen, (s) => s.includes(1e6), 3000, "the initial value");
            // The writes go 600 ms apart; each must arrive within 3 s of its own write. A
            // value that stands 600 ms is caught by a 500 ms sampler only while the
            // sampling thread runs less than 100 ms late, which a loaded machine does not
            // promise, so the second write also waits until the first was delivered.
            const t1 = Date.now();
            await writeDouble(session, 42.5);
            written.push(42.5);
            await sleep(600);
            await waitFor(seen, (s) => s.includes(42.5), 3000 - (Date.now() - t1), "the first write");
            const t2 = Date.now();
            await writeDouble(session, 43.5);
            written.push(43.5);
            await waitFor(seen, (s) => s.includes(43.5), 3000 - (Date.now() - t2), "the second write");
            assert.deepStrictEqual(seen.slice(seen.indexOf(42.5)), [42.5, 43.5], "in order, each once: " + seen);
            await subscription.terminate();

            // The history of the writes, in order.
            // The values alone: node-opcua asks for bounding values unless told not to.
            const history = await session.readHistoryValue(testDouble, start, new Date(Date.now() + 1000),
                { numValuesPerNode: 0, returnBounds: false });
            assert.strictEqual(history.statusCode, StatusCodes.Good);
            assert.deepStrictEqual(
                history.historyData.dataValues.map((d) => d.value.value),
                written,
            );

            await session.close();
            await client.disconnect();
            disconnected = true;
        } finally {
            if (!disconnected) await client.disconnect();
        }
        servers.delete(server);
        const code = await stopServer(server.child);
        // The wrong password's refusal is logged, with the name and address only.
        const stderr = server.stderr();
        assert.match(stderr, /^WARNING: .* user name login of "user1" from 127\.0\.0\.1 refused: /m);
        assert.strictEqual(stderr.replace(/^WARNING: .* user name login of "user1" from 127\.0\.0\.1 refused: [^\n]*\n/gm, ""),
            "", "the server's standard error");
        assert.strictEqual(code, 0, "server exit code");
    });
}
