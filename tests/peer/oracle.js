"use strict";
// Outside codec peer for the binary-encoding checks.
//
// Reads one JSON request per line on stdin and writes one JSON reply per line on stdout:
//
//   {"op":"decode","type":"Int32","hex":"ffffffff"}
//       -> {"ok":true,"value":-1,"hex":"ffffffff","consumed":4}
//          value: what the peer decoded, in the JSON conventions below
//          hex: the peer's own re-encoding of that decoded value
//          consumed: how many of the given bytes the peer's decoder read
//   {"op":"encode","type":"Int32","value":-1}   -> {"ok":true,"hex":"ffffffff"}
//   {"op":"versions"}                           -> {"ok":true,"versions":{"node-opcua-...":"2.x.y",...}}
//   anything that fails                         -> {"ok":false,"error":"..."}
// A request's "id", when present, is echoed in its reply.
//
// The first line written, before any request is read, is {"ok":true,"ready":true,"versions":{...}}
// or, when the packages cannot be loaded, {"ok":false,"error":"..."} and the process ends.
//
// JSON conventions of the values (chosen so that nothing is lost in JSON):
//   Boolean                               true / false
//   SByte Byte Int16 UInt16 Int32 UInt32  JSON integers
//   Int64 UInt64                          decimal strings ("-9223372036854775808")
//   Float Double                          lower-case hex of the IEEE 754 bits, most significant
//                                         byte first ("3ff8000000000000" is 1.5); decode replies
//                                         add "text", the peer's number as JavaScript prints it;
//                                         encode also takes a plain JSON number
//   String                                JSON string, or null
//   ByteString                            lower-case hex of the bytes ("" empty), or null
//   DateTime                              decimal string of the signed 100-ns tick count since
//                                         1601-01-01 UTC; the peer holds a JavaScript Date (whole
//                                         milliseconds) plus a "picoseconds" remainder, which
//                                         together keep every tick exactly
//
// Adding a type: add an entry to `codecs` with read(stream) -> peer value, write(peer value,
// stream), toJson(peer value) -> JSON, fromJson(JSON) -> peer value. Composite types build on
// the entries of their parts through codec(name). A structure name that has no entry but is a
// structure of node-opcua-types is handled by structureCodec, field by field.

const readline = require("node:readline");

function send(obj) {
    process.stdout.write(JSON.stringify(obj) + "\n");
}

const packageNames = [
    "node-opcua-binary-stream",
    "node-opcua-basic-types",
    "node-opcua-date-time",
    "node-opcua-nodeid",
    "node-opcua-guid",
    "node-opcua-status-code",
    "node-opcua-data-model",
    "node-opcua-variant",
    "node-opcua-data-value",
    "node-opcua-extension-object",
    "node-opcua-factory",
    "node-opcua-types",
];

let BinaryStream, BinaryStreamSizeCalculator, basic;
const versions = {};
try {
    for (const name of packageNames) {
        versions[name] = require(name + "/package.json").version;
    }
    ({ BinaryStream, BinaryStreamSizeCalculator } = require("node-opcua-binary-stream"));
    basic = require("node-opcua-basic-types");
} catch (e) {
    send({
        ok: false,
        error: "cannot load the node-opcua packages (run `npm ci --ignore-scripts` in " + __dirname + "): " + e.message,
    });
    process.exit(1);
}

// ---- helpers ---------------------------------------------------------------------------

function fail(message) {
    throw new Error(message);
}

function isHex(s) {
    return typeof s === "string" && s.length % 2 === 0 && /^[0-9a-fA-F]*$/.test(s);
}

function bytesFromHex(s, what) {
    if (!isHex(s)) fail(what + ": not an even-length hex text: " + JSON.stringify(s));
    return Buffer.from(s, "hex");
}

function integer(min, max) {
    return {
        toJson: (v) => v,
        fromJson: (j) => {
            if (!Number.isInteger(j) || j < min || j > max) fail("not an integer in [" + min + ", " + max + "]: " + JSON.stringify(j));
            return j;
        },
    };
}

const TWO32 = 1n << 32n;

