// Subscriptions as node-opcua-client meets them on the test server: revised values,
// keep-alives at (KeepAliveCount + 1) x PublishingInterval, acknowledgements and
// Republish of numbers not in the retransmission queue, and terminate and session close.
//
// Run by CTest: UA_TEST_SERVER names the server program; it is started here on a free
// port and ended at the end, also when a check fails.
"use strict";

const { test, before, after } = require("node:test");
const assert = require("node:assert");
const fs = require("node:fs");
const { ClientSubscription, StatusCodes } = require("node-opcua-client");
const { startServer, stopServer, newClient, tempDir } = require("./ua_server");

let server;
let url;
let serverError = () => "";
const tmp = tempDir("velmora-subscriptions-");

before(async () => {
    ({ child: server, url, stderr: serverError } = await startServer(process.env.UA_TEST_SERVER));
});

after(async () => {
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

test("a subscription without items sees keep-alives every (KeepAliveCount + 1) x PublishingInterval", async () => {
    await withSession(async (session) => {
        const subscription = ClientSubscription.create(session, {
            requestedPublishingInterval: 200,
            requestedLifetimeCount: 60,
            // The client raises anything below 3 to 3.
            requestedMaxKeepAliveCount: 3,
            maxNotificationsPerPublish: 0,
            publishingEnabled: true,
            priority: 1,
        });
        await new Promise((resolve, reject) => {
            subscription.once("started", resolve);
            subscription.once("internal_error", reject);
        });
        assert.strictEqual(subscription.publishingInterval, 200);
        assert.strictEqual(subscription.maxKeepAliveCount, 3);
        const times = [];
        await new Promise((resolve, reject) => {
            const timer = setTimeout(() => reject(new Error("only " + times.length + " keep-alives in 10 s")), 10000);
            subscription.on("keepalive", () => {
                times.push(Date.now());
                if (times.length === 6) {
                    clearTimeout(timer);
                    resolve();
                }
            });
        });
        const gaps = times.slice(1).map((t, i) => t - times[i]);
        // (3 + 1) x 200 ms between keep-alives.
        const mean = gaps.reduce((a, b) => a + b, 0) / gaps.length;
        assert.ok(mean > 650 && mean < 950, "mean gap " + mean + " ms, gaps " + gaps.join(", "));
        // terminate deletes the subscription and resolves.
        await subscription.terminate();
    });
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
