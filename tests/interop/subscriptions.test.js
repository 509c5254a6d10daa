// Subscriptions as node-opcua-client meets them on the test server: revised values,
// keep-alives at KeepAliveCount x PublishingInterval, acknowledgements and
// Republish, terminate and session close, the time-stamps of notifications, refused
// filters, and an answer to every Publish request when nothing is left to answer it.
//
// Run by CTest: UA_TEST_SERVER names the server program; it is started here on a free
// port and ended at the end, also when a check fails.
"use strict";

const { test, before, after } = require("node:test");
const assert = require("node:assert");
const fs = require("node:fs");
const path = require("node:path");
const {
    AttributeIds,
    ClientMonitoredItem,
    ClientSubscription,
    CreateMonitoredItemsRequest,
    CreateSubscriptionRequest,
    DataChangeFilter,
    DataType,
    DeleteSubscriptionsRequest,
    MessageSecurityMode,
    ModifyMonitoredItemsRequest,
    PublishRequest,
    RepublishRequest,
    SecurityPolicy,
    SetPublishingModeRequest,
    StatusCodes,
    TimestampsToReturn,
} = require("node-opcua-client");
const { startServer, stopServer, newClient, tempDir } = require("./ua_server");

let server;
let url;
let serverError = () => "";
const tmp = tempDir("velmora-subscriptions-");

let expiryStarted;  // startExpiry's promise
let expiring;  // what it opened, until the test that looks at it has closed it

before(async () => {
    ({ child: server, url, stderr: serverError } = await startServer(process.env.UA_TEST_SERVER));
    expiryStarted = startExpiry();
    await expiryStarted;
});

after(async () => {
    if (expiring) await expiring.client.disconnect().catch(() => {});
    if (server) {
        const code = await stopServer(server);
        assert.strictEqual(code, 0, "server exit code; stderr: " + serverError());
    }
    fs.rmSync(tmp, { recursive: true, force: true });
});

// Runs `body` with an anonymous session, then closes the session and disconnects.
async function withSession(body) {
    const client = await newClient(tmp, "velmora-subscriptions-test");
    await client.connect(url);
    try {
        const session = await client.createSession();
        try {
            await body(session);
        } finally {
            await session.close();
        }
    } finally {
        await client.disconnect();
    }
}

function call(session, name, request) {
    return new Promise((resolve, reject) => {
        session[name](request, (err, response) => (err ? reject(err) : resolve(response)));
    });
}

test("a subscription asking for 1000 ms and no counts is revised to 1000, 10, 3", async () => {
    await withSession(async (session) => {
        const res = await session.createSubscription({
            requestedPublishingInterval: 1000,
            requestedLifetimeCount: 0,
            requestedMaxKeepAliveCount: 0,
            maxNotificationsPerPublish: 0,
            publishingEnabled: true,
            priority: 0,
        });
        assert.strictEqual(res.responseHeader.serviceResult.value, StatusCodes.Good.value);
        assert.strictEqual(res.revisedPublishingInterval, 1000);
        assert.strictEqual(res.revisedLifetimeCount, 10);
        assert.strictEqual(res.revisedMaxKeepAliveCount, 3);
        const id = res.subscriptionId;

        // The first tick answers with a keep-alive numbered 1 that enters no queue.
        const first = await call(session, "publish", { subscriptionAcknowledgements: [] });
        assert.strictEqual(first.subscriptionId, id);
        assert.strictEqual(first.notificationMessage.sequenceNumber, 1);
        assert.ok(!first.notificationMessage.notificationData || first.notificationMessage.notificationData.length === 0);
        assert.deepStrictEqual(first.availableSequenceNumbers || [], []);

        // Acknowledging a number that is not in the queue is reported, the request still waits.
        const second = await call(session, "publish", {
            subscriptionAcknowledgements: [
                { subscriptionId: id, sequenceNumber: 1 },
                { subscriptionId: id + 1000, sequenceNumber: 1 },
            ],
        });
        assert.deepStrictEqual(
            second.results.map((r) => r.value),
            [StatusCodes.BadSequenceNumberUnknown.value, StatusCodes.BadSubscriptionIdInvalid.value],
        );
        await assert.rejects(call(session, "republish", { subscriptionId: id, retransmitSequenceNumber: 1 }), /BadMessageNotAvailable/);

        const del = await session.deleteSubscriptions({ subscriptionIds: [id + 1000, id] });
        assert.deepStrictEqual(
            del.results.map((r) => r.value),
            [StatusCodes.BadNoSubscription.value, StatusCodes.Good.value],
        );
    });
});

