// The monitored-items phases of bench.js, and the raw subscription that they (and
// bench/series_items.js) drive: a subscription made with plain CreateSubscription, items
// made with CreateMonitoredItems in batches of 1,000 (the server's per-call limit), and a
// publish loop of our own that keeps a few Publish requests waiting and acknowledges what
// it received. node-opcua's ClientSubscription keeps an object and an event per item,
// which at 10,000 notifications a second makes the client, not the server, the bottleneck.
//
// One run on a fresh server, security None: 10,000 data-change items on ns=1;s=Test.Double
// (the test server's writable Double without hooks), one subscription publishing every
// 100 ms, queue size 1, sampling 1,000 ms:
//   m4  server CPU (ms) spent while the 10,000 items are created, 10 requests of 1,000;
//   m3  the server's VmRSS after the creation (and its first notifications) minus before,
//       per item, in KiB;
//   m1  cores used (server CPU seconds per wall second) while the value stays the same;
//   m2  cores used while a Write changes the value 10 times a second, so every sample
//       is a change (about 10,000 notifications a second);
//   m1b m1 again after the items are made anew with sampling 500 ms.
// Each of m1, m2, m1b lasts BENCH_MON_SECONDS (20).
"use strict";

const {
    AttributeIds, DataType, MonitoringMode, StatusCodes, TimestampsToReturn,
} = require("node-opcua-client");
const { cpuMicros, threadCpuMicros, rssKiB, sleep, withServer } = require("./bench_common");

const doubleNode = "ns=1;s=Test.Double";
const itemCount = 10000;
const batchSize = 1000;
const seconds = Number(process.env.BENCH_MON_SECONDS || 20);
const settleMs = 2000;

// A subscription without node-opcua's publish engine, and its publish loop.
class RawSubscription {
    constructor(session, inFlight = 4) {
        this.session = session;
        this.inFlight = inFlight;
        this.id = 0;
        this.acks = [];
        this.notifications = 0;
        this.waiting = 0;
        this.stopping = false;
        this.error = null;
        this.drained = null;
        this.onItems = null; // called with each DataChangeNotification's monitoredItems
    }

    async create(publishingInterval) {
        const res = await this.session.createSubscription({
            requestedPublishingInterval: publishingInterval,
            requestedLifetimeCount: 600,
            requestedMaxKeepAliveCount: 20,
            maxNotificationsPerPublish: 0,
            publishingEnabled: true,
            priority: 0,
        });
        if (res.revisedPublishingInterval !== publishingInterval)
            throw new Error(`publishing interval revised to ${res.revisedPublishingInterval}`);
        this.id = res.subscriptionId;
        for (let i = 0; i < this.inFlight; i++) this.publish();
    }

    publish() {
        this.waiting++;
        const acks = this.acks.splice(0);
        this.session.publish({ subscriptionAcknowledgements: acks }, (err, res) => {
            this.waiting--;
            if (this.stopping) {
                if (this.waiting === 0 && this.drained) this.drained();
                return;
            }
            if (err) {
                this.error = this.error || err;
                return;
            }
            const message = res.notificationMessage;
            const data = message.notificationData || [];
            for (const d of data) {
                if (!d || !d.monitoredItems) continue;
                this.notifications += d.monitoredItems.length;
                if (this.onItems) this.onItems(d.monitoredItems);
            }
            if (data.length > 0) this.acks.push({ subscriptionId: res.subscriptionId, sequenceNumber: message.sequenceNumber });
            this.publish();
        });
    }

    check() {
        if (this.error) throw new Error("publish failed: " + this.error.message);
    }

    // Resolves once `count` more notifications than `from` have arrived.
    async waitFor(from, count, timeoutMs = 60000) {
        const deadline = Date.now() + timeoutMs;
        while (this.notifications - from < count) {
            this.check();
            if (Date.now() > deadline)
                throw new Error(`${this.notifications - from} of ${count} notifications in ${timeoutMs} ms`);
            await sleep(20);
        }
    }

    // Creates `nodeIds.length` Value items in batches, checks that each is Good with the
    // requested settings, and resolves to their ids.
    async createItems(nodeIds, samplingInterval, queueSize = 1, firstHandle = 1) {
        const ids = [];
        for (let i = 0; i < nodeIds.length; i += batchSize) {
            const itemsToCreate = nodeIds.slice(i, i + batchSize).map((nodeId, k) => ({
                itemToMonitor: { nodeId, attributeId: AttributeIds.Value },
                monitoringMode: MonitoringMode.Reporting,
                requestedParameters: {
                    clientHandle: firstHandle + i + k, samplingInterval, queueSize, discardOldest: true, filter: null,
                },
            }));
            const res = await this.session.createMonitoredItems({
                subscriptionId: this.id, timestampsToReturn: TimestampsToReturn.Both, itemsToCreate,
            });
            for (const r of res.results) {
                if (r.statusCode.value !== StatusCodes.Good.value) throw new Error("item not created: " + r.statusCode.toString());
                if (r.revisedSamplingInterval !== samplingInterval || r.revisedQueueSize !== queueSize)
                    throw new Error(`item revised to ${r.revisedSamplingInterval} ms, queue ${r.revisedQueueSize}`);
                ids.push(r.monitoredItemId);
            }
        }
        return ids;
    }

