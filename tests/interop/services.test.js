// The view, attribute and history services as an outside client meets them:
// node-opcua-client browses, follows continuation points, translates a browse path, reads
// every attribute of two standard nodes, writes a Double and reads its history back from
// the in-memory back end of the default server.
//
// Run by CTest: UA_TEST_SERVER names the server program. It is started on a free port
// with the standard nodeset plus one test variable (ns=1;s=TestDouble, writable and
// historizing), and ended at the end, also when a check fails.
"use strict";

const { test, before, after } = require("node:test");
const assert = require("node:assert");
const {
    AttributeIds,
    BrowseDirection,
    DataType,
    NodeClass,
    ReadRequest,
    StatusCodes,
    TimestampsToReturn,
    makeBrowsePath,
} = require("node-opcua-client");
const { startServer, openSession, closeAll, withStandardNodeset, tempDir } = require("./ua_server");

const serverProgram = process.env.UA_TEST_SERVER;
const testDouble = "ns=1;s=TestDouble";
const tmp = tempDir("velmora-services-");
let server;
let client;
let session;

// The standard nodeset with the test variable below the Objects folder.
function writeNodeset() {
    const variable = `
  <UAVariable NodeId="${testDouble}" BrowseName="1:TestDouble" DataType="Double" AccessLevel="3" UserAccessLevel="3" Historizing="true">
    <DisplayName>TestDouble</DisplayName>
    <References>
      <Reference ReferenceType="HasTypeDefinition">i=63</Reference>
      <Reference ReferenceType="Organizes" IsForward="false">i=85</Reference>
    </References>
    <Value><Double xmlns="http://opcfoundation.org/UA/2008/02/Types.xsd">0</Double></Value>
  </UAVariable>
</UANodeSet>`;
    return withStandardNodeset(tmp, variable);
}

before(async () => {
    assert.ok(serverProgram, "UA_TEST_SERVER is not set");
    server = await startServer(serverProgram, ["--nodeset", writeNodeset()]);
    ({ client, session } = await openSession(tmp, server.url, "velmora-services-test"));
});

after(() => closeAll({ session, client, server, tmp, cleanExit: true }));

function browseBoth(nodeId) {
    return session.browse({
        nodeId,
        browseDirection: BrowseDirection.Both,
        referenceTypeId: "HierarchicalReferences",
        includeSubtypes: true,
        nodeClassMask: 0,
        resultMask: 63,
    });
}

function find(result, nodeId, isForward) {
    return result.references.find((r) => r.nodeId.toString() === nodeId && r.isForward === isForward);
}

test("the Objects folder and the Server object browse both ways with subtypes", async () => {
    session.requestedMaxReferencesPerNode = 0;
    const objects = await browseBoth("i=85");
    assert.strictEqual(objects.statusCode, StatusCodes.Good);
    const serverRef = find(objects, "ns=0;i=2253", true);
    assert.ok(serverRef, "Objects organizes the Server object");
    assert.strictEqual(serverRef.browseName.toString(), "Server");
    assert.strictEqual(serverRef.nodeClass, NodeClass.Object);
    assert.strictEqual(serverRef.typeDefinition.toString(), "ns=0;i=2004");
    assert.ok(find(objects, "ns=0;i=84", false), "Objects hangs below the Root folder");
    const testRef = find(objects, testDouble, true);
    assert.ok(testRef, "the test variable is organized by Objects");
    assert.strictEqual(testRef.nodeClass, NodeClass.Variable);
    assert.strictEqual(testRef.typeDefinition.toString(), "ns=0;i=63");

    const serverObject = await browseBoth("i=2253");
    assert.strictEqual(serverObject.statusCode, StatusCodes.Good);
    const status = find(serverObject, "ns=0;i=2256", true);
    assert.ok(status, "the Server object has ServerStatus");
    assert.strictEqual(status.referenceTypeId.toString(), "ns=0;i=47");
    assert.strictEqual(status.typeDefinition.toString(), "ns=0;i=2138");
    assert.ok(find(serverObject, "ns=0;i=85", false), "the Server object is organized by Objects");
    assert.strictEqual(serverObject.continuationPoint, null);
});