test("a subscription without items sees a keep-alive every KeepAliveCount x PublishingInterval", async () => {
    // Raw requests: the client's own subscription raises a keep-alive count below 3 to 3.
    const interval = 200;
    for (const count of [1, 3]) {
        await withSession(async (session) => {
            const res = await session.createSubscription({
                requestedPublishingInterval: interval,
                requestedLifetimeCount: 60,
                requestedMaxKeepAliveCount: count,
                maxNotificationsPerPublish: 0,
                publishingEnabled: true,
                priority: 0,
            });
            assert.strictEqual(res.revisedPublishingInterval, interval);
            assert.strictEqual(res.revisedMaxKeepAliveCount, count);
            // Two requests wait at every tick, so each keep-alive leaves when it falls due.
            const times = [];
            await new Promise((resolve, reject) => {
                const timer = setTimeout(() => reject(new Error("only " + times.length + " keep-alives in 20 s")), 20000);
                const ask = () => call(session, "publish", { subscriptionAcknowledgements: [] }).then((r) => {
                    if (times.length >= 7) return;
                    assert.strictEqual(r.subscriptionId, res.subscriptionId);
                    assert.ok(!r.notificationMessage.notificationData || r.notificationMessage.notificationData.length === 0);
                    times.push(Date.now());
                    if (times.length === 7) {
                        clearTimeout(timer);
                        resolve();
                    } else {
                        ask();
                    }
                }, reject);
                ask();
                ask();
            });
            const gaps = times.slice(1).map((t, i) => t - times[i]);
            const mean = gaps.reduce((a, b) => a + b, 0) / gaps.length;
            const want = count * interval;
            assert.ok(mean > want * 0.75 && mean < want + 120,
                "count " + count + ": mean gap " + mean + " ms, want " + want + ", gaps " + gaps.join(", "));
            await session.deleteSubscriptions({ subscriptionIds: [res.subscriptionId] });
        });
    }
});

test("session.close() with a live subscription resolves and the session's subscriptions go", async () => {
    const client = await newClient(tmp, "velmora-subscriptions-test");
    await client.connect(url);
    try {
        const session = await client.createSession();
        const subscription = ClientSubscription.create(session, {
            requestedPublishingInterval: 100,
            requestedLifetimeCount: 100,
            requestedMaxKeepAliveCount: 3,
            publishingEnabled: true,
        });
        await new Promise((resolve) => subscription.once("started", resolve));
        await session.close(true);

        // A new session finds no subscription left on the server.
        const again = await client.createSession();
        try {
            await assert.rejects(call(again, "publish", { subscriptionAcknowledgements: [] }), /BadNoSubscription/);
        } finally {
            await again.close();
        }
    } finally {
        await client.disconnect();
    }
});