    async deleteItems(ids) {
        for (let i = 0; i < ids.length; i += batchSize) {
            const res = await this.session.deleteMonitoredItems({ subscriptionId: this.id, monitoredItemIds: ids.slice(i, i + batchSize) });
            for (const r of res.results) if (r.value !== StatusCodes.Good.value) throw new Error("item not deleted: " + r.toString());
        }
    }

    // Deletes the subscription and waits until the server has answered every waiting Publish.
    async close() {
        this.stopping = true;
        const drained = new Promise((resolve) => (this.drained = resolve));
        await this.session.deleteSubscriptions({ subscriptionIds: [this.id] });
        if (this.waiting > 0) await Promise.race([drained, sleep(10000)]);
    }
}

// Server CPU seconds per wall second over `ms` while `during(deadline)` runs (it resolves by
// the deadline). Read to the nanosecond from the live threads' schedstat: the new build
// spends some 100 ms in 20 s here, which 10 ms ticks would give to within 10 %. Should a
// thread end within the span (its time then missing from that reading), the process's
// tick count, which keeps it, is taken instead.
async function coresUsed(pid, ms, during = (deadline) => sleep(deadline - Date.now())) {
    const ticks0 = cpuMicros(pid);
    const fine0 = threadCpuMicros(pid);
    const t0 = Date.now();
    await during(t0 + ms);
    const fine = threadCpuMicros(pid) - fine0;
    const ticks = cpuMicros(pid) - ticks0;
    const used = ticks - fine > 20000 ? ticks : fine; // more than two ticks apart
    return used / ((Date.now() - t0) * 1000);
}

// Writes a new value to the Double 10 times a second until the deadline.
async function writeTenPerSecond(session, deadline) {
    const t0 = Date.now();
    for (let k = 1; Date.now() < deadline; k++) {
        const status = await session.write({
            nodeId: doubleNode, attributeId: AttributeIds.Value,
            value: { value: { dataType: DataType.Double, value: k + Math.random() } },
        });
        if (status.value !== StatusCodes.Good.value) throw new Error("write failed: " + status.toString());
        await sleep(Math.max(0, Math.min(t0 + k * 100, deadline) - Date.now()));
    }
}

// key, title with its unit, digits in the table.
const monitoredPhases = [
    ["m1", "cores used, value static (10,000 items, 1 s)", 4],
    ["m1b", "cores used, value static (10,000 items, 500 ms)", 4],
    ["m2", "cores used, 10 writes/s (10,000 items, 1 s)", 4],
    ["m3", "KiB of RSS per item", 3],
    ["m4", "server CPU ms to create 10,000 items (1,000 per request)", 1],
];

// One fresh server: the figure of every phase in `keys` (a subset of monitoredPhases' keys).
async function monitoredRun(tmp, command, keys) {
    return withServer(tmp, command, {}, async ({ session, pid }) => {
        const dv = await session.read({ nodeId: doubleNode, attributeId: AttributeIds.Value });
        if (dv.statusCode.value !== StatusCodes.Good.value || dv.value.dataType !== DataType.Double)
            throw new Error(`${doubleNode} is not a readable Double: ${dv.toString()}`);
        const got = {};
        const nodes = Array.from({ length: itemCount }, () => doubleNode);
        const sub = new RawSubscription(session);
        await sub.create(100);
        await sleep(settleMs);
        const rss0 = rssKiB(pid);
        let from = sub.notifications;
        const cpu0 = threadCpuMicros(pid);
        let ids = await sub.createItems(nodes, 1000);
        got.m4 = (threadCpuMicros(pid) - cpu0) / 1000;
        await sub.waitFor(from, itemCount); // every item's first value
        await sleep(settleMs);
        got.m3 = (rssKiB(pid) - rss0) / itemCount;
        const ms = seconds * 1000;
        if (keys.includes("m1")) got.m1 = await coresUsed(pid, ms);
        if (keys.includes("m2")) {
            from = sub.notifications;
            got.m2 = await coresUsed(pid, ms, (deadline) => writeTenPerSecond(session, deadline));
            console.error(`m2: ${((sub.notifications - from) / seconds).toFixed(0)} notifications/s received`);
        }
        if (keys.includes("m1b")) {
            await sub.deleteItems(ids);
            from = sub.notifications;
            ids = await sub.createItems(nodes, 500, 1, itemCount + 1);
            await sub.waitFor(from, itemCount);
            await sleep(settleMs);
            got.m1b = await coresUsed(pid, ms);
        }
        sub.check();
        await sub.close();
        return Object.fromEntries(keys.map((k) => [k, got[k]]));
    });
}

module.exports = { RawSubscription, coresUsed, doubleNode, monitoredPhases, monitoredRun, writeTenPerSecond };
