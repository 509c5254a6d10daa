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
//   {"op":"decodeById","typeId":"i=631","hex":"...","value":false}
//       -> {"ok":true,"name":"ReadRequest","encoding":"binary","hex":"...","consumed":n}
//          the body decoded as the peer's own factory makes it from an encoding id: the
//          structure whose binary encoding id it is ("binary"), or whose XML or JSON
//          encoding id it is ("xml", "json"; the factory constructs only from binary ids,
//          so its structure table is searched for those), or a built-in type under its
//          data type id i=1 to i=25 ("builtin"); "value" adds the decoded value's JSON
//   {"op":"build","typeId":"i=631" or "type":"ReadRequest","value":{field: JSON, ...}}
//       -> {"ok":true,"name":"ReadRequest","hex":"..."}
//          a structure made by the peer and filled field by field (the peer's lowerCamel
//          field names, base type fields included); a field given as null is null, one
//          left out keeps the peer's default, an unknown field name is an error; with
//          "complete": true a field left out anywhere in the value is an error too
//   {"op":"batch","requests":[request, ...]}  -> {"ok":true,"replies":[reply, ...]}
//          every request answered in order, a failing one with its own "ok": false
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
//   XmlElement                            as String (the peer reads it as one)
//   Guid                                  lower-case 8-4-4-4-12 text
//   StatusCode                            its number
//   NodeId                                {"ns": 2, "i": 501}, or "s": text, "g": GUID text,
//                                         "b": hex (or null) in place of "i"
//   ExpandedNodeId                        the same plus "nsu" (text or null) and "svr" (number)
//   QualifiedName                         {"ns": 1, "name": text or null}
//   LocalizedText                         {"locale": text or null, "text": text or null}
//   Variant                               {"type": 0..25, "array": "Scalar"|"Array"|"Matrix",
//                                         "value": value, or list (null: a null array),
//                                         "dims": list or null (matrices only)}
//   DataValue                             {"value": variant or null, "status": number,
//                                         "sourceTimestamp": ticks or null, "sourcePicoseconds":
//                                         the wire field, "serverTimestamp", "serverPicoseconds"}
//   DiagnosticInfo                        {"symbolicId", "namespaceUri", "locale",
//                                         "localizedText": numbers, -1 when absent;
//                                         "additionalInfo": text or null; "innerStatusCode":
//                                         number; "inner": diagnostic info or null}
//   ExtensionObject                       {"typeId": node id, "encoding": 0 or 1, "body": hex
//                                         or null}, plus "structure" when the peer decoded
//                                         the body as a standard structure; to have the
//                                         peer write a structure as the body itself, give
//                                         {"structure": name, "value": its JSON form}
//   a standard structure                  {field: JSON of the field's type, ...}, with the
//                                         peer's field names; enumerations as numbers
//   NumericRange (index range fields)     the text the peer writes for it, or null; the
//                                         peer parses the text and writes its own reading
// The composite forms mirror what the peer holds, not what was on the wire: the peer keeps
// no presence masks and derives them when it writes.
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

// The packages log their warnings with console.log; stdout carries the replies, so every
// console line goes to stderr instead.
for (const level of ["log", "info", "warn", "debug", "trace"]) {
    console[level] = (...args) => process.stderr.write("peer log: " + require("node:util").format(...args) + "\n");
}