// Sends `request` raw on `session`: resolves, never rejects, to { status, response, at },
// `status` the service result's name and `at` when the answer came.
function send(session, request) {
    return new Promise((resolve) => {
        session.performMessageTransaction(request, (err, response) => {
            const at = Date.now();
            const result = err ? err.response?.responseHeader?.serviceResult : response?.responseHeader?.serviceResult;
            resolve({ status: result ? result.name : String(err && err.message), response, at });
        });
    });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A subscription without items publishing every `interval` ms, made raw so that no
// client engine sends Publish requests of its own: its revised values.
async function rawSubscription(session, interval) {
    const { status, response } = await send(session, new CreateSubscriptionRequest({
        requestedPublishingInterval: interval,
        requestedLifetimeCount: 0,
        requestedMaxKeepAliveCount: 3,
        publishingEnabled: true,
    }));
    assert.strictEqual(status, "Good");
    return response;
}

// `n` Publish requests sent together: their answers' promises.
function publishes(session, n) {
    return Array.from({ length: n }, () => send(session, new PublishRequest({ subscriptionAcknowledgements: [] })));
}

// Whether each promise is still unanswered after `ms`.
async function stillWaiting(answers, ms) {
    const waiting = Symbol("waiting");
    await sleep(ms);
    return Promise.all(answers.map((a) => Promise.race([a, Promise.resolve(waiting)]).then((r) => r === waiting)));
}

const testDouble = "ns=1;s=Test.Double";

// A data change filter as the client would not send it: `trigger` and `deadbandType` set
// after the checks of its constructor.
function filter(trigger, deadbandType) {
    const f = new DataChangeFilter({ trigger: 1, deadbandType: 0, deadbandValue: 0 });
    f.trigger = trigger;
    f.deadbandType = deadbandType;
    return f;
}

function itemParameters(clientHandle, f) {
    return { clientHandle, samplingInterval: 50, queueSize: 1, discardOldest: true, filter: f };
}

// Items on Test.Double of `sub`, one per parameters: the service's answer.
function createItems(session, sub, timestampsToReturn, parameters) {
    return send(session, new CreateMonitoredItemsRequest({
        subscriptionId: sub.subscriptionId,
        timestampsToReturn,
        itemsToCreate: parameters.map((requestedParameters) => ({
            itemToMonitor: { nodeId: testDouble, attributeId: AttributeIds.Value },
            monitoringMode: 2,  // Reporting
            requestedParameters,
        })),
    }));
}

// Writes `value` to Test.Double with a source time-stamp of a minute ago: that time.
// Each write has a source time of its own: the history refuses a second value at a time
// it holds one for, and the write with it.
let writes = 0;
async function writeDouble(session, value) {
    const sourceTimestamp = new Date(Math.floor(Date.now() / 1000) * 1000 - 60000 + ++writes);
    const status = await session.write({
        nodeId: testDouble,
        attributeId: AttributeIds.Value,
        value: { value: { dataType: DataType.Double, value }, sourceTimestamp },
    });
    assert.strictEqual(status, StatusCodes.Good);
    return sourceTimestamp;
}

// Publishes (acknowledging what it got) until a data change of `value` comes: that
// notification's data value, its message's sequence number and when it came.
async function publishUntil(session, value) {
    let ack = [];
    const deadline = Date.now() + 5000;
    while (Date.now() < deadline) {
        const { status, response, at } = await send(session, new PublishRequest({ subscriptionAcknowledgements: ack }));
        assert.strictEqual(status, "Good");
        const message = response.notificationMessage;
        ack = [];
        for (const n of message.notificationData || []) {
            ack = [{ subscriptionId: response.subscriptionId, sequenceNumber: message.sequenceNumber }];
            for (const item of n.monitoredItems || []) {
                if (item.value.value.value === value) return { dv: item.value, sequenceNumber: message.sequenceNumber, at };
            }
        }
    }
    throw new Error("no data change of " + value + " within 5 s");
}

test("notifications carry the time-stamps asked for, and ModifyMonitoredItems changes them", async () => {
    await withSession(async (session) => {
        const sub = await rawSubscription(session, 100);
        const created = await createItems(session, sub, TimestampsToReturn.Source, [itemParameters(7, null)]);
        assert.strictEqual(created.status, "Good");
        assert.strictEqual(created.response.results[0].statusCode.name, "Good");
        const itemId = created.response.results[0].monitoredItemId;
        const modify = async (timestampsToReturn) => {
            const { status, response } = await send(session, new ModifyMonitoredItemsRequest({
                subscriptionId: sub.subscriptionId,
                timestampsToReturn,
                itemsToModify: [{ monitoredItemId: itemId, requestedParameters: itemParameters(7, null) }],
            }));
            assert.strictEqual(status, "Good");
            assert.strictEqual(response.results[0].statusCode.name, "Good");
        };
        // Source, then Both, then Source again: the server time-stamp comes and goes.
        const steps = [[null, false], [TimestampsToReturn.Both, true], [TimestampsToReturn.Source, false]];
        let value = 1000 + Math.random();
        for (const [timestampsToReturn, server] of steps) {
            if (timestampsToReturn !== null) await modify(timestampsToReturn);
            value += 1;
            const written = Date.now();
            const source = await writeDouble(session, value);
            const { dv, at } = await publishUntil(session, value);
            const label = "after " + JSON.stringify(timestampsToReturn);
            assert.strictEqual(dv.sourceTimestamp.getTime(), source.getTime(), label);
            if (!server) {
                assert.strictEqual(dv.serverTimestamp, null, label);
                continue;
            }
            // The time it was sampled: after the write, before the answer.
            assert.ok(dv.serverTimestamp, label + ": a server time-stamp");
            const t = dv.serverTimestamp.getTime();
            assert.ok(t >= written - 1 && t <= at, label + ": server time " + dv.serverTimestamp.toISOString());
        }
    });
});

test("a monitored ServerStatus record reports its CurrentTime as it advances", async () => {
    await withSession(async (session) => {
        const subscription = ClientSubscription.create(session, {
            requestedPublishingInterval: 100,
            requestedLifetimeCount: 100,
            requestedMaxKeepAliveCount: 10,
            maxNotificationsPerPublish: 0,
            publishingEnabled: true,
            priority: 1,
        });
        const item = ClientMonitoredItem.create(subscription, { nodeId: "i=2256", attributeId: AttributeIds.Value },
            { samplingInterval: 100, queueSize: 1, discardOldest: true }, TimestampsToReturn.Neither);
        const times = [];
        await new Promise((resolve, reject) => {
            const timer = setTimeout(() => reject(new Error("only " + times.length + " changes of ServerStatus in 10 s")), 10000);
            item.on("changed", (dv) => {
                times.push(dv.value.value.currentTime.getTime());
                if (times.length === 3) {
                    clearTimeout(timer);
                    resolve();
                }
            });
        });
        assert.ok(times[1] > times[0] && times[2] > times[1], "CurrentTime " + times.join(", "));
        await subscription.terminate();
    });
});

test("a filter with an unknown trigger or deadband type is refused, when made and when modified", async () => {
    await withSession(async (session) => {
        const sub = await rawSubscription(session, 100);
        const cases = [
            [filter(3, 0), "BadMonitoredItemFilterInvalid"],
            [filter(1, 7), "BadDeadbandFilterInvalid"],
            [filter(1, 3), "BadDeadbandFilterInvalid"],
            [filter(2, 0), "Good"],
        ];
        const created = await createItems(session, sub, TimestampsToReturn.Both,
            cases.map(([f], i) => itemParameters(i, f)));
        assert.strictEqual(created.status, "Good");
        assert.deepStrictEqual(created.response.results.map((r) => r.statusCode.name), cases.map(([, s]) => s));
        assert.deepStrictEqual(created.response.results.slice(0, 3).map((r) => r.monitoredItemId), [0, 0, 0]);
        const itemId = created.response.results[3].monitoredItemId;
        const modified = await send(session, new ModifyMonitoredItemsRequest({
            subscriptionId: sub.subscriptionId,
            timestampsToReturn: TimestampsToReturn.Both,
            itemsToModify: cases.map(([f]) => ({ monitoredItemId: itemId, requestedParameters: itemParameters(9, f) })),
        }));
        assert.strictEqual(modified.status, "Good");
        assert.deepStrictEqual(modified.response.results.map((r) => r.statusCode.name), cases.map(([, s]) => s));
    });
});

test("Republish hands a message out again until it is acknowledged; SetPublishingMode of no ids does nothing", async () => {
    await withSession(async (session) => {
        const sub = await rawSubscription(session, 100);
        const created = await createItems(session, sub, TimestampsToReturn.Both, [itemParameters(1, null)]);
        assert.strictEqual(created.response.results[0].statusCode.name, "Good");
        const value = 2000 + Math.random();
        await writeDouble(session, value);
        const { sequenceNumber } = await publishUntil(session, value);
        const republish = () => send(session, new RepublishRequest({
            subscriptionId: sub.subscriptionId,
            retransmitSequenceNumber: sequenceNumber,
        }));
        for (let i = 0; i < 2; ++i) {
            const { status, response } = await republish();
            assert.strictEqual(status, "Good", "republish " + (i + 1));
            assert.strictEqual(response.notificationMessage.sequenceNumber, sequenceNumber);
            const items = response.notificationMessage.notificationData[0].monitoredItems;
            assert.strictEqual(items[items.length - 1].value.value.value, value);
        }
        const acked = await send(session, new PublishRequest({
            subscriptionAcknowledgements: [{ subscriptionId: sub.subscriptionId, sequenceNumber }],
        }));
        assert.deepStrictEqual(acked.response.results.map((r) => r.name), ["Good"]);
        assert.strictEqual((await republish()).status, "BadMessageNotAvailable");

        const none = await send(session, new SetPublishingModeRequest({ publishingEnabled: false, subscriptionIds: [] }));
        assert.strictEqual(none.status, "BadNothingToDo");
    });
});

// A client (not connected) under one security setting; all share one certificate, made
// by the first call (before any other uses it).
let pki;
async function securedClient(mode, policy) {
    if (!pki) {
        pki = path.join(tmp, "pki-every-publish");
        await newClient(tmp, "velmora-subscriptions-test", MessageSecurityMode.None, SecurityPolicy.None, pki);
    }
    return newClient(tmp, "velmora-subscriptions-test", mode, policy, pki);
}

// The session whose subscription is left to expire, made as the server starts so that
// the wait for the server's ten-second lifetime runs beside the tests before the one that
// looks at it: { client, session, other, sub, madeAt }. `other`, a second session of the
// client, holds a subscription all along.
async function startExpiry() {
    const client = await securedClient(MessageSecurityMode.SignAndEncrypt, SecurityPolicy.Aes128_Sha256_RsaOaep);
    await client.connect(url);
    const expiry = { client };
    expiring = expiry;
    expiry.session = await client.createSession();
    expiry.other = await client.createSession();
    await rawSubscription(expiry.other, 30000);
    expiry.sub = await rawSubscription(expiry.session, 100);
    expiry.madeAt = Date.now();
    return expiry;
}

// Publish requests kept waiting by a subscription that publishes every 30 s, each case
// over its own security setting and all at the same time: whatever takes the session's
// last subscription away, or the session itself, answers every waiting request within a
// second. A subscription left without requests until it expires answers the first one
// after with its status change, and the rest are refused at once.
test("every waiting Publish request is answered when nothing is left to answer it", { concurrency: true }, async (t) => {
    const over = (mode, policy) => ({ mode: MessageSecurityMode[mode], policy: SecurityPolicy[policy] });
    const cases = [
        ["the session closed", over("None", "None")],
        ["the last subscription deleted", over("Sign", "Basic256Sha256")],
        ["the session timed out", over("SignAndEncrypt", "Aes256_Sha256_RsaPss")],
    ];
    const run = {
        async "the session closed"(session) {
            await rawSubscription(session, 30000);
            const answers = publishes(session, 3);
            assert.deepStrictEqual(await stillWaiting(answers, 300), [true, true, true]);
            const asked = Date.now();
            const closed = session.close(true).then(() => Date.now());
            const got = await Promise.all(answers);
            const closedAt = await closed;
            for (const a of got) {
                assert.strictEqual(a.status, "BadSessionClosed");
                assert.ok(a.at - asked < 1000, "answered " + (a.at - asked) + " ms after the close");
                assert.ok(a.at <= closedAt, "answered before the CloseSession reply");
            }
            return true;  // closed
        },
        async "the last subscription deleted"(session) {
            const sub = await rawSubscription(session, 30000);
            const answers = publishes(session, 3);
            assert.deepStrictEqual(await stillWaiting(answers, 300), [true, true, true]);
            const asked = Date.now();
            const deleted = await send(session, new DeleteSubscriptionsRequest({ subscriptionIds: [sub.subscriptionId] }));
            assert.strictEqual(deleted.status, "Good");
            for (const a of await Promise.all(answers)) {
                assert.strictEqual(a.status, "BadNoSubscription");
                assert.ok(a.at - asked < 1000, "answered " + (a.at - asked) + " ms after the delete");
                assert.ok(a.at <= deleted.at, "answered before the DeleteSubscriptions reply");
            }
        },
        async "the session timed out"(session) {
            await rawSubscription(session, 30000);
            const sent = Date.now();
            const answers = publishes(session, 3);
            // The server sweeps timed-out sessions once a second.
            for (const a of await Promise.all(answers)) {
                assert.strictEqual(a.status, "BadSessionClosed");
                const after = a.at - sent - session.timeout;
                assert.ok(after > -100 && after < 1500, "answered " + after + " ms after the session's timeout");
            }
            return true;  // the server closed it
        },
    };
    const subtests = cases.map(([name, { mode, policy }]) => t.test(name, async () => {
        const client = await securedClient(mode, policy);
        client.requestedSessionTimeout = name === "the session timed out" ? 1000 : 60000;
        await client.connect(url);
        try {
            const session = await client.createSession();
            let closed = false;
            try {
                closed = await run[name](session);
            } finally {
                if (!closed) await session.close();
            }
        } finally {
            await client.disconnect();
        }
    }));
    subtests.push(t.test("the last subscription expired", async () => {
        const { client, session, other, sub, madeAt } = await expiryStarted;
        try {
            const lifetime = sub.revisedLifetimeCount * sub.revisedPublishingInterval;
            assert.ok(lifetime >= 1000 && lifetime <= 15000, "lifetime " + lifetime + " ms");
            await sleep(madeAt + lifetime + 1000 - Date.now());
            const asked = Date.now();
            const got = await Promise.all(publishes(session, 3));
            for (const a of got) assert.ok(a.at - asked < 1000, "answered " + (a.at - asked) + " ms after it was sent");
            assert.deepStrictEqual(got.map((a) => a.status), ["Good", "BadNoSubscription", "BadNoSubscription"]);
            const message = got[0].response.notificationMessage;
            assert.strictEqual(got[0].response.subscriptionId, sub.subscriptionId);
            assert.strictEqual(message.notificationData.length, 1);
            assert.strictEqual(message.notificationData[0].constructor.name, "StatusChangeNotification");
            assert.strictEqual(message.notificationData[0].status.name, "BadTimeout");
            await other.close();
            await session.close();
        } finally {
            expiring = null;
            await client.disconnect();
        }
    }));
    await Promise.all(subtests);
});