test("BrowseNext hands out the rest two at a time, and a released point is gone", async () => {
    session.requestedMaxReferencesPerNode = 0;
    const all = (await browseBoth("i=2253")).references.map((r) => r.nodeId.toString());
    assert.ok(all.length > 4, "the Server object has more than four hierarchical references");

    session.requestedMaxReferencesPerNode = 2;
    let result = await browseBoth("i=2253");
    const seen = [];
    let rounds = 0;
    for (;;) {
        assert.strictEqual(result.statusCode, StatusCodes.Good);
        assert.ok(result.references.length <= 2);
        seen.push(...result.references.map((r) => r.nodeId.toString()));
        if (!result.continuationPoint) break;
        assert.strictEqual(result.references.length, 2);
        result = await session.browseNext(result.continuationPoint, false);
        rounds++;
    }
    assert.deepStrictEqual(seen, all);
    assert.strictEqual(rounds, Math.ceil(all.length / 2) - 1);

    const cut = await browseBoth("i=2253");
    assert.ok(cut.continuationPoint, "a cut list has a continuation point");
    const released = await session.browseNext(cut.continuationPoint, true);
    assert.strictEqual(released.statusCode, StatusCodes.Good);
    assert.strictEqual(released.references.length, 0);
    // Refused rather than Good with nothing, which would read as the end of the list.
    const again = await session.browseNext(cut.continuationPoint, false);
    assert.strictEqual(again.statusCode, StatusCodes.BadContinuationPointInvalid);
    assert.strictEqual(again.references.length, 0);
    assert.strictEqual(again.continuationPoint, null);
    session.requestedMaxReferencesPerNode = 0;
});

test("the browse path /Objects/Server.ServerStatus.CurrentTime from RootFolder is i=2258", async () => {
    const result = await session.translateBrowsePath(makeBrowsePath("RootFolder", "/Objects/Server.ServerStatus.CurrentTime"));
    assert.strictEqual(result.statusCode, StatusCodes.Good);
    assert.strictEqual(result.targets.length, 1);
    assert.strictEqual(result.targets[0].targetId.toString(), "ns=0;i=2258");
    assert.strictEqual(result.targets[0].remainingPathIndex, 0xffffffff);

    const none = await session.translateBrowsePath(makeBrowsePath("RootFolder", "/Objects/Nothing"));
    assert.strictEqual(none.statusCode, StatusCodes.BadNoMatch);
});

test("readAllAttributes of the Server object and of ServerStatus/CurrentTime", async () => {
    const [serverObject, currentTime] = await session.readAllAttributes(["i=2253", "i=2258"]);
    assert.strictEqual(serverObject.statusCode, StatusCodes.Good);
    assert.strictEqual(serverObject.nodeClass, NodeClass.Object);
    assert.strictEqual(serverObject.browseName.toString(), "Server");
    assert.strictEqual(serverObject.displayName.text, "Server");
    assert.strictEqual(serverObject.eventNotifier, 1);
    assert.strictEqual(serverObject.value, undefined, "an Object has no Value");

    assert.strictEqual(currentTime.statusCode, StatusCodes.Good);
    assert.strictEqual(currentTime.nodeClass, NodeClass.Variable);
    assert.strictEqual(currentTime.browseName.toString(), "CurrentTime");
    assert.strictEqual(currentTime.dataType.toString(), "ns=0;i=294");
    assert.ok(currentTime.value instanceof Date, "CurrentTime holds a date: " + currentTime.value);
    assert.ok(Math.abs(currentTime.value.getTime() - Date.now()) < 60000, "CurrentTime is now");
    assert.strictEqual(currentTime.accessLevel & 1, 1);
});