let BinaryStream, BinaryStreamSizeCalculator, basic, nodeIds, dataModel, variants, dataValues, extensionObjects, statusCodes;
const versions = {};
try {
    for (const name of packageNames) {
        versions[name] = require(name + "/package.json").version;
    }
    ({ BinaryStream, BinaryStreamSizeCalculator } = require("node-opcua-binary-stream"));
    basic = require("node-opcua-basic-types");
    nodeIds = require("node-opcua-nodeid");
    dataModel = require("node-opcua-data-model");
    variants = require("node-opcua-variant");
    dataValues = require("node-opcua-data-value");
    extensionObjects = require("node-opcua-extension-object");
    statusCodes = require("node-opcua-status-code");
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
function standardFactory() {
    if (!opcuaTypes) opcuaTypes = require("node-opcua-types");
    return require("node-opcua-factory").getStandardDataTypeFactory();
}

// A schema lists only the fields its own type adds; the wire form starts with those of
// its base types (the policy id of every user identity token), so they are gathered
// from the root down.
function allFields(schema) {
    const chain = [];
    for (let s = schema; s; ) {
        chain.unshift(s);
        const base = s.baseType;
        if (!base || base === "ExtensionObject" || base === "Structure" || base === "BaseDataType") break;
        s = standardFactory().hasStructureByTypeName(base) ? standardFactory().getStructuredTypeSchema(base) : null;
    }
    const seen = new Set();
    const fields = [];
    for (const s of chain) {
        for (const f of s.fields || []) {
            if (!seen.has(f.name)) {
                seen.add(f.name);
                fields.push(f);
            }
        }
    }
    return fields;
}

function fieldCodec(f) {
    if (f.category === "enumeration") return integer(-2147483648, 2147483647);
    return codec(f.fieldType);
}

function mapField(f, v, conv) {
    const c = fieldCodec(f);
    if (f.isArray) return v === null || v === undefined ? null : Array.from(v, (e) => c[conv](e));
    return c[conv](v);
}

function structureToJson(o) {
    const j = {};
    for (const f of allFields(o.schema)) j[f.name] = mapField(f, o[f.name], "toJson");
    return j;
}

// Fills a freshly made structure from its JSON form: every field given is set after
// construction, as given. The constructors put their own defaults in place of what they
// are handed (an empty list for null, "" for a null text), so a value built through
// their options could not say "absent". A field the JSON leaves out keeps the
// constructor's default; a name that is not a field of the type is refused, so that a
// typing error in a test table does not pass silently as a default.
// Set while a "build" request with "complete": true runs: every structure in it must then
// give every field, so that no default of the peer's constructors stands in silently.
let everyFieldGiven = false;
function fillStructure(o, j) {
    const name = o.schema.name;
    if (j === null || typeof j !== "object" || Array.isArray(j)) fail(name + ": not a JSON object");
    const fields = allFields(o.schema);
    const names = new Set(fields.map((f) => f.name));
    for (const k of Object.keys(j)) {
        if (!names.has(k)) fail(name + ": no field " + JSON.stringify(k) + " (fields: " + [...names].join(", ") + ")");
    }
    if (everyFieldGiven) {
        const missing = fields.filter((f) => !(f.name in j)).map((f) => f.name);
        if (missing.length) fail(name + ": fields not given: " + missing.join(", "));
    }
    for (const f of fields) {
        if (!(f.name in j)) continue;
        try {
            o[f.name] = mapField(f, j[f.name], "fromJson");
        } catch (e) {
            fail(name + "." + f.name + ": " + e.message);
        }
    }
    return o;
}

function structureCodec(name) {
    standardFactory();
    const Ctor = opcuaTypes[name];
    if (typeof Ctor !== "function" || !Ctor.schema || !Array.isArray(Ctor.schema.fields)) return undefined;
    return {
        read: (stream) => {
            const o = new Ctor();
            o.decode(stream);
            return o;
        },
        write: (o, stream) => o.encode(stream),
        toJson: structureToJson,
        fromJson: (j) => fillStructure(new Ctor(), j),
    };
}

// What the peer's own factory holds for an encoding identifier (a node id text such as
// "i=631", or the JSON form of a node id):
//   - a structure whose binary encoding it is: made by the factory's constructObject;
//   - a structure whose XML or JSON encoding it is: the factory knows those only as
//     fields of the structure's schema, so its structure table is searched for them;
//   - a built-in type under its data type id (i=1 to i=25): the factory's codec of it.
// -> {name, encoding: "binary" | "xml" | "json" | "builtin", make() -> a fresh value,
//     read(stream), write(value, stream), toJson(value)}
function parseNodeId(id) {
    if (typeof id === "string") {
        try {
            return nodeIds.resolveNodeId(id);
        } catch (e) {
            fail("not a node id text: " + JSON.stringify(id) + ": " + e.message);
        }
    }
    return nodeIdFromJson(id, false);
}

function factoryEntry(idJson) {
    const factory = standardFactory();
    const id = parseNodeId(idJson);
    const structure = (encoding, make) => ({
        encoding,
        make,
        read: (stream) => {
            const o = make();
            o.decode(stream);
            return o;
        },
        write: (o, stream) => o.encode(stream),
        toJson: structureToJson,
        nameOf: (o) => o.schema.name,
    });
    if (factory.hasConstructor(id)) return structure("binary", () => factory.constructObject(id));
    for (const info of factory.getStructureIterator()) {
        const sc = info.schema;
        for (const [encoding, key] of [["xml", "encodingDefaultXml"], ["json", "encodingDefaultJson"]]) {
            const e = sc[key];
            if (e && info.constructor && nodeIds.sameNodeId(e, id)) {
                const Ctor = info.constructor;
                return structure(encoding, () => new Ctor());
            }
        }
    }
    if (id.namespace === 0 && id.identifierType === nodeIds.NodeIdType.NUMERIC && id.value >= 1 && id.value <= 25) {
        let b;
        try {
            b = factory.getBuiltInTypeByDataType(id);
        } catch (e) {
            fail("the peer has no built-in type for " + id.toString() + ": " + e.message);
        }
        const json = Object.prototype.hasOwnProperty.call(codecs, b.name) ? codecs[b.name] : null;
        return {
            encoding: "builtin",
            make: () => null,
            read: (stream) => b.decode(stream),
            write: (v, stream) => b.encode(v, stream),
            toJson: (v) => (json ? json.toJson(v) : null),
            nameOf: () => b.name,
        };
    }
    fail("the peer's factory has no type for the encoding id " + id.toString());
}

// An index range: the peer parses the text into its NumericRange and writes it back from
// that, so JSON shows the text the peer writes (null for none).
let numericRangeCodec;
function numericRange() {
    if (!numericRangeCodec) {
        const b = standardFactory().getBuiltInType("NumericRange");
        numericRangeCodec = {
            read: (stream) => b.decode(stream),
            write: (v, stream) => b.encode(v, stream),
            toJson: (v) => {
                const stream = new BinaryStream(bytesFromHex(encodeToHex(numericRangeCodec, v), "range"));
                return basic.decodeString(stream);
            },
            fromJson: (j) => {
                if (j !== null && typeof j !== "string") fail("index range: not a string or null: " + JSON.stringify(j));
                return j === null ? b.defaultValue() : b.coerce(j);
            },
        };
    }
    return numericRangeCodec;
}

function codec(type) {
    if (type === "NumericRange") return numericRange();
    if (typeof type !== "string") fail("no type given");
    const c = Object.prototype.hasOwnProperty.call(codecs, type) ? codecs[type] : structureCodec(type);
    if (!c) fail("unknown type " + JSON.stringify(type));
    return c;
}

// ---- composite built-in types ----------------------------------------------------------

// node-opcua-types is what lets the peer's extension-object decoder recognise the standard
// structures; the codecs that can meet an extension object load it first, so that the
// peer's answer does not depend on which request came before.
let standardTypesLoaded = false;
function loadStandardTypes() {
    if (!standardTypesLoaded) {
        require("node-opcua-types");
        standardTypesLoaded = true;
    }
}

function plainObject(j, what) {
    if (j === null || typeof j !== "object" || Array.isArray(j)) fail(what + ": not a JSON object: " + JSON.stringify(j));
    return j;
}

function field(j, name, conv, fallback) {
    return name in j ? conv(j[name]) : fallback;
}

const uint16 = integer(0, 65535);
const uint32 = integer(0, 4294967295);
const int32 = integer(-2147483648, 2147483647);

const guidCodec = withCodec(basic.decodeGuid, basic.encodeGuid, {
    // the peer holds a GUID as its upper-case text
    toJson: (g) => g.toLowerCase(),
    fromJson: (j) => {
        if (typeof j !== "string" || !require("node-opcua-guid").isValidGuid(j)) fail("not a GUID text: " + JSON.stringify(j));
        return j.toUpperCase();
    },
});

// Node ids: {"ns": n, "i": number} or "s": text, "g": GUID text, "b": hex or null; an
// expanded one adds "nsu" (text or null) and "svr" (number).
function nodeIdToJson(n, expanded) {
    const T = nodeIds.NodeIdType;
    const j = { ns: n.namespace };
    switch (n.identifierType) {
        case T.NUMERIC: j.i = n.value; break;
        case T.STRING: j.s = n.value; break;
        case T.GUID: j.g = String(n.value).toLowerCase(); break;
        case T.BYTESTRING: j.b = n.value === null || n.value === undefined ? null : Buffer.from(n.value).toString("hex"); break;
        default: fail("the peer holds a node id of identifier type " + n.identifierType);
    }
    if (expanded) {
        j.nsu = n.namespaceUri === undefined ? null : n.namespaceUri;
        j.svr = n.serverIndex || 0;
    }
    return j;
}

function nodeIdFromJson(j, expanded) {
    plainObject(j, "node id");
    const T = nodeIds.NodeIdType;
    const kinds = ["i", "s", "g", "b"].filter((k) => k in j);
    if (kinds.length !== 1) fail("node id: want exactly one of i, s, g, b: " + JSON.stringify(j));
    const ns = field(j, "ns", uint16.fromJson, 0);
    let type, value;
    switch (kinds[0]) {
        case "i": type = T.NUMERIC; value = uint32.fromJson(j.i); break;
        case "s": type = T.STRING; value = codecs.String.fromJson(j.s); if (value === null) fail("node id: a null string identifier"); break;
        case "g": type = T.GUID; value = guidCodec.fromJson(j.g); break;
        case "b": type = T.BYTESTRING; value = codecs.ByteString.fromJson(j.b); break;
    }
    const n = expanded
        ? new nodeIds.ExpandedNodeId(type, value, ns, field(j, "nsu", codecs.String.fromJson, null), field(j, "svr", uint32.fromJson, 0))
        : new nodeIds.NodeId(type, value, ns);
    n.value = value;  // the constructor turns a null or empty identifier into its default
    if (expanded) n.namespaceUri = field(j, "nsu", codecs.String.fromJson, null);
    return n;
}

// A status code as its number. The peer only knows the codes of its table; a number that
// is not one is written as it stands.
function statusCodeFromJson(j) {
    const n = uint32.fromJson(j);
    const known = statusCodes.getStatusCodeFromCode(n);
    if (known.value === n) return known;
    return new statusCodes.ConstantStatusCode({ value: n, name: "Unknown0x" + n.toString(16), description: "" });
}

// The peer's data types by built-in type identifier (0 to 25), for variants.
const builtinNames = [
    "Null", "Boolean", "SByte", "Byte", "Int16", "UInt16", "Int32", "UInt32", "Int64", "UInt64", "Float", "Double",
    "String", "DateTime", "Guid", "ByteString", "XmlElement", "NodeId", "ExpandedNodeId", "StatusCode",
    "QualifiedName", "LocalizedText", "ExtensionObject", "DataValue", "Variant", "DiagnosticInfo",
];

function elementCodec(dataType) {
    const name = builtinNames[dataType];
    if (name === undefined) fail("no built-in type " + dataType);
    return codec(name);
}

// {"type": built-in type id, "array": "Scalar" | "Array" | "Matrix", "value": the value, or
// the list of values (null for a null array), "dims": the dimensions of a matrix (a list,
// or null)}.
function variantToJson(v) {
    const A = variants.VariantArrayType;
    const c = elementCodec(v.dataType);
    const j = { type: v.dataType, array: A[v.arrayType] };
    if (v.arrayType === A.Scalar) {
        j.value = c.toJson(v.value === undefined ? null : v.value);
    } else {
        j.value = v.value === null || v.value === undefined ? null : Array.from(v.value, (e) => c.toJson(e));
        if (v.arrayType === A.Matrix) j.dims = v.dimensions === null || v.dimensions === undefined ? null : Array.from(v.dimensions);
    }
    return j;
}

function variantFromJson(j) {
    plainObject(j, "variant");
    const A = variants.VariantArrayType;
    const dataType = integer(0, 25).fromJson(j.type);
    const arrayType = field(j, "array", (a) => {
        if (!(a in A) || typeof A[a] !== "number") fail("variant: no array type " + JSON.stringify(a));
        return A[a];
    }, A.Scalar);
    const c = elementCodec(dataType);
    let value;
    if (arrayType === A.Scalar) {
        value = c.fromJson(j.value === undefined ? null : j.value);
    } else if (j.value === null || j.value === undefined) {
        value = null;
    } else {
        if (!Array.isArray(j.value)) fail("variant: the value of an array is not a list");
        value = j.value.map((e) => c.fromJson(e));
    }
    const options = { dataType, arrayType, value };
    if (arrayType === A.Matrix) {
        const dims = field(j, "dims", (d) => d, null);
        if (dims !== null && !Array.isArray(dims)) fail("variant: dims is not a list");
        options.dimensions = dims === null ? null : dims.map((d) => uint32.fromJson(d));
    }
    return new variants.Variant(options);
}

// The peer keeps a data value's time-stamp as a Date (whole milliseconds) and folds the
// ticks below the millisecond and the picoseconds field into one picosecond count; the
// JSON splits them again: "sourceTimestamp" as ticks (or null), "sourcePicoseconds" as the
// wire field (units of 10 ps).
const PICOSECONDS_PER_TICK_N = 100000;
function stampToJson(date, picoseconds) {
    const pico = picoseconds || 0;
    let ticks = null;
    if (date !== null && date !== undefined) {
        const plain = new Date(date.getTime());
        plain.picoseconds = Math.floor(pico / PICOSECONDS_PER_TICK_N) * PICOSECONDS_PER_TICK_N;
        ticks = dateTime.toJson(plain);
    }
    return [ticks, Math.floor((pico % PICOSECONDS_PER_TICK_N) / 10)];
}

function stampFromJson(ticks, wirePicoseconds) {
    const wire = uint16.fromJson(wirePicoseconds);
    if (ticks === null) return [null, wire * 10];
    const d = dateTime.fromJson(ticks);
    const below = d.picoseconds || 0;
    delete d.picoseconds;
    return [d, below + wire * 10];
}

function dataValueToJson(dv) {
    const [st, sp] = stampToJson(dv.sourceTimestamp, dv.sourcePicoseconds);
    const [vt, vp] = stampToJson(dv.serverTimestamp, dv.serverPicoseconds);
    return {
        value: dv.value === null || dv.value === undefined ? null : variantToJson(dv.value),
        status: dv.statusCode ? dv.statusCode.value : 0,
        sourceTimestamp: st,
        sourcePicoseconds: sp,
        serverTimestamp: vt,
        serverPicoseconds: vp,
    };
}

function dataValueFromJson(j) {
    plainObject(j, "data value");
    const dv = new dataValues.DataValue({});
    dv.value = field(j, "value", (v) => (v === null ? null : variantFromJson(v)), null);
    if (dv.value === null) dv.value = new variants.Variant({ dataType: variants.DataType.Null });
    dv.statusCode = field(j, "status", statusCodeFromJson, statusCodeFromJson(0));
    [dv.sourceTimestamp, dv.sourcePicoseconds] = stampFromJson(field(j, "sourceTimestamp", (t) => t, null), field(j, "sourcePicoseconds", (p) => p, 0));
    [dv.serverTimestamp, dv.serverPicoseconds] = stampFromJson(field(j, "serverTimestamp", (t) => t, null), field(j, "serverPicoseconds", (p) => p, 0));
    return dv;
}

// The peer keeps no mask: an index of -1, a null text, the Good inner status and a null
// inner info are its absent fields, and its writer derives the mask from them.
function diagnosticInfoToJson(d) {
    return {
        symbolicId: d.symbolicId,
        namespaceUri: d.namespaceURI,
        locale: d.locale,
        localizedText: d.localizedText,
        additionalInfo: d.additionalInfo === undefined ? null : d.additionalInfo,
        innerStatusCode: d.innerStatusCode ? d.innerStatusCode.value : 0,
        inner: d.innerDiagnosticInfo ? diagnosticInfoToJson(d.innerDiagnosticInfo) : null,
    };
}

function diagnosticInfoFromJson(j) {
    plainObject(j, "diagnostic info");
    const d = new dataModel.DiagnosticInfo({});
    d.symbolicId = field(j, "symbolicId", int32.fromJson, -1);
    d.namespaceURI = field(j, "namespaceUri", int32.fromJson, -1);
    d.locale = field(j, "locale", int32.fromJson, -1);
    d.localizedText = field(j, "localizedText", int32.fromJson, -1);
    d.additionalInfo = field(j, "additionalInfo", codecs.String.fromJson, null);
    d.innerStatusCode = field(j, "innerStatusCode", statusCodeFromJson, statusCodeFromJson(0));
    d.innerDiagnosticInfo = field(j, "inner", (i) => (i === null ? null : diagnosticInfoFromJson(i)), null);
    return d;
}

// {"typeId": node id, "encoding": 0 or 1, "body": hex or null}, plus "structure": the name
// of the standard structure when the peer decoded the body into one (its "body" is then
// the peer's own encoding of that structure). The peer holds an extension object without
// a body as null, which has no type id, and writes the ids as plain node ids.
function extensionObjectToJson(o) {
    if (o === null || o === undefined) return { typeId: { ns: 0, i: 0 }, encoding: 0, body: null };
    if (o instanceof extensionObjects.OpaqueStructure) {
        return { typeId: nodeIdToJson(o.nodeId, false), encoding: 1, body: o.buffer ? Buffer.from(o.buffer).toString("hex") : null };
    }
    if (o.schema && o.schema.encodingDefaultBinary && typeof o.encode === "function") {
        const body = encodeToHex({ write: (v, s) => v.encode(s) }, o);
        return { typeId: nodeIdToJson(o.schema.encodingDefaultBinary, false), encoding: 1, body, structure: o.schema.name };
    }
    return { bare: true };  // what the peer makes of a body under the type id 0
}

function extensionObjectFromJson(j) {
    plainObject(j, "extension object");
    const encoding = integer(0, 255).fromJson(field(j, "encoding", (e) => e, 1));
    const typeId = nodeIdFromJson(field(j, "typeId", (t) => t, { ns: 0, i: 0 }), false);
    if (encoding === 0) {
        if (typeId.namespace !== 0 || typeId.identifierType !== nodeIds.NodeIdType.NUMERIC || typeId.value !== 0)
            fail("extension object: the peer cannot write a type id without a body");
        return null;
    }
    if (encoding !== 1) fail("extension object: the peer writes only byte-string bodies");
    if ("structure" in j && "value" in j) {
        // the peer makes the structure itself and writes it under the binary encoding id
        // of its schema; a typeId given beside it must be that id. ("structure" without
        // "value" is the decoded form, whose "body" is written as it stands.)
        const c = structureCodec(codecs.String.fromJson(j.structure) || "");
        if (!c) fail("extension object: no standard structure " + JSON.stringify(j.structure));
        const o = c.fromJson(j.value);
        if ("typeId" in j && !nodeIds.sameNodeId(o.schema.encodingDefaultBinary, typeId))
            fail("extension object: " + j.structure + " is written under " + o.schema.encodingDefaultBinary.toString() + ", not " + typeId.toString());
        return o;
    }
    const body = field(j, "body", codecs.ByteString.fromJson, null);
    return new extensionObjects.OpaqueStructure(typeId, body);
}

function withStandardTypes(c) {
    return Object.assign({}, c, {
        read: (stream) => {
            loadStandardTypes();
            return c.read(stream);
        },
        write: (v, stream) => {
            loadStandardTypes();
            return c.write(v, stream);
        },
    });
}

Object.assign(codecs, {
    Null: { read: () => null, write: () => {}, toJson: () => null, fromJson: (j) => {
        if (j !== null) fail("the Null type holds no value");
        return null;
    } },
    // the peer reads an XML element as a String
    XmlElement: withCodec(basic.decodeString, basic.encodeString, codecs.String),
    Guid: guidCodec,
    NodeId: withCodec(basic.decodeNodeId, basic.encodeNodeId, {
        toJson: (n) => nodeIdToJson(n, false),
        fromJson: (j) => nodeIdFromJson(j, false),
    }),
    ExpandedNodeId: withCodec(basic.decodeExpandedNodeId, basic.encodeExpandedNodeId, {
        toJson: (n) => nodeIdToJson(n, true),
        fromJson: (j) => nodeIdFromJson(j, true),
    }),
    StatusCode: withCodec(statusCodes.decodeStatusCode, statusCodes.encodeStatusCode, {
        toJson: (s) => s.value,
        fromJson: statusCodeFromJson,
    }),
    // {"ns": n, "name": text or null}
    QualifiedName: withCodec(dataModel.decodeQualifiedName, dataModel.encodeQualifiedName, {
        toJson: (q) => ({ ns: q.namespaceIndex, name: q.name === undefined ? null : q.name }),
        fromJson: (j) => {
            plainObject(j, "qualified name");
            const q = new dataModel.QualifiedName(null);
            q.namespaceIndex = field(j, "ns", uint16.fromJson, 0);
            q.name = field(j, "name", codecs.String.fromJson, null);  // the constructor would turn "" into null
            return q;
        },
    }),
    // {"locale": text or null, "text": text or null}
    LocalizedText: withCodec(dataModel.decodeLocalizedText, dataModel.encodeLocalizedText, {
        toJson: (l) => ({ locale: l.locale === undefined ? null : l.locale, text: l.text === undefined ? null : l.text }),
        fromJson: (j) => {
            plainObject(j, "localized text");
            const l = new dataModel.LocalizedText(null);
            l.locale = field(j, "locale", codecs.String.fromJson, null);
            l.text = field(j, "text", codecs.String.fromJson, null);
            return l;
        },
    }),
    Variant: withStandardTypes(withCodec(variants.decodeVariant, variants.encodeVariant, {
        toJson: variantToJson,
        fromJson: variantFromJson,
    })),
    DataValue: withStandardTypes(withCodec(dataValues.decodeDataValue, dataValues.encodeDataValue, {
        toJson: dataValueToJson,
        fromJson: dataValueFromJson,
    })),
    DiagnosticInfo: withCodec(dataModel.decodeDiagnosticInfo, dataModel.encodeDiagnosticInfo, {
        toJson: diagnosticInfoToJson,
        fromJson: diagnosticInfoFromJson,
    }),
    ExtensionObject: withStandardTypes(withCodec(extensionObjects.decodeExtensionObject, extensionObjects.encodeExtensionObject, {
        toJson: extensionObjectToJson,
        fromJson: extensionObjectFromJson,
    })),
});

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
        case "decodeById": {
            const e = factoryEntry(req.typeId);
            const stream = new BinaryStream(bytesFromHex(req.hex, "hex"));
            const value = e.read(stream);
            const reply = { ok: true, name: e.nameOf(value), encoding: e.encoding, hex: encodeToHex(e, value), consumed: stream.length };
            if (req.value) reply.value = e.toJson(value);
            return reply;
        }
        case "build": {
            if (!("value" in req)) fail("no value given");
            let o;
            if ("typeId" in req) {
                const e = factoryEntry(req.typeId);
                if (e.encoding === "builtin") fail("build: " + JSON.stringify(req.typeId) + " is a built-in type; use encode");
                o = e.make();
            } else {
                const c = structureCodec(req.type);
                if (!c) fail("build: no standard structure " + JSON.stringify(req.type));
                o = new opcuaTypes[req.type]();
            }
            everyFieldGiven = req.complete === true;
            try {
                fillStructure(o, req.value);
            } finally {
                everyFieldGiven = false;
            }
            return { ok: true, name: o.schema.name, hex: encodeToHex({ write: (v, st) => v.encode(st) }, o) };
        }
        case "batch": {
            if (!Array.isArray(req.requests)) fail("batch: no list of requests");
            return { ok: true, replies: req.requests.map(answer) };
        }
        case "versions":
            return { ok: true, versions };
        default:
            fail("unknown op " + JSON.stringify(req.op));
    }
}

// One reply for one request, failures included, so that a batch answers every request.
function answer(req) {
    let reply;
    try {
        reply = handle(req);
    } catch (e) {
        reply = { ok: false, error: e && e.message ? e.message : String(e) };
    }
    if (req && typeof req === "object" && "id" in req) reply.id = req.id;
    return reply;
}

send({ ok: true, ready: true, versions });

const lines = readline.createInterface({ input: process.stdin, crlfDelay: Infinity });
lines.on("line", (line) => {
    if (line.trim() === "") return;
    let req;
    try {
        req = JSON.parse(line);
    } catch (e) {
        send({ ok: false, error: "not a JSON request: " + e.message });
        return;
    }
    send(answer(req));
});
lines.on("close", () => process.exit(0));
