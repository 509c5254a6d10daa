// Requests the server cannot serve as asked, as node-opcua-client sends them: each must be
// answered with the status that says so, or with the part of the value that was asked for,
// never with Good and the whole value (or an item without its filter). Index ranges
// outside the grammar, which the client refuses to send, go on the wire in
// tests/security/test_refusals.py.
//
// Run by CTest: UA_TEST_SERVER names the server program. It is started on a free port
// with the standard nodeset plus two Double variables, ns=1;s=Plain (no EURange) and
// ns=1;s=Ranged (an EURange of 0 to 200), and ended at the end, also when a check fails.
"use strict";

const { test, before, after } = require("node:test");
const assert = require("node:assert");
const {
    AttributeIds,
    BrowseDirection,
    DataChangeFilter,
    DataChangeTrigger,
    DataType,
    DeadbandType,
    ReadResponse,
    TimestampsToReturn,
} = require("node-opcua-client");
const { startServer, openSession, closeAll, withStandardNodeset, tempDir } = require("./ua_server");

const serverProgram = process.env.UA_TEST_SERVER;
const tmp = tempDir("velmora-refusals-");
const types = 'xmlns="http://opcfoundation.org/UA/2008/02/Types.xsd"';
let server;
let client;
let session;

function writeNodeset() {
    const double = (name, extra) => `
  <UAVariable NodeId="ns=1;s=${name}" BrowseName="1:${name}" DataType="Double" AccessLevel="3" UserAccessLevel="3">
    <DisplayName>${name}</DisplayName>
    <References>
      <Reference ReferenceType="HasTypeDefinition">i=63</Reference>
      <Reference ReferenceType="Organizes" IsForward="false">i=85</Reference>${extra}
    </References>
    <Value><Double ${types}>0</Double></Value>
  </UAVariable>`;
    const nodes = `${double("Plain", "")}${double("Ranged", `
      <Reference ReferenceType="HasProperty">ns=1;s=Ranged.EURange</Reference>`)}
  <UAVariable NodeId="ns=1;s=Ranged.EURange" BrowseName="EURange" DataType="i=884" ParentNodeId="ns=1;s=Ranged" AccessLevel="1" UserAccessLevel="1">
    <DisplayName>EURange</DisplayName>
    <References>
      <Reference ReferenceType="HasTypeDefinition">i=68</Reference>
    </References>
    <Value>
      <ExtensionObject ${types}>
        <TypeId><Identifier>i=885</Identifier></TypeId>
        <Body><Range><Low>0</Low><High>200</High></Range></Body>
      </ExtensionObject>
    </Value>
  </UAVariable>
</UANodeSet>`;
    return withStandardNodeset(tmp, nodes);
}

before(async () => {
    assert.ok(serverProgram, "UA_TEST_SERVER is not set");
    server = await startServer(serverProgram, ["--nodeset", writeNodeset()]);
    ({ client, session } = await openSession(tmp, server.url, "velmora-refusals-test"));
});

after(() => closeAll({ session, client, server, tmp, cleanExit: true }));

const name = (status) => status.name;

test("a read's index range selects that part of the value, or is refused", async () => {
    const [whole] = await session.read([{ nodeId: "i=7612", attributeId: AttributeIds.Value }]);
    assert.strictEqual(whole.statusCode.name, "Good");
    const all = whole.value.value.map((t) => t.text);
    assert.strictEqual(all.length, 8);
    const [namespaces] = await session.read([{ nodeId: "i=2255", attributeId: AttributeIds.Value }]);
    const cases = [
        // [node, range, status, the texts of a Good answer]
        ["i=7612", "0:1", "Good", all.slice(0, 2)],
        ["i=7612", "6:30", "Good", all.slice(6)],
        ["i=7612", "20", "BadIndexRangeNoData", null],
        ["i=2255", "0", "Good", namespaces.value.value.slice(0, 1)],
        ["i=2258", "0", "BadIndexRangeInvalid", null],
    ];
    const got = await session.read(cases.map(([nodeId, indexRange]) => ({ nodeId, attributeId: AttributeIds.Value, indexRange })));
    cases.forEach(([node, range, status, want], i) => {
        assert.strictEqual(name(got[i].statusCode), status, `${node} [${range}]`);
        if (!want) {
            assert.ok(!got[i].value || got[i].value.value === null, `${node} [${range}] carries no value`);
            return;
        }
        const values = Array.from(got[i].value.value).map((v) => (v && v.text !== undefined ? v.text : v));
        assert.deepStrictEqual(values, want, `${node} [${range}]`);
    });
});

test("a read names only the binary encoding or none", async () => {
    const cases = [
        [undefined, "Good"],
        [{ namespaceIndex: 0, name: "Default Binary" }, "Good"],
        [{ namespaceIndex: 0, name: "Default XML" }, "BadDataEncodingUnsupported"],
        [{ namespaceIndex: 0, name: "Default JSON" }, "BadDataEncodingUnsupported"],
        [{ namespaceIndex: 0, name: "No Such Encoding" }, "BadDataEncodingInvalid"],
    ];
    const got = await session.read(
        cases.map(([dataEncoding]) => ({ nodeId: "i=2256", attributeId: AttributeIds.Value, dataEncoding })),
    );
    cases.forEach(([encoding, status], i) =>
        assert.strictEqual(name(got[i].statusCode), status, JSON.stringify(encoding)),
    );
});