// node-opcua holds 64-bit integers as [high, low] pairs of unsigned 32-bit halves.
function wide(signed) {
    const min = signed ? -(1n << 63n) : 0n;
    const max = signed ? (1n << 63n) - 1n : (1n << 64n) - 1n;
    return {
        toJson: (v) => (signed ? basic.Int64ToBigInt(v) : basic.UInt64ToBigInt(v)).toString(),
        fromJson: (j) => {
            if (typeof j !== "string" || !/^-?[0-9]+$/.test(j)) fail("not a decimal string: " + JSON.stringify(j));
            const b = BigInt(j);
            if (b < min || b > max) fail("out of range: " + j);
            const u = BigInt.asUintN(64, b);
            return [Number(u / TWO32), Number(u % TWO32)];
        },
    };
}

function ieee(width) {
    const bitsOf = (v) => {
        const b = Buffer.alloc(width);
        if (width === 4) b.writeFloatBE(v);
        else b.writeDoubleBE(v);
        return b.toString("hex");
    };
    return {
        toJson: bitsOf,
        fromJson: (j) => {
            if (typeof j === "number") return j;
            if (!isHex(j) || j.length !== width * 2) fail("not " + width * 2 + " hex digits of IEEE bits: " + JSON.stringify(j));
            const b = Buffer.from(j, "hex");
            return width === 4 ? b.readFloatBE(0) : b.readDoubleBE(0);
        },
        extra: (v) => ({ text: String(Object.is(v, -0) ? "-0" : v) }),
    };
}

const ZERO_DATE_MS = -11644473600000n;  // 1601-01-01T00:00:00Z in Unix milliseconds
const TICKS_PER_MS = 10000n;
const PICOSECONDS_PER_TICK = 100000n;

const dateTime = {
    toJson: (d) => {
        if (d === null) return "0";
        const ms = d.getTime();
        if (!Number.isFinite(ms)) fail("the peer decoded an invalid Date");
        const pico = BigInt(d.picoseconds || 0);
        return ((BigInt(ms) - ZERO_DATE_MS) * TICKS_PER_MS + pico / PICOSECONDS_PER_TICK).toString();
    },
    fromJson: (j) => {
        if (typeof j !== "string" || !/^-?[0-9]+$/.test(j)) fail("not a decimal tick count: " + JSON.stringify(j));
        const t = BigInt(j);
        if (t < -(1n << 63n) || t >= 1n << 63n) fail("tick count out of the Int64 range: " + j);
        // floor division, so that ticks before 1601 keep a remainder in [0, 10000)
        let ms = t / TICKS_PER_MS;
        let rest = t % TICKS_PER_MS;
        if (rest < 0n) {
            rest += TICKS_PER_MS;
            ms -= 1n;
        }
        const d = new Date(Number(ms + ZERO_DATE_MS));
        d.picoseconds = Number(rest * PICOSECONDS_PER_TICK);
        return d;
    },
};

function withCodec(read, write, json) {
    return Object.assign({ read, write }, json);
}

// ---- the codecs ------------------------------------------------------------------------

const codecs = {
    Boolean: withCodec(basic.decodeBoolean, basic.encodeBoolean, {
        toJson: (v) => v,
        fromJson: (j) => {
            if (typeof j !== "boolean") fail("not a boolean: " + JSON.stringify(j));
            return j;
        },
    }),
    SByte: withCodec(basic.decodeSByte, basic.encodeSByte, integer(-128, 127)),
    Byte: withCodec(basic.decodeByte, basic.encodeByte, integer(0, 255)),
    Int16: withCodec(basic.decodeInt16, basic.encodeInt16, integer(-32768, 32767)),
    UInt16: withCodec(basic.decodeUInt16, basic.encodeUInt16, integer(0, 65535)),
    Int32: withCodec(basic.decodeInt32, basic.encodeInt32, integer(-2147483648, 2147483647)),
    UInt32: withCodec(basic.decodeUInt32, basic.encodeUInt32, integer(0, 4294967295)),
    Int64: withCodec(basic.decodeInt64, basic.encodeInt64, wide(true)),
    UInt64: withCodec(basic.decodeUInt64, basic.encodeUInt64, wide(false)),
    Float: withCodec(basic.decodeFloat, basic.encodeFloat, ieee(4)),
    Double: withCodec(basic.decodeDouble, basic.encodeDouble, ieee(8)),
    String: withCodec(basic.decodeString, basic.encodeString, {
        toJson: (v) => v,
        fromJson: (j) => {
            if (j !== null && typeof j !== "string") fail("not a string or null: " + JSON.stringify(j));
            return j;
        },
    }),
    ByteString: withCodec(basic.decodeByteString, basic.encodeByteString, {
        // the decoder hands out a view into the input; copy it so the value outlives the request
        toJson: (v) => (v === null ? null : Buffer.from(v).toString("hex")),
        fromJson: (j) => (j === null ? null : bytesFromHex(j, "byte string")),
    }),
    DateTime: withCodec(basic.decodeDateTime, basic.encodeDateTime, dateTime),
};

