// What ua_test_server adds to the default server: the Double "ns=1;s=Test.Double" under
// Objects, writable, and historizing into the in-memory history back end.
"use strict";

const { test, before, after } = require("node:test");
const assert = require("node:assert");
const fs = require("node:fs");
const { AttributeIds, DataType, StatusCodes } = require("node-opcua-client");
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
