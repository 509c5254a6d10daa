// Long raw reads of one-second history rows (row i at `at(i)`, a second after row i-1,
// holds the number i) by
// node-opcua-client, checked as they come: a million rows or a month of them is never
// held as a list. Also the server's MaxReturnDataValues, and whether the server runs
// under AddressSanitizer (whose slowness keeps the month's reads to the Release runs).
"use strict";

const assert = require("node:assert");
const fs = require("node:fs");
const { AttributeIds, StatusCodes } = require("node-opcua-client");

// The server's MaxReturnDataValues: no page holds more, whatever the read asks for.
async function maxReturnDataValues(session) {
    const dv = await session.read({ nodeId: "i=11273", attributeId: AttributeIds.Value });
    assert.strictEqual(dv.statusCode.value, StatusCodes.Good.value, dv.statusCode.toString());
    assert.ok(dv.value.value > 0, "a cap is published");
    return dv.value.value;
}

// Reads rows `from` to `to` of `nodeId` (newest first when from > to) in pages of `n`
// values (0: none asked), following each continuation point with the same details, and
// checks every value and source time against the row due next; resolves to the number of
// pages. The start time is in and the end time out, whichever way the read runs, so the
// range ends a row past `to`.
async function expectRows(session, { nodeId, at, from, to, n, what }) {
    const step = from <= to ? 1 : -1;
    const [start, end] = [at(from), at(to + step)];
    const t0 = at(0).getTime();
    let next = from;
    let continuationPoint;
    let pages = 0;
    for (;;) {
        const result = await session.readHistoryValue({ nodeId, continuationPoint }, start, end,
            { numValuesPerNode: n, returnBounds: false });
        ++pages;
        assert.strictEqual(result.statusCode.value, StatusCodes.Good.value, `${what}, page ${pages}: ${result.statusCode}`);
        const got = result.historyData.dataValues || [];
        if (n > 0) assert.ok(got.length <= n, `${what}: page ${pages} holds ${got.length} values`);
        for (const dv of got) {
            if (dv.value.value !== next || dv.sourceTimestamp.getTime() !== t0 + next * 1000)
                assert.fail(`${what}: row ${dv.value.value} at ${dv.sourceTimestamp.toISOString()} where row ${next} was due`);
            next += step;
        }
        continuationPoint = result.continuationPoint;
        if (!continuationPoint || continuationPoint.length === 0) break;
        assert.ok(got.length > 0, `${what}: page ${pages} is empty but has a continuation point`);
    }
    assert.strictEqual(next, to + step, `${what}: ended after row ${next - step}, not ${to}`);
    return pages;
}

// Rows 0 .. rows-1 read three ways, one after the other: in pages of 1000, without a
// count, and newest first without a count; checks each read's number of pages.
async function expectThreeWays(session, nodeId, at, rows, what) {
    const cap = await maxReturnDataValues(session);
    const reads = [
        { how: "by 1000", from: 0, to: rows - 1, n: 1000 },
        { how: "without a count", from: 0, to: rows - 1, n: 0 },
        { how: "newest first without a count", from: rows - 1, to: 0, n: 0 },
    ];
    for (const r of reads) {
        const pages = await expectRows(session, { nodeId, at, ...r, what: `${what} ${r.how}` });
        assert.strictEqual(pages, Math.ceil(rows / (r.n === 0 ? cap : r.n)), `${what} ${r.how}: pages`);
    }
}

// Whether the process maps AddressSanitizer's run-time.
function sanitized(child) {
    return fs.readFileSync(`/proc/${child.pid}/maps`, "utf8").includes("libasan");
}

module.exports = { maxReturnDataValues, expectRows, expectThreeWays, sanitized };