// Structures of node-opcua-types, walked field by field with the codecs of their field
// types. Fields whose type has no entry in `codecs` yet are refused with a clear error.
// node-opcua-types is loaded on first use: it takes most of the peer's start-up time.
let opcuaTypes;
function structureCodec(name) {
    if (!opcuaTypes) opcuaTypes = require("node-opcua-types");
    const Ctor = opcuaTypes[name];
    if (typeof Ctor !== "function" || !Ctor.schema || !Array.isArray(Ctor.schema.fields)) return undefined;
    const fields = Ctor.schema.fields;
    const fieldCodec = (f) => {
        if (f.category === "enumeration") return integer(-2147483648, 2147483647);
        return codec(f.fieldType);
    };
    const mapField = (f, v, conv) => {
        const c = fieldCodec(f);
        if (f.isArray) return v === null || v === undefined ? null : Array.from(v, (e) => c[conv](e));
        return c[conv](v);
    };
    return {
        read: (stream) => {
            const o = new Ctor();
            o.decode(stream);
            return o;
        },
        write: (o, stream) => o.encode(stream),
        toJson: (o) => {
            const j = {};
            for (const f of fields) j[f.name] = mapField(f, o[f.name], "toJson");
            return j;
        },
        fromJson: (j) => {
            if (j === null || typeof j !== "object" || Array.isArray(j)) fail(name + ": not a JSON object");
            const options = {};
            for (const f of fields) {
                if (f.name in j) options[f.name] = mapField(f, j[f.name], "fromJson");
            }
            return new Ctor(options);
        },
    };
}

function codec(type) {
    if (typeof type !== "string") fail("no type given");
    const c = Object.prototype.hasOwnProperty.call(codecs, type) ? codecs[type] : structureCodec(type);
    if (!c) fail("unknown type " + JSON.stringify(type));
    return c;
}

// Sized first: the peer's stream keeps the buffer it was made with and does not grow.
function encodeToHex(c, value) {
    const sizer = new BinaryStreamSizeCalculator();
    c.write(value, sizer);
    const stream = new BinaryStream(sizer.length);
    c.write(value, stream);
    return stream.buffer.subarray(0, stream.length).toString("hex");
}

// ---- the requests ----------------------------------------------------------------------

function handle(req) {
    switch (req.op) {
        case "decode": {
            const c = codec(req.type);
            const stream = new BinaryStream(bytesFromHex(req.hex, "hex"));
            const value = c.read(stream);
            const reply = { ok: true, value: c.toJson(value), hex: encodeToHex(c, value), consumed: stream.length };
            if (c.extra) Object.assign(reply, c.extra(value));
            return reply;
        }
        case "encode": {
            if (!("value" in req)) fail("no value given");
            const c = codec(req.type);
            return { ok: true, hex: encodeToHex(c, c.fromJson(req.value)) };
        }
        case "versions":
            return { ok: true, versions };
        default:
            fail("unknown op " + JSON.stringify(req.op));
    }
}

send({ ok: true, ready: true, versions });

const lines = readline.createInterface({ input: process.stdin, crlfDelay: Infinity });
lines.on("line", (line) => {
    if (line.trim() === "") return;
    let req;
    let reply;
    try {
        req = JSON.parse(line);
        reply = handle(req);
    } catch (e) {
        reply = { ok: false, error: e && e.message ? e.message : String(e) };
    }
    if (req && typeof req === "object" && "id" in req) reply.id = req.id;
    send(reply);
});
lines.on("close", () => process.exit(0));