test("a written Double reads back; a write with an index range is refused and changes nothing", async () => {
    const status = await session.write({
        nodeId: testDouble,
        attributeId: AttributeIds.Value,
        value: { value: { dataType: DataType.Double, value: 2.75 } },
    });
    assert.strictEqual(status, StatusCodes.Good);
    let dv = await session.read({ nodeId: testDouble, attributeId: AttributeIds.Value });
    assert.strictEqual(dv.statusCode, StatusCodes.Good);
    assert.strictEqual(dv.value.dataType, DataType.Double);
    assert.strictEqual(dv.value.value, 2.75);

    const ranged = await session.write({
        nodeId: testDouble,
        attributeId: AttributeIds.Value,
        indexRange: "0",
        value: { value: { dataType: DataType.Double, value: 9 } },
    });
    assert.strictEqual(ranged.value, 0x80730000, "BadWriteNotSupported, got " + ranged.toString());
    dv = await session.read({ nodeId: testDouble, attributeId: AttributeIds.Value });
    assert.strictEqual(dv.value.value, 2.75);

    const readOnly = await session.write({
        nodeId: "i=2258",
        attributeId: AttributeIds.Value,
        value: { value: { dataType: DataType.DateTime, value: new Date() } },
    });
    assert.strictEqual(readOnly, StatusCodes.BadUserAccessDenied);
});

// A server time-stamp is the time of the read, the same for every node of one request;
// a source time-stamp is the one written. Source alone carries no server time-stamp.
test("a Read's server time-stamps are its own time, and only when asked for", async () => {
    const source = new Date(Date.UTC(2026, 0, 2, 3, 4, 5));
    const status = await session.write({
        nodeId: testDouble,
        attributeId: AttributeIds.Value,
        value: { value: { dataType: DataType.Double, value: 5.5 }, sourceTimestamp: source },
    });
    assert.strictEqual(status, StatusCodes.Good);
    const nodesToRead = [testDouble, "i=2258", "i=2256"].map((nodeId) => ({ nodeId, attributeId: AttributeIds.Value }));
    for (const [name, server, sourced] of [["Server", true, false], ["Both", true, true], ["Source", false, true], ["Neither", false, false]]) {
        const before = Date.now();
        const res = await session.performMessageTransaction(
            new ReadRequest({ timestampsToReturn: TimestampsToReturn[name], nodesToRead }));
        const after = Date.now();
        const results = res.results;
        assert.deepStrictEqual(results.map((r) => r.statusCode), [StatusCodes.Good, StatusCodes.Good, StatusCodes.Good], name);
        assert.strictEqual(results[0].value.value, 5.5, name);
        if (sourced) assert.strictEqual(results[0].sourceTimestamp.getTime(), source.getTime(), name);
        if (!server) {
            assert.deepStrictEqual(results.map((r) => r.serverTimestamp), [null, null, null], name);
            continue;
        }
        const times = results.map((r) => r.serverTimestamp && r.serverTimestamp.getTime());
        assert.ok(times[0] >= before - 1 && times[0] <= after, name + ": read at " + times[0] + ", asked at " + before);
        assert.deepStrictEqual(times, [times[0], times[0], times[0]], name + ": one time for the whole request");
    }
});

test("readHistoryValue returns the written values from the in-memory back end in time order", async () => {
    const base = Date.UTC(2026, 0, 1, 12, 0, 0);
    // Written out of time order; history answers in source-time order.
    for (const [offset, value] of [[2000, 20], [1000, 10], [3000, 30]]) {
        const status = await session.write({
            nodeId: testDouble,
            attributeId: AttributeIds.Value,
            value: { value: { dataType: DataType.Double, value }, sourceTimestamp: new Date(base + offset) },
        });
        assert.strictEqual(status, StatusCodes.Good);
    }
    // node-opcua asks for bounding values unless told not to; these reads want the values alone.
    const noBounds = { numValuesPerNode: 0, returnBounds: false };
    const result = await session.readHistoryValue(testDouble, new Date(base), new Date(base + 10000), noBounds);
    assert.strictEqual(result.statusCode, StatusCodes.Good);
    const values = result.historyData.dataValues.map((d) => d.value.value);
    const times = result.historyData.dataValues.map((d) => d.sourceTimestamp.getTime() - base);
    assert.deepStrictEqual(values, [10, 20, 30]);
    assert.deepStrictEqual(times, [1000, 2000, 3000]);

    const inner = await session.readHistoryValue(testDouble, new Date(base + 1500), new Date(base + 2500), noBounds);
    assert.deepStrictEqual(inner.historyData.dataValues.map((d) => d.value.value), [20]);

    const never = await session.readHistoryValue("i=2258", new Date(base), new Date(base + 10000));
    assert.strictEqual(never.statusCode, StatusCodes.BadHistoryOperationInvalid);
});
