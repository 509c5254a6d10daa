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
    UserTokenType,
    makeBrowsePath,
} = require("node-opcua-client");
const { startServer, newClient, openSession, closeAll, withStandardNodeset, tempDir } = require("./ua_server");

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

// Runs `body` with a session of `userName` (the test server's users: user1 has no role,
// admin the ConfigureAdmin one), then closes it.
async function asUser(userName, password, body) {
    const other = await newClient(tmp, "velmora-services-user");
    await other.connect(server.url);
    try {
        const s = await other.createSession({ type: UserTokenType.UserName, userName, password });
        try {
            return await body(s);
        } finally {
            await s.close();
        }
    } finally {
        await other.disconnect();
    }
}

// The diagnostics switch may be written by the administrator's role alone: what its
// RolePermissions grant, read back as the session's UserAccessLevel, decides the write.
test("i=2294 is written only by a session whose role may, and UserAccessLevel says who may", async () => {
    const enabled = "i=2294";
    const levels = async (s) => (await s.read([AttributeIds.AccessLevel, AttributeIds.UserAccessLevel]
        .map((attributeId) => ({ nodeId: enabled, attributeId })))).map((d) => d.value.value);
    const flag = async (s) => (await s.read({ nodeId: enabled, attributeId: AttributeIds.Value })).value.value;
    const write = (s, value) => s.write({
        nodeId: enabled, attributeId: AttributeIds.Value, value: { value: { dataType: DataType.Boolean, value } },
    });
    const before = await flag(session);
    const refusedTo = async (name, s) => {
        assert.deepStrictEqual(await levels(s), [3, 1], name + ": AccessLevel, UserAccessLevel");
        assert.strictEqual((await write(s, !before)).name, "BadUserAccessDenied", name);
        assert.strictEqual(await flag(s), before, name + ": the value stays");
    };
    await refusedTo("anonymous", session);
    await asUser("user1", "password1", (s) => refusedTo("user1", s));
    await asUser("admin", "password2", async (s) => {
        assert.deepStrictEqual(await levels(s), [3, 3], "admin: AccessLevel, UserAccessLevel");
        assert.strictEqual(await write(s, !before), StatusCodes.Good);
        assert.strictEqual(await flag(session), !before, "seen by the other sessions too");
        assert.strictEqual(await write(s, before), StatusCodes.Good);
    });
    // What the nodeset lets every user write stays writable to the anonymous session.
    const level = await session.read({ nodeId: testDouble, attributeId: AttributeIds.UserAccessLevel });
    assert.strictEqual(level.value.value, 3);
});

test("the ServerStatus record's CurrentTime advances with every read and agrees with its components", async () => {
    const read = async () => {
        const [status, state] = await session.read(["i=2256", "i=2259"].map((nodeId) => ({ nodeId, attributeId: AttributeIds.Value })));
        assert.strictEqual(status.statusCode, StatusCodes.Good);
        return { record: status.value.value, state: state.value.value };
    };
    const first = await read();
    await new Promise((resolve) => setTimeout(resolve, 50));
    const asked = Date.now();
    const second = await read();
    assert.ok(first.record.currentTime instanceof Date, "a decoded ServerStatusDataType: " + first.record);
    assert.ok(second.record.currentTime.getTime() > first.record.currentTime.getTime(),
        first.record.currentTime.toISOString() + " then " + second.record.currentTime.toISOString());
    assert.ok(Math.abs(second.record.currentTime.getTime() - asked) < 5000, "CurrentTime is now");
    assert.ok(second.record.currentTime.getTime() >= second.record.startTime.getTime());
    assert.strictEqual(second.record.state, second.state, "State as i=2259 says");
});

test("a structure's and an enumeration's DataTypeDefinition describe their values", async () => {
    const [buildInfo, serverState, base] = await session.read(["i=338", "i=852", "i=24"]
        .map((nodeId) => ({ nodeId, attributeId: AttributeIds.DataTypeDefinition })));
    assert.strictEqual(buildInfo.statusCode, StatusCodes.Good);
    const fields = buildInfo.value.value.fields.map((f) => [f.name, f.dataType.toString()]);
    assert.deepStrictEqual(fields, [["ProductUri", "ns=0;i=12"], ["ManufacturerName", "ns=0;i=12"],
        ["ProductName", "ns=0;i=12"], ["SoftwareVersion", "ns=0;i=12"], ["BuildNumber", "ns=0;i=12"],
        ["BuildDate", "ns=0;i=294"]]);
    assert.strictEqual(buildInfo.value.value.defaultEncodingId.toString(), "ns=0;i=340");
    assert.strictEqual(serverState.statusCode, StatusCodes.Good);
    // An Int64 comes as [high, low].
    const int64 = (v) => (Array.isArray(v) ? v[0] * 2 ** 32 + v[1] : Number(v));
    assert.deepStrictEqual(serverState.value.value.fields.slice(0, 2).map((f) => [f.name, int64(f.value)]),
        [["Running", 0], ["Failed", 1]]);
    assert.strictEqual(base.statusCode, StatusCodes.BadAttributeIdInvalid, "BaseDataType defines nothing");
});

test("a reference the nodeset gives at one end is browsed from the other", async () => {
    session.requestedMaxReferencesPerNode = 0;
    const up = await session.browse({
        nodeId: "i=58", browseDirection: BrowseDirection.Inverse, referenceTypeId: "Organizes",
        includeSubtypes: true, nodeClassMask: 0, resultMask: 63,
    });
    assert.strictEqual(up.statusCode, StatusCodes.Good);
    assert.ok(up.references.some((r) => r.nodeId.toString() === "ns=0;i=88"), "BaseObjectType is organized by ObjectTypes");
    const typed = await session.browse({
        nodeId: "i=2004", browseDirection: BrowseDirection.Inverse, referenceTypeId: "HasTypeDefinition",
        includeSubtypes: false, nodeClassMask: 0, resultMask: 63,
    });
    assert.ok(typed.references.some((r) => r.nodeId.toString() === "ns=0;i=2253"), "ServerType types the Server object");
});

test("no method is executable by a session, and a matrix without a value is null", async () => {
    const [executable, userExecutable, matrix, rank] = await session.read([
        { nodeId: "i=11492", attributeId: AttributeIds.Executable },
        { nodeId: "i=11492", attributeId: AttributeIds.UserExecutable },
        { nodeId: "i=24187", attributeId: AttributeIds.Value },
        { nodeId: "i=24187", attributeId: AttributeIds.ValueRank },
    ]);
    assert.strictEqual(executable.statusCode, StatusCodes.Good);
    assert.strictEqual(userExecutable.value.value, false, "Call is not served");
    assert.strictEqual(rank.value.value, 2);
    assert.strictEqual(matrix.statusCode, StatusCodes.Good);
    assert.strictEqual(matrix.value.dataType, DataType.Null, "no scalar stands for a matrix: " + matrix.value.toString());
});