// A reply is held to the MaxMessageSize the server announced (the default server's
// 4,194,240 bytes), counted as node-opcua-client counts it: every byte of every chunk. One
// of exactly that size is taken, one a byte longer is answered BadResponseTooLarge, and the
// connection and the session go on. Without security and with 65536-byte buffers a chunk
// carries 65512 bytes of the reply after its 24 bytes of headers.
test("a reply of the announced MaxMessageSize is taken, one a byte longer is refused, and the session goes on", async () => {
    const announced = 4194240;
    const wire = (body) => body + 24 * Math.ceil(body / 65512);
    const transportSettings = { receiveBufferSize: 65536, sendBufferSize: 65536, maxMessageSize: 0, maxChunkCount: 0 };
    const own = await openSession(tmp, server.url, "velmora-message-size-test", { transportSettings });
    let lost = false;
    own.client.on("connection_lost", () => (lost = true));
    try {
        // Parts of the XML type dictionary (a ByteString of some 350 kB): thirteen of
        // 300,000 bytes and one whose length sets the reply's.
        const read = (last) =>
            own.session.read(
                [...Array(13).fill("0:299999"), `0:${last - 1}`].map((indexRange) => ({
                    nodeId: "i=8252",
                    attributeId: AttributeIds.Value,
                    indexRange,
                })),
            );
        const probe = await read(1000);
        probe.forEach((d) => assert.strictEqual(d.statusCode.name, "Good"));
        // The reply's body: its type id, then the response as node-opcua encodes it.
        const body = (last) => 4 + new ReadResponse({ results: probe }).binaryStoreSize() + last - 1000;
        let last = 1000;
        while (wire(body(last + 1)) <= announced) last++;
        assert.strictEqual(wire(body(last)), announced);
        const taken = await read(last);
        assert.strictEqual(taken[13].value.value.length, last);
        await assert.rejects(read(last + 1), /BadResponseTooLarge/);
        const [now] = await own.session.read([{ nodeId: "i=2258", attributeId: AttributeIds.Value }]);
        assert.strictEqual(name(now.statusCode), "Good");
        assert.strictEqual(lost, false, "the connection was dropped");
    } finally {
        await closeAll(own);
    }
});

// A request is decoded under the lengths the server publishes: a byte string one past
// MaxByteStringLength is refused, one at it is decoded (and the Double refuses its type).
test("a write one byte past the published MaxByteStringLength is refused and the session goes on", async () => {
    const [limit] = await session.read([{ nodeId: "i=12911", attributeId: AttributeIds.Value }]);
    const max = limit.value.value;
    assert.strictEqual(max, 100000);
    const write = (n) =>
        session.write({
            nodeId: "ns=1;s=Plain",
            attributeId: AttributeIds.Value,
            value: { value: { dataType: DataType.ByteString, value: Buffer.alloc(n, 1) } },
        });
    assert.strictEqual(name(await write(max)), "BadTypeMismatch");
    await assert.rejects(write(max + 1), /BadEncodingLimitsExceeded/);
    const [now] = await session.read([{ nodeId: "i=2258", attributeId: AttributeIds.Value }]);
    assert.strictEqual(name(now.statusCode), "Good");
});

test("a browse by a type that is no reference type is refused for that node", async () => {
    const cases = [
        ["i=999999", "BadReferenceTypeIdInvalid"],
        ["i=58", "BadReferenceTypeIdInvalid"],
        ["i=33", "Good"],
    ];
    const got = await session.browse(
        cases.map(([referenceTypeId]) => ({
            nodeId: "i=2253",
            browseDirection: BrowseDirection.Forward,
            referenceTypeId,
            includeSubtypes: true,
            nodeClassMask: 0,
            resultMask: 63,
        })),
    );
    cases.forEach(([type, status], i) => {
        assert.strictEqual(name(got[i].statusCode), status, type);
        assert.strictEqual((got[i].references || []).length > 0, status === "Good", type);
    });
});

test("deadbands are refused where they cannot be held, and an unknown item's delete is refused", async () => {
    const sub = await session.createSubscription({
        requestedPublishingInterval: 1000,
        requestedLifetimeCount: 100,
        requestedMaxKeepAliveCount: 10,
        maxNotificationsPerPublish: 0,
        publishingEnabled: true,
        priority: 0,
    });
    const deadband = (deadbandType, deadbandValue) =>
        new DataChangeFilter({ trigger: DataChangeTrigger.StatusValue, deadbandType, deadbandValue });
    const cases = [
        ["i=2261", deadband(DeadbandType.Absolute, 1), "BadFilterNotAllowed"],  // ProductName, a String
        ["ns=1;s=Plain", deadband(DeadbandType.Percent, 10), "BadFilterNotAllowed"],  // no EURange
        ["ns=1;s=Plain", deadband(DeadbandType.Absolute, 1), "Good"],
        ["ns=1;s=Ranged", deadband(DeadbandType.Percent, 10), "Good"],
    ];
    const res = await session.createMonitoredItems({
        subscriptionId: sub.subscriptionId,
        timestampsToReturn: TimestampsToReturn.Both,
        itemsToCreate: cases.map(([nodeId, filter], i) => ({
            itemToMonitor: { nodeId, attributeId: AttributeIds.Value },
            monitoringMode: 2,
            requestedParameters: { clientHandle: i + 1, samplingInterval: 500, filter, queueSize: 10, discardOldest: true },
        })),
    });
    cases.forEach(([node, , status], i) => assert.strictEqual(name(res.results[i].statusCode), status, node));

    const made = res.results.filter((r) => r.statusCode.name === "Good").map((r) => r.monitoredItemId);
    const del = await session.deleteMonitoredItems({
        subscriptionId: sub.subscriptionId,
        monitoredItemIds: [made[0], made[0] + 1000, made[1]],
    });
    assert.deepStrictEqual(del.results.map(name), ["Good", "BadMonitoredItemIdInvalid", "Good"]);
    await session.deleteSubscriptions({ subscriptionIds: [sub.subscriptionId] });
});
