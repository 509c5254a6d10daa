"""A raw-bytes OPC UA binary client for hostile-peer tests.

Everything on the wire is written here by hand so that a test can send exactly what a
broken or malicious client would: any message type and chunk type, any channel id, token
id, sequence number or size, a Renew under another policy, a signature that does not
match. The layers are kept apart so a test picks the level it needs:

    TestServer           runs ua_test_server, reads its "ready" line, kills it by pid
    Writer / Reader      the built-in types of the binary encoding
    Connection           TCP framing: HEL, ACK, ERR, raw chunks, receive with a timeout
    SecureChannel        OPN Issue/Renew, MSG and CLO under every policy and mode
    Session helpers      GetEndpoints, CreateSession, ActivateSession, Read, Write, ...
    make_certificate     throwaway RSA client certificates

Only the standard library and `cryptography` are used.
"""

from __future__ import annotations

import datetime as _dt
import hashlib
import hmac
import os
import selectors
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import time
import unittest
import uuid
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Callable, Iterable, Optional

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding as asym_padding
from cryptography.hazmat.primitives.asymmetric import rsa
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.x509.oid import NameOID

# ---------------------------------------------------------------------------------------
# Constants

REPO_ROOT = Path(__file__).resolve().parents[2]

# Message security modes.
MODE_INVALID, MODE_NONE, MODE_SIGN, MODE_SIGN_AND_ENCRYPT = 0, 1, 2, 3
# OpenSecureChannel request types.
ISSUE, RENEW = 0, 1
# User token types.
TOKEN_ANONYMOUS, TOKEN_USERNAME, TOKEN_CERTIFICATE, TOKEN_ISSUED = 0, 1, 2, 3
# Attribute ids used most.
ATTR_NODE_ID, ATTR_BROWSE_NAME, ATTR_DISPLAY_NAME, ATTR_VALUE = 1, 3, 4, 13

CURRENT_TIME = "i=2258"
TEST_DOUBLE = "ns=1;s=Test.Double"
TEST_USER, TEST_PASSWORD = "user1", "password1"


class Id:
    """Binary encoding ids (namespace 0, numeric) of the structures the harness speaks."""

    ServiceFault = 397
    AnonymousIdentityToken = 321
    UserNameIdentityToken = 324
    X509IdentityToken = 327
    GetEndpointsRequest, GetEndpointsResponse = 428, 431
    FindServersRequest, FindServersResponse = 422, 425
    OpenSecureChannelRequest, OpenSecureChannelResponse = 446, 449
    CloseSecureChannelRequest, CloseSecureChannelResponse = 452, 455
    CreateSessionRequest, CreateSessionResponse = 461, 464
    ActivateSessionRequest, ActivateSessionResponse = 467, 470
    CloseSessionRequest, CloseSessionResponse = 473, 476
    BrowseRequest, BrowseResponse = 527, 530
    ReadRequest, ReadResponse = 631, 634
    WriteRequest, WriteResponse = 673, 676


# The status codes tests meet most; `status_name` falls back to hex for the rest.
STATUS = {
    0x00000000: "Good",
    0x80000000: "Bad",
    0x80010000: "BadUnexpectedError",
    0x80020000: "BadInternalError",
    0x80030000: "BadOutOfMemory",
    0x80040000: "BadResourceUnavailable",
    0x80050000: "BadCommunicationError",
    0x80060000: "BadEncodingError",
    0x80070000: "BadDecodingError",
    0x80080000: "BadEncodingLimitsExceeded",
    0x800B0000: "BadServiceUnsupported",
    0x800C0000: "BadShutdown",
    0x80100000: "BadTooManyOperations",
    0x80120000: "BadCertificateInvalid",
    0x80130000: "BadSecurityChecksFailed",
    0x80140000: "BadCertificateTimeInvalid",
    0x80150000: "BadCertificateIssuerTimeInvalid",
    0x80160000: "BadCertificateHostNameInvalid",
    0x80170000: "BadCertificateUriInvalid",
    0x80180000: "BadCertificateUseNotAllowed",
    0x80190000: "BadCertificateIssuerUseNotAllowed",
    0x801A0000: "BadCertificateUntrusted",
    0x801B0000: "BadCertificateRevocationUnknown",
    0x801C0000: "BadCertificateIssuerRevocationUnknown",
    0x801D0000: "BadCertificateRevoked",
    0x801E0000: "BadCertificateIssuerRevoked",
    0x801F0000: "BadUserAccessDenied",
    0x80200000: "BadIdentityTokenInvalid",
    0x80210000: "BadIdentityTokenRejected",
    0x80220000: "BadSecureChannelIdInvalid",
    0x80230000: "BadInvalidTimestamp",
    0x80240000: "BadNonceInvalid",
    0x80250000: "BadSessionIdInvalid",
    0x80260000: "BadSessionClosed",
    0x80270000: "BadSessionNotActivated",
    0x802A0000: "BadRequestHeaderInvalid",
    0x80330000: "BadNodeIdInvalid",
    0x80340000: "BadNodeIdUnknown",
    0x80350000: "BadAttributeIdInvalid",
    0x803A0000: "BadNotReadable",
    0x803B0000: "BadNotWritable",
    0x803D0000: "BadNotSupported",
    0x80530000: "BadRequestTypeInvalid",
    0x80540000: "BadSecurityModeRejected",
    0x80550000: "BadSecurityPolicyRejected",
    0x80560000: "BadTooManySessions",
    0x80570000: "BadUserSignatureInvalid",
    0x80580000: "BadApplicationSignatureInvalid",
    0x80740000: "BadTypeMismatch",
    0x807D0000: "BadTcpServerTooBusy",
    0x807E0000: "BadTcpMessageTypeInvalid",
    0x807F0000: "BadTcpSecureChannelUnknown",
    0x80800000: "BadTcpMessageTooLarge",
    0x80810000: "BadTcpNotEnoughResources",
    0x80820000: "BadTcpInternalError",
    0x80830000: "BadTcpEndpointUrlInvalid",
    0x80850000: "BadRequestTimeout",
    0x80860000: "BadSecureChannelClosed",
    0x80870000: "BadSecureChannelTokenUnknown",
    0x80880000: "BadSequenceNumberInvalid",
    0x80AB0000: "BadInvalidArgument",
    0x80AC0000: "BadConnectionRejected",
    0x80B70000: "BadMaxConnectionsReached",
    0x80B80000: "BadRequestTooLarge",
    0x80B90000: "BadResponseTooLarge",
    0x80BE0000: "BadProtocolVersionUnsupported",
    0x80E60000: "BadSecurityModeInsufficient",
    0x810D0000: "BadCertificateChainIncomplete",
    0x81140000: "BadCertificatePolicyCheckFailed",
}
S = {v: k for k, v in STATUS.items()}  # name -> code, e.g. S["BadTcpMessageTooLarge"]


def status_name(code: int) -> str:
    return STATUS.get(code, f"0x{code:08X}")


def is_bad(code: int) -> bool:
    return (code & 0x80000000) != 0


class UaError(Exception):
    """A reply that the harness cannot go on with (wrong type, bad status, no reply)."""


class DecodeError(UaError):
    pass


# ---------------------------------------------------------------------------------------
# Built-in types

_EPOCH = _dt.datetime(1601, 1, 1, tzinfo=_dt.timezone.utc)


def datetime_to_ticks(t: Optional[_dt.datetime]) -> int:
    if t is None:
        return 0
    if t.tzinfo is None:
        t = t.replace(tzinfo=_dt.timezone.utc)
    d = t - _EPOCH
    return (d.days * 86400 + d.seconds) * 10_000_000 + d.microseconds * 10


def ticks_to_datetime(ticks: int) -> Optional[_dt.datetime]:
    if ticks <= 0:
        return None
    return _EPOCH + _dt.timedelta(microseconds=ticks // 10)


def now_ticks() -> int:
    return datetime_to_ticks(_dt.datetime.now(_dt.timezone.utc))


@dataclass(frozen=True)
class NodeId:
    """A NodeId; `identifier` is int, str, uuid.UUID or bytes. `encoding` forces a wire
    form (0 two-byte, 1 four-byte, 2 numeric, 3 string, 4 guid, 5 byte string); None picks
    the shortest one that holds the value."""

    namespace: int = 0
    identifier: Any = 0
    encoding: Optional[int] = field(default=None, compare=False)

    @staticmethod
    def parse(s: "str | NodeId | int") -> "NodeId":
        if isinstance(s, NodeId):
            return s
        if isinstance(s, int):
            return NodeId(0, s)
        ns = 0
        rest = s
        if rest.startswith("ns="):
            head, rest = rest.split(";", 1)
            ns = int(head[3:])
        kind, value = rest[0], rest[2:]
        if rest[1] != "=":
            raise ValueError(f"bad NodeId text {s!r}")
        if kind == "i":
            return NodeId(ns, int(value))
        if kind == "s":
            return NodeId(ns, value)
        if kind == "g":
            return NodeId(ns, uuid.UUID(value))
        if kind == "b":
            import base64

            return NodeId(ns, base64.b64decode(value))
        raise ValueError(f"bad NodeId text {s!r}")

    def __str__(self) -> str:
        prefix = f"ns={self.namespace};" if self.namespace else ""
        v = self.identifier
        if isinstance(v, int):
            return f"{prefix}i={v}"
        if isinstance(v, str):
            return f"{prefix}s={v}"
        if isinstance(v, uuid.UUID):
            return f"{prefix}g={v}"
        import base64

        return f"{prefix}b={base64.b64encode(v).decode()}"

    def is_null(self) -> bool:
        return self.namespace == 0 and self.identifier in (0, "", b"", None)


NULL_NODE = NodeId(0, 0)


@dataclass
class ExpandedNodeId:
    node: NodeId
    namespace_uri: Optional[str] = None
    server_index: int = 0


@dataclass
class QualifiedName:
    namespace: int = 0
    name: Optional[str] = None


@dataclass
class LocalizedText:
    text: Optional[str] = None
    locale: Optional[str] = None


@dataclass
class ExtensionObject:
    type_id: NodeId = NULL_NODE
    encoding: int = 0  # 0 no body, 1 binary, 2 XML
    body: Optional[bytes] = None


class VariantType:
    Null, Boolean, SByte, Byte, Int16, UInt16, Int32, UInt32 = 0, 1, 2, 3, 4, 5, 6, 7
    Int64, UInt64, Float, Double, String, DateTime, Guid, ByteString = 8, 9, 10, 11, 12, 13, 14, 15
    XmlElement, NodeId, ExpandedNodeId, StatusCode, QualifiedName = 16, 17, 18, 19, 20
    LocalizedText, ExtensionObject, DataValue, Variant, DiagnosticInfo = 21, 22, 23, 24, 25


@dataclass
class Variant:
    type: int = VariantType.Null
    value: Any = None
    is_array: bool = False
    dimensions: Optional[list[int]] = None

    @staticmethod
    def double(v: float) -> "Variant":
        return Variant(VariantType.Double, float(v))

    @staticmethod
    def int32(v: int) -> "Variant":
        return Variant(VariantType.Int32, v)

    @staticmethod
    def string(v: Optional[str]) -> "Variant":
        return Variant(VariantType.String, v)

    @staticmethod
    def boolean(v: bool) -> "Variant":
        return Variant(VariantType.Boolean, bool(v))


@dataclass
class DataValue:
    value: Optional[Variant] = None
    status: Optional[int] = None
    source_timestamp: Optional[int] = None
    source_picoseconds: Optional[int] = None
    server_timestamp: Optional[int] = None
    server_picoseconds: Optional[int] = None

    @property
    def status_code(self) -> int:
        return self.status or 0


@dataclass
class DiagnosticInfo:
    symbolic_id: Optional[int] = None
    namespace_uri: Optional[int] = None
    locale: Optional[int] = None
    localized_text: Optional[int] = None
    additional_info: Optional[str] = None
    inner_status: Optional[int] = None
    inner: Optional["DiagnosticInfo"] = None


class Writer:
    """Appends the binary encoding of built-in types to a bytearray."""

    def __init__(self) -> None:
        self.buf = bytearray()

    def bytes(self) -> bytes:
        return bytes(self.buf)

    def raw(self, b: bytes) -> "Writer":
        self.buf += b
        return self

    def _p(self, fmt: str, v: Any) -> "Writer":
        self.buf += struct.pack("<" + fmt, v)
        return self

    def boolean(self, v: bool) -> "Writer":
        return self._p("B", 1 if v else 0)

    def sbyte(self, v: int) -> "Writer":
        return self._p("b", v)

    def byte(self, v: int) -> "Writer":
        return self._p("B", v)

    def int16(self, v: int) -> "Writer":
        return self._p("h", v)

    def uint16(self, v: int) -> "Writer":
        return self._p("H", v)

    def int32(self, v: int) -> "Writer":
        return self._p("i", v)

    def uint32(self, v: int) -> "Writer":
        return self._p("I", v)

    def int64(self, v: int) -> "Writer":
        return self._p("q", v)

    def uint64(self, v: int) -> "Writer":
        return self._p("Q", v)

    def float(self, v: float) -> "Writer":
        return self._p("f", v)

    def double(self, v: float) -> "Writer":
        return self._p("d", v)

    def string(self, v: Optional[str]) -> "Writer":
        if v is None:
            return self.int32(-1)
        b = v.encode("utf-8")
        return self.int32(len(b)).raw(b)

    def bytestring(self, v: Optional[bytes]) -> "Writer":
        if v is None:
            return self.int32(-1)
        return self.int32(len(v)).raw(v)

    def datetime(self, v: "int | _dt.datetime | None") -> "Writer":
        ticks = v if isinstance(v, int) else datetime_to_ticks(v)
        return self.int64(ticks)

    def guid(self, g: uuid.UUID) -> "Writer":
        return self.raw(g.bytes_le)

    def status(self, v: int) -> "Writer":
        return self.uint32(v)

    def nodeid(self, n: "NodeId | str | int", _flags: int = 0) -> "Writer":
        n = NodeId.parse(n)
        v, ns = n.identifier, n.namespace
        enc = n.encoding
        if enc is None:
            if isinstance(v, int):
                enc = 0 if ns == 0 and 0 <= v <= 255 else 1 if ns <= 255 and 0 <= v <= 0xFFFF else 2
            elif isinstance(v, str):
                enc = 3
            elif isinstance(v, uuid.UUID):
                enc = 4
            else:
                enc = 5
        self.byte(enc | _flags)
        if enc == 0:
            self.byte(v)
        elif enc == 1:
            self.byte(ns).uint16(v)
        elif enc == 2:
            self.uint16(ns).uint32(v)
        elif enc == 3:
            self.uint16(ns).string(v)
        elif enc == 4:
            self.uint16(ns).guid(v)
        elif enc == 5:
            self.uint16(ns).bytestring(v)
        else:
            raise ValueError(f"NodeId encoding {enc}")
        return self

    def expanded_nodeid(self, e: ExpandedNodeId) -> "Writer":
        flags = (0x80 if e.namespace_uri is not None else 0) | (0x40 if e.server_index else 0)
        self.nodeid(e.node, flags)
        if e.namespace_uri is not None:
            self.string(e.namespace_uri)
        if e.server_index:
            self.uint32(e.server_index)
        return self

    def qualified_name(self, q: QualifiedName) -> "Writer":
        return self.uint16(q.namespace).string(q.name)

    def localized_text(self, t: LocalizedText) -> "Writer":
        mask = (1 if t.locale is not None else 0) | (2 if t.text is not None else 0)
        self.byte(mask)
        if t.locale is not None:
            self.string(t.locale)
        if t.text is not None:
            self.string(t.text)
        return self

    def extension_object(self, e: Optional[ExtensionObject]) -> "Writer":
        if e is None:
            e = ExtensionObject()
        self.nodeid(e.type_id).byte(e.encoding)
        if e.encoding:
            self.bytestring(e.body or b"")
        return self

    def extension_body(self, type_id: int, body: bytes) -> "Writer":
        return self.extension_object(ExtensionObject(NodeId(0, type_id), 1, body))

    def diagnostic_info(self, d: Optional[DiagnosticInfo]) -> "Writer":
        if d is None:
            return self.byte(0)
        mask = 0
        for bit, v in ((1, d.symbolic_id), (2, d.namespace_uri), (4, d.localized_text), (8, d.locale),
                       (0x10, d.additional_info), (0x20, d.inner_status), (0x40, d.inner)):
            if v is not None:
                mask |= bit
        self.byte(mask)
        for v in (d.symbolic_id, d.namespace_uri, d.locale, d.localized_text):
            if v is not None:
                self.int32(v)
        if d.additional_info is not None:
            self.string(d.additional_info)
        if d.inner_status is not None:
            self.uint32(d.inner_status)
        if d.inner is not None:
            self.diagnostic_info(d.inner)
        return self

    def _scalar(self, t: int, v: Any) -> None:
        T = VariantType
        simple = {T.Boolean: self.boolean, T.SByte: self.sbyte, T.Byte: self.byte, T.Int16: self.int16,
                  T.UInt16: self.uint16, T.Int32: self.int32, T.UInt32: self.uint32, T.Int64: self.int64,
                  T.UInt64: self.uint64, T.Float: self.float, T.Double: self.double, T.String: self.string,
                  T.DateTime: self.datetime, T.Guid: self.guid, T.ByteString: self.bytestring,
                  T.XmlElement: self.bytestring, T.NodeId: self.nodeid, T.ExpandedNodeId: self.expanded_nodeid,
                  T.StatusCode: self.status, T.QualifiedName: self.qualified_name,
                  T.LocalizedText: self.localized_text, T.ExtensionObject: self.extension_object,
                  T.DataValue: self.data_value, T.Variant: self.variant, T.DiagnosticInfo: self.diagnostic_info}
        simple[t](v)

    def variant(self, v: Optional[Variant]) -> "Writer":
        if v is None or v.type == VariantType.Null:
            return self.byte(0)
        mask = v.type | (0x80 if v.is_array else 0) | (0x40 if v.dimensions is not None else 0)
        self.byte(mask)
        if v.is_array:
            if v.value is None:
                self.int32(-1)
            else:
                self.int32(len(v.value))
                for x in v.value:
                    self._scalar(v.type, x)
        else:
            self._scalar(v.type, v.value)
        if v.dimensions is not None:
            self.array(v.dimensions, self.int32)
        return self

    def data_value(self, d: DataValue) -> "Writer":
        mask = 0
        for bit, x in ((1, d.value), (2, d.status), (4, d.source_timestamp), (0x10, d.source_picoseconds),
                       (8, d.server_timestamp), (0x20, d.server_picoseconds)):
            if x is not None:
                mask |= bit
        self.byte(mask)
        if d.value is not None:
            self.variant(d.value)
        if d.status is not None:
            self.uint32(d.status)
        if d.source_timestamp is not None:
            self.int64(d.source_timestamp)
        if d.source_picoseconds is not None:
            self.uint16(d.source_picoseconds)
        if d.server_timestamp is not None:
            self.int64(d.server_timestamp)
        if d.server_picoseconds is not None:
            self.uint16(d.server_picoseconds)
        return self

    def array(self, items: Optional[Iterable[Any]], fn: Callable[[Any], Any]) -> "Writer":
        if items is None:
            return self.int32(-1)
        items = list(items)
        self.int32(len(items))
        for x in items:
            fn(x)
        return self


class Reader:
    """Reads the binary encoding of built-in types; every count is checked against the
    bytes left so a hostile reply cannot make the harness allocate without bound."""

    def __init__(self, data: bytes, pos: int = 0) -> None:
        self.data = bytes(data)
        self.pos = pos

    def left(self) -> int:
        return len(self.data) - self.pos

    def rest(self) -> bytes:
        b = self.data[self.pos:]
        self.pos = len(self.data)
        return b

    def take(self, n: int) -> bytes:
        if n < 0 or n > self.left():
            raise DecodeError(f"need {n} bytes at {self.pos}, have {self.left()}")
        b = self.data[self.pos:self.pos + n]
        self.pos += n
        return b

    def _u(self, fmt: str, n: int) -> Any:
        return struct.unpack("<" + fmt, self.take(n))[0]

    def boolean(self) -> bool:
        return self._u("B", 1) != 0

    def sbyte(self) -> int:
        return self._u("b", 1)

    def byte(self) -> int:
        return self._u("B", 1)

    def int16(self) -> int:
        return self._u("h", 2)

    def uint16(self) -> int:
        return self._u("H", 2)

    def int32(self) -> int:
        return self._u("i", 4)

    def uint32(self) -> int:
        return self._u("I", 4)

    def int64(self) -> int:
        return self._u("q", 8)

    def uint64(self) -> int:
        return self._u("Q", 8)

    def float(self) -> float:
        return self._u("f", 4)

    def double(self) -> float:
        return self._u("d", 8)

    def bytestring(self) -> Optional[bytes]:
        n = self.int32()
        if n < 0:
            return None
        return self.take(n)

    def string(self) -> Optional[str]:
        b = self.bytestring()
        return None if b is None else b.decode("utf-8", errors="replace")

    def datetime(self) -> int:
        return self.int64()

    def guid(self) -> uuid.UUID:
        return uuid.UUID(bytes_le=self.take(16))

    def status(self) -> int:
        return self.uint32()

    def _nodeid(self) -> tuple[NodeId, int]:
        b = self.byte()
        enc, flags = b & 0x3F, b & 0xC0
        if enc == 0:
            n = NodeId(0, self.byte(), 0)
        elif enc == 1:
            ns = self.byte()
            n = NodeId(ns, self.uint16(), 1)
        elif enc == 2:
            ns = self.uint16()
            n = NodeId(ns, self.uint32(), 2)
        elif enc == 3:
            ns = self.uint16()
            n = NodeId(ns, self.string(), 3)
        elif enc == 4:
            ns = self.uint16()
            n = NodeId(ns, self.guid(), 4)
        elif enc == 5:
            ns = self.uint16()
            n = NodeId(ns, self.bytestring(), 5)
        else:
            raise DecodeError(f"NodeId encoding byte 0x{b:02x}")
        return n, flags

    def nodeid(self) -> NodeId:
        n, flags = self._nodeid()
        if flags:
            raise DecodeError("NodeId with ExpandedNodeId flags")
        return n

    def expanded_nodeid(self) -> ExpandedNodeId:
        n, flags = self._nodeid()
        e = ExpandedNodeId(n)
        if flags & 0x80:
            e.namespace_uri = self.string()
        if flags & 0x40:
            e.server_index = self.uint32()
        return e

    def qualified_name(self) -> QualifiedName:
        ns = self.uint16()
        return QualifiedName(ns, self.string())

    def localized_text(self) -> LocalizedText:
        mask = self.byte()
        t = LocalizedText()
        if mask & 1:
            t.locale = self.string()
        if mask & 2:
            t.text = self.string()
        return t

    def extension_object(self) -> ExtensionObject:
        tid = self.nodeid()
        enc = self.byte()
        body = self.bytestring() if enc in (1, 2) else None
        if enc not in (0, 1, 2):
            raise DecodeError(f"ExtensionObject encoding {enc}")
        return ExtensionObject(tid, enc, body)

    def diagnostic_info(self, depth: int = 0) -> DiagnosticInfo:
        if depth > 16:
            raise DecodeError("DiagnosticInfo nested too deep")
        mask = self.byte()
        d = DiagnosticInfo()
        if mask & 1:
            d.symbolic_id = self.int32()
        if mask & 2:
            d.namespace_uri = self.int32()
        if mask & 8:
            d.locale = self.int32()
        if mask & 4:
            d.localized_text = self.int32()
        if mask & 0x10:
            d.additional_info = self.string()
        if mask & 0x20:
            d.inner_status = self.uint32()
        if mask & 0x40:
            d.inner = self.diagnostic_info(depth + 1)
        return d

    def _scalar(self, t: int, depth: int) -> Any:
        T = VariantType
        if t == T.DataValue:
            return self.data_value(depth + 1)
        if t == T.Variant:
            return self.variant(depth + 1)
        if t == T.DiagnosticInfo:
            return self.diagnostic_info(depth + 1)
        fns = {T.Boolean: self.boolean, T.SByte: self.sbyte, T.Byte: self.byte, T.Int16: self.int16,
               T.UInt16: self.uint16, T.Int32: self.int32, T.UInt32: self.uint32, T.Int64: self.int64,
               T.UInt64: self.uint64, T.Float: self.float, T.Double: self.double, T.String: self.string,
               T.DateTime: self.datetime, T.Guid: self.guid, T.ByteString: self.bytestring,
               T.XmlElement: self.bytestring, T.NodeId: self.nodeid, T.ExpandedNodeId: self.expanded_nodeid,
               T.StatusCode: self.status, T.QualifiedName: self.qualified_name,
               T.LocalizedText: self.localized_text, T.ExtensionObject: self.extension_object}
        if t not in fns:
            raise DecodeError(f"Variant type {t}")
        return fns[t]()

    def variant(self, depth: int = 0) -> Variant:
        if depth > 16:
            raise DecodeError("Variant nested too deep")
        mask = self.byte()
        t = mask & 0x3F
        v = Variant(t)
        if t == 0:
            return v
        if mask & 0x80:
            n = self.int32()
            v.is_array = True
            if n >= 0:
                if n > self.left():
                    raise DecodeError(f"array of {n} with {self.left()} bytes left")
                v.value = [self._scalar(t, depth) for _ in range(n)]
        else:
            v.value = self._scalar(t, depth)
        if mask & 0x40:
            v.dimensions = self.array(self.int32)
        return v

    def data_value(self, depth: int = 0) -> DataValue:
        mask = self.byte()
        d = DataValue()
        if mask & 1:
            d.value = self.variant(depth + 1)
        if mask & 2:
            d.status = self.uint32()
        if mask & 4:
            d.source_timestamp = self.int64()
        if mask & 0x10:
            d.source_picoseconds = self.uint16()
        if mask & 8:
            d.server_timestamp = self.int64()
        if mask & 0x20:
            d.server_picoseconds = self.uint16()
        return d

    def array(self, fn: Callable[[], Any]) -> Optional[list[Any]]:
        n = self.int32()
        if n < 0:
            return None
        if n > self.left():
            raise DecodeError(f"array of {n} with {self.left()} bytes left")
        return [fn() for _ in range(n)]


# ---------------------------------------------------------------------------------------
# Request and response headers

@dataclass
class RequestHeader:
    authentication_token: NodeId = NULL_NODE
    timestamp: Optional[int] = None  # ticks; None means now
    request_handle: int = 0
    return_diagnostics: int = 0
    audit_entry_id: Optional[str] = None
    timeout_hint: int = 10000
    additional_header: Optional[ExtensionObject] = None

    def encode(self, w: Writer) -> Writer:
        w.nodeid(self.authentication_token)
        w.int64(now_ticks() if self.timestamp is None else self.timestamp)
        w.uint32(self.request_handle).uint32(self.return_diagnostics).string(self.audit_entry_id)
        w.uint32(self.timeout_hint).extension_object(self.additional_header)
        return w


@dataclass
class ResponseHeader:
    timestamp: int = 0
    request_handle: int = 0
    service_result: int = 0
    service_diagnostics: Optional[DiagnosticInfo] = None
    string_table: Optional[list[Optional[str]]] = None
    additional_header: Optional[ExtensionObject] = None

    @staticmethod
    def decode(r: Reader) -> "ResponseHeader":
        h = ResponseHeader()
        h.timestamp = r.int64()
        h.request_handle = r.uint32()
        h.service_result = r.uint32()
        h.service_diagnostics = r.diagnostic_info()
        h.string_table = r.array(r.string)
        h.additional_header = r.extension_object()
        return h


# ---------------------------------------------------------------------------------------
# The server under test

def server_binary() -> str:
    p = os.environ.get("UA_TEST_SERVER")
    if p:
        return p
    return str(REPO_ROOT / "build" / "ua_test_server")


class TestServer:
    """Runs ua_test_server for the length of a `with` block.

    Its PKI folder is a fresh temporary folder unless `pki` is given, so tests can find the
    server's cert.pem and put certificates in trust-list folders below it. Standard error
    goes to a file, read by `log()`. The process is ended by its own pid: SIGTERM, then
    SIGKILL if it does not exit in time."""

    __test__ = False  # not a unittest case despite the name

    def __init__(self, *args: str, pki: Optional[str] = None, log: bool = False,
                 ready_timeout: float = 60.0, binary: Optional[str] = None) -> None:
        self.args = list(args)
        self.binary = binary or server_binary()
        self.ready_timeout = ready_timeout
        self._own_pki = pki is None
        self.pki = Path(pki) if pki else Path(tempfile.mkdtemp(prefix="uaraw-pki."))
        self.with_log = log
        self.proc: Optional[subprocess.Popen[bytes]] = None
        self.url = ""
        self.host = ""
        self.port = 0
        fd, path = tempfile.mkstemp(prefix="uaraw-stderr.")
        os.close(fd)
        self._stderr_path = Path(path)

    def start(self) -> "TestServer":
        cmd = [self.binary, "--pki", str(self.pki)] + (["--log"] if self.with_log else []) + self.args
        self._stderr = open(self._stderr_path, "wb")
        self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=self._stderr, stdin=subprocess.DEVNULL)
        try:
            line = self._read_ready()
        except BaseException:
            self.stop()
            raise
        self.url = line.split(" ", 1)[1].strip()
        hostport = self.url.split("//", 1)[1].split("/", 1)[0]
        self.host, port = hostport.rsplit(":", 1)
        self.port = int(port)
        return self

    def _read_ready(self) -> str:
        assert self.proc and self.proc.stdout
        deadline = time.monotonic() + self.ready_timeout
        fd = self.proc.stdout.fileno()
        buf = b""
        with selectors.DefaultSelector() as sel:
            sel.register(fd, selectors.EVENT_READ)
            while True:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise UaError(f"ua_test_server printed no ready line in {self.ready_timeout}s: {self.log()}")
                if sel.select(left):
                    chunk = os.read(fd, 4096)
                    if not chunk:
                        self.proc.wait(5)
                        raise UaError(f"ua_test_server exited ({self.proc.returncode}): {self.log()}")
                    buf += chunk
                    for ln in buf.decode(errors="replace").splitlines():
                        if ln.startswith("ready opc.tcp://"):
                            return ln

    def log(self) -> str:
        try:
            return self._stderr_path.read_text(errors="replace")
        except OSError:
            return ""

    def alive(self) -> bool:
        return self.proc is not None and self.proc.poll() is None

    def stop(self, timeout: float = 20.0) -> Optional[int]:
        """Ends the server; returns its exit code (None when it had to be killed)."""
        rc: Optional[int] = None
        if self.proc is not None:
            if self.proc.poll() is None:
                try:
                    os.kill(self.proc.pid, signal.SIGTERM)
                    rc = self.proc.wait(timeout)
                except subprocess.TimeoutExpired:
                    os.kill(self.proc.pid, signal.SIGKILL)
                    self.proc.wait()
                except ProcessLookupError:
                    pass
            else:
                rc = self.proc.returncode
            if self.proc.stdout:
                self.proc.stdout.close()
            self.proc = None
        if getattr(self, "_stderr", None):
            self._stderr.close()
        return rc

    def cleanup(self) -> None:
        self.stop()
        if self._own_pki:
            shutil.rmtree(self.pki, ignore_errors=True)
        try:
            self._stderr_path.unlink()
        except OSError:
            pass

    def server_certificate_der(self) -> bytes:
        pem = (self.pki / "cert.pem").read_bytes()
        return x509.load_pem_x509_certificate(pem).public_bytes(serialization.Encoding.DER)

    def connect(self, timeout: float = 5.0) -> "Connection":
        return Connection(self.host, self.port, timeout=timeout)

    def __enter__(self) -> "TestServer":
        return self.start()

    def __exit__(self, *exc: Any) -> None:
        self.cleanup()


class ServerTestCase(unittest.TestCase):
    """One ua_test_server per test class; `server_args` adds options. Tests use
    `self.server`, and `self.connect()` for a Connection closed at the test's end."""

    server_args: tuple[str, ...] = ()
    server_log = False

    @classmethod
    def setUpClass(cls) -> None:
        super().setUpClass()
        cls.server = TestServer(*cls.server_args, log=cls.server_log)
        cls.addClassCleanup(cls.server.cleanup)
        cls.server.start()

    def connect(self, timeout: float = 5.0) -> "Connection":
        c = self.server.connect(timeout)
        self.addCleanup(c.close)
        return c

    def channel(self, policy: "Policy | str | None" = None, mode: Optional[int] = None,
                cert: Optional["ClientCertificate"] = None, hello: bool = True) -> "SecureChannel":
        """A connection with HEL/ACK done and a SecureChannel object, not yet opened."""
        c = self.connect()
        if hello:
            c.hello(self.server.url)
        server_cert = None
        pol = policy_by_name(policy) if policy is not None else NONE
        if pol is not NONE:
            server_cert = self.server.server_certificate_der()
            cert = cert or default_certificate()
        return SecureChannel(c, pol, mode, cert=cert, server_certificate=server_cert)

    def session(self, policy: "Policy | str | None" = None, mode: Optional[int] = None,
                cert: Optional["ClientCertificate"] = None, user: Optional[tuple[str, str]] = None) -> "Session":
        """An open, activated session (anonymous unless `user` is given)."""
        ch = self.channel(policy, mode, cert)
        ch.open()
        s = Session(ch, self.server.url)
        s.create()
        if user is None:
            s.activate_anonymous()
        else:
            s.activate_username(*user)
        return s


# ---------------------------------------------------------------------------------------
# Transport: chunks over TCP

HEADER_SIZE = 8


@dataclass
class Frame:
    """What `Connection.recv` saw: kind is "ERR" (an ERR message), "MSG" (any other
    message: ACK, OPN, MSG, CLO, RHE), "CLOSED" (the peer closed without an ERR) or
    "TIMEOUT" (nothing complete within the time)."""

    kind: str
    msg_type: str = ""
    chunk_type: str = ""
    size: int = 0
    body: bytes = b""  # after the 8-byte message header
    raw: bytes = b""  # header and body as received
    status: Optional[int] = None  # ERR and abort chunks
    reason: Optional[str] = None
    partial: bytes = b""  # bytes of an incomplete message when the peer closed

    def __repr__(self) -> str:
        if self.kind == "ERR":
            return f"Frame(ERR {status_name(self.status or 0)} {self.reason!r})"
        if self.kind == "MSG":
            return f"Frame({self.msg_type}{self.chunk_type} {self.size} bytes)"
        return f"Frame({self.kind})"


@dataclass
class Ack:
    protocol_version: int
    receive_buffer_size: int
    send_buffer_size: int
    max_message_size: int
    max_chunk_count: int


def encode_header(msg_type: str, chunk_type: str, size: int) -> bytes:
    return msg_type.encode("ascii")[:3].ljust(3, b"\0") + chunk_type.encode("ascii")[:1] + struct.pack("<I", size)


def frame(msg_type: str, body: bytes, chunk_type: str = "F", size: Optional[int] = None) -> bytes:
    """One message: header (with `size`, default the true size) and body."""
    return encode_header(msg_type, chunk_type, HEADER_SIZE + len(body) if size is None else size) + body


def hello_body(url: str, protocol_version: int = 0, receive_buffer_size: int = 65535,
               send_buffer_size: int = 65535, max_message_size: int = 0, max_chunk_count: int = 0) -> bytes:
    return (Writer().uint32(protocol_version).uint32(receive_buffer_size).uint32(send_buffer_size)
            .uint32(max_message_size).uint32(max_chunk_count).string(url).bytes())


class Connection:
    """A TCP connection to the server with OPC UA message framing and nothing else."""

    def __init__(self, host: str, port: int, timeout: float = 5.0, sock: Optional[socket.socket] = None) -> None:
        self.sock = sock or socket.create_connection((host, port), timeout=timeout)
        if sock is None:
            self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.timeout = timeout
        self._buf = bytearray()
        self._eof = False
        self.ack: Optional[Ack] = None

    def close(self) -> None:
        try:
            self.sock.close()
        except OSError:
            pass

    def send_raw(self, data: bytes) -> None:
        self.sock.sendall(data)

    def send_frame(self, msg_type: str, body: bytes, chunk_type: str = "F", size: Optional[int] = None) -> None:
        self.send_raw(frame(msg_type, body, chunk_type, size))

    def send_hello(self, url: str, **fields: int) -> None:
        self.send_frame("HEL", hello_body(url, **fields))

    def hello(self, url: str, **fields: int) -> Ack:
        """HEL and its ACK; raises UaError on anything else."""
        self.send_hello(url, **fields)
        f = self.recv()
        if f.kind != "MSG" or f.msg_type != "ACK":
            raise UaError(f"expected ACK, got {f!r}")
        self.ack = parse_ack(f)
        return self.ack

    def _fill(self, n: int, deadline: float) -> bool:
        while len(self._buf) < n:
            if self._eof:
                return False
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            self.sock.settimeout(left)
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                return False
            except (ConnectionResetError, BrokenPipeError):
                chunk = b""
            if not chunk:
                self._eof = True
                return False
            self._buf += chunk
        return True

    def recv(self, timeout: Optional[float] = None) -> Frame:
        deadline = time.monotonic() + (self.timeout if timeout is None else timeout)
        if not self._fill(HEADER_SIZE, deadline):
            return self._incomplete()
        size = struct.unpack_from("<I", self._buf, 4)[0]
        if size < HEADER_SIZE:
            raise DecodeError(f"message size {size} below the header size")
        if not self._fill(size, deadline):
            return self._incomplete()
        raw = bytes(self._buf[:size])
        del self._buf[:size]
        f = Frame("MSG", raw[:3].decode("ascii", "replace"), raw[3:4].decode("ascii", "replace"), size, raw[8:], raw)
        if f.msg_type == "ERR":
            f.kind = "ERR"
            r = Reader(f.body)
            f.status, f.reason = r.uint32(), r.string()
        return f

    def _incomplete(self) -> Frame:
        if self._eof:
            return Frame("CLOSED", partial=bytes(self._buf))
        return Frame("TIMEOUT", partial=bytes(self._buf))

    def closed_by_peer(self, timeout: float = 2.0) -> bool:
        """True when the server closes the connection (with or without an ERR first)
        within the time, reading and dropping whatever comes before."""
        deadline = time.monotonic() + timeout
        while True:
            f = self.recv(max(0.0, deadline - time.monotonic()))
            if f.kind == "CLOSED":
                return True
            if f.kind == "TIMEOUT":
                return False

    def expect_error(self, timeout: Optional[float] = None) -> Frame:
        """The next frame, which must be an ERR; raises UaError otherwise."""
        f = self.recv(timeout)
        if f.kind != "ERR":
            raise UaError(f"expected ERR, got {f!r}")
        return f


def parse_ack(f: Frame) -> Ack:
    r = Reader(f.body)
    return Ack(r.uint32(), r.uint32(), r.uint32(), r.uint32(), r.uint32())


# ---------------------------------------------------------------------------------------
# Security policies

def p_sha256(secret: bytes, seed: bytes, length: int) -> bytes:
    out = b""
    a = seed
    while len(out) < length:
        a = hmac.new(secret, a, hashlib.sha256).digest()
        out += hmac.new(secret, a + seed, hashlib.sha256).digest()
    return out[:length]


@dataclass(frozen=True)
class Policy:
    name: str
    uri: str
    oaep_hash: Optional[type] = None  # asymmetric encryption: OAEP with this hash (SHA1/SHA256)
    pss: bool = False  # asymmetric signature: PSS-SHA256 rather than PKCS#1 v1.5-SHA256
    sym_sign_key: int = 0
    sym_enc_key: int = 0
    nonce_length: int = 0
    asym_signature_uri: Optional[str] = None
    user_encryption_uri: Optional[str] = None
    pkcs1_encryption: bool = False  # asymmetric encryption: PKCS#1 v1.5 rather than OAEP
    channel: bool = True  # False: known here only to encrypt user passwords

    @property
    def secure(self) -> bool:
        return self.oaep_hash is not None

    def oaep(self) -> "asym_padding.OAEP | asym_padding.PKCS1v15":
        assert self.oaep_hash is not None
        if self.pkcs1_encryption:
            return asym_padding.PKCS1v15()
        return asym_padding.OAEP(mgf=asym_padding.MGF1(self.oaep_hash()), algorithm=self.oaep_hash(), label=None)

    def oaep_overhead(self) -> int:
        assert self.oaep_hash is not None
        if self.pkcs1_encryption:
            return 11
        return 2 * self.oaep_hash().digest_size + 2

    def sign(self, key: rsa.RSAPrivateKey, data: bytes) -> bytes:
        if self.pss:
            return key.sign(data, asym_padding.PSS(asym_padding.MGF1(hashes.SHA256()), 32), hashes.SHA256())
        return key.sign(data, asym_padding.PKCS1v15(), hashes.SHA256())

    def verify(self, pub: rsa.RSAPublicKey, signature: bytes, data: bytes) -> None:
        if self.pss:
            pub.verify(signature, data, asym_padding.PSS(asym_padding.MGF1(hashes.SHA256()), 32), hashes.SHA256())
        else:
            pub.verify(signature, data, asym_padding.PKCS1v15(), hashes.SHA256())

    def encrypt(self, pub: rsa.RSAPublicKey, data: bytes) -> bytes:
        """Asymmetric encryption block by block, each block the largest OAEP allows."""
        kb = pub.key_size // 8
        step = kb - self.oaep_overhead()
        return b"".join(pub.encrypt(data[i:i + step], self.oaep()) for i in range(0, len(data), step))

    def decrypt(self, key: rsa.RSAPrivateKey, data: bytes) -> bytes:
        kb = key.key_size // 8
        if len(data) % kb:
            raise DecodeError(f"{len(data)} encrypted bytes are no whole number of {kb}-byte blocks")
        return b"".join(key.decrypt(data[i:i + kb], self.oaep()) for i in range(0, len(data), kb))


_SHA256_SIG = "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256"
_PSS_SIG = "http://opcfoundation.org/UA/security/rsa-pss-sha2-256"
_OAEP = "http://www.w3.org/2001/04/xmlenc#rsa-oaep"
_OAEP256 = "http://opcfoundation.org/UA/security/rsa-oaep-sha2-256"
URI_PREFIX = "http://opcfoundation.org/UA/SecurityPolicy#"

NONE = Policy("None", URI_PREFIX + "None")
BASIC256SHA256 = Policy("Basic256Sha256", URI_PREFIX + "Basic256Sha256", hashes.SHA1, False, 32, 32, 32,
                        _SHA256_SIG, _OAEP)
AES128_SHA256_RSAOAEP = Policy("Aes128_Sha256_RsaOaep", URI_PREFIX + "Aes128_Sha256_RsaOaep", hashes.SHA1, False,
                               32, 16, 32, _SHA256_SIG, _OAEP)
AES256_SHA256_RSAPSS = Policy("Aes256_Sha256_RsaPss", URI_PREFIX + "Aes256_Sha256_RsaPss", hashes.SHA256, True,
                              32, 32, 32, _PSS_SIG, _OAEP256)
# The two deprecated policies, for the password encryption of user token policies only.
BASIC256 = Policy("Basic256", URI_PREFIX + "Basic256", hashes.SHA1, user_encryption_uri=_OAEP, channel=False)
BASIC128RSA15 = Policy("Basic128Rsa15", URI_PREFIX + "Basic128Rsa15", hashes.SHA1,
                       user_encryption_uri="http://www.w3.org/2001/04/xmlenc#rsa-1_5", pkcs1_encryption=True,
                       channel=False)
POLICIES = {p.name: p for p in (NONE, BASIC256SHA256, AES128_SHA256_RSAOAEP, AES256_SHA256_RSAPSS, BASIC256,
                                BASIC128RSA15)}
SECURE_POLICIES = (BASIC256SHA256, AES128_SHA256_RSAOAEP, AES256_SHA256_RSAPSS)


def policy_by_name(p: "Policy | str") -> Policy:
    if isinstance(p, Policy):
        return p
    if p.startswith(URI_PREFIX):
        p = p[len(URI_PREFIX):]
    return POLICIES[p]


@dataclass
class Keys:
    """One direction's symmetric keys."""

    signing: bytes
    encrypting: bytes
    iv: bytes

    def encrypt(self, data: bytes) -> bytes:
        e = Cipher(algorithms.AES(self.encrypting), modes.CBC(self.iv)).encryptor()
        return e.update(data) + e.finalize()

    def decrypt(self, data: bytes) -> bytes:
        if len(data) % 16:
            raise DecodeError(f"{len(data)} encrypted bytes are no whole number of AES blocks")
        d = Cipher(algorithms.AES(self.encrypting), modes.CBC(self.iv)).decryptor()
        return d.update(data) + d.finalize()

    def sign(self, data: bytes) -> bytes:
        return hmac.new(self.signing, data, hashlib.sha256).digest()


def derive_keys(policy: Policy, secret: bytes, seed: bytes) -> Keys:
    n = policy.sym_sign_key + policy.sym_enc_key + 16
    k = p_sha256(secret, seed, n)
    s, e = policy.sym_sign_key, policy.sym_enc_key
    return Keys(k[:s], k[s:s + e], k[s + e:s + e + 16])


@dataclass
class Token:
    channel_id: int
    token_id: int
    created_at: int
    revised_lifetime: int
    client_keys: Optional[Keys] = None  # what the client signs/encrypts with
    server_keys: Optional[Keys] = None  # what the server signs/encrypts with


# ---------------------------------------------------------------------------------------
# Certificates

@dataclass
class ClientCertificate:
    der: bytes
    key: rsa.RSAPrivateKey
    application_uri: str

    @property
    def pem(self) -> bytes:
        return x509.load_der_x509_certificate(self.der).public_bytes(serialization.Encoding.PEM)

    @property
    def key_pem(self) -> bytes:
        return self.key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.TraditionalOpenSSL,
                                      serialization.NoEncryption())

    @property
    def thumbprint(self) -> bytes:
        return hashlib.sha1(self.der).digest()

    def write(self, folder: "str | Path", name: str = "client", der: bool = True) -> Path:
        """Writes the certificate (DER `name.der`, or PEM `name.pem`) and its key
        (`name.key.pem`) into `folder`, made if missing; returns the certificate's path."""
        folder = Path(folder)
        folder.mkdir(parents=True, exist_ok=True)
        p = folder / (name + (".der" if der else ".pem"))
        p.write_bytes(self.der if der else self.pem)
        (folder / (name + ".key.pem")).write_bytes(self.key_pem)
        return p


_KEY_CACHE: list[rsa.RSAPrivateKey] = []


def new_key(bits: int = 2048, fresh: bool = False) -> rsa.RSAPrivateKey:
    """An RSA key; 2048-bit keys are reused across certificates unless `fresh`, since
    making them is the slow part of a test."""
    if bits == 2048 and not fresh and _KEY_CACHE:
        return _KEY_CACHE[0]
    k = rsa.generate_private_key(public_exponent=65537, key_size=bits)
    if bits == 2048 and not fresh:
        _KEY_CACHE.append(k)
    return k


def make_certificate(application_uri: str = "urn:uaraw:client",
                     common_name: str = "uaraw client",
                     not_before: Optional[_dt.datetime] = None,
                     not_after: Optional[_dt.datetime] = None,
                     key: Optional[rsa.RSAPrivateKey] = None,
                     key_usage: Optional[x509.KeyUsage] = None,
                     extended_key_usage: Optional[list[x509.ObjectIdentifier]] = None,
                     dns_names: Iterable[str] = ("localhost",),
                     issuer: Optional[tuple[x509.Certificate, rsa.RSAPrivateKey]] = None,
                     ca: bool = False,
                     hash_algorithm: hashes.HashAlgorithm = hashes.SHA256(),
                     basic_constraints: bool = True,
                     path_length: Optional[int] = None) -> ClientCertificate:
    """A client certificate: self-signed unless `issuer` (certificate, key) is given.
    Default validity is an hour ago to a year ahead; default key usage is what an OPC UA
    application certificate carries (digital signature, non-repudiation, key and data
    encipherment; plus certificate signing when `ca`). `basic_constraints` False leaves
    that extension out (a `ca` then says so only by its key usage); `path_length` is the
    pathLenConstraint of a `ca`."""
    key = key or new_key()
    now = _dt.datetime.now(_dt.timezone.utc)
    not_before = not_before or now - _dt.timedelta(hours=1)
    not_after = not_after or now + _dt.timedelta(days=365)
    subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, common_name),
                         x509.NameAttribute(NameOID.ORGANIZATION_NAME, "uaraw")])
    if key_usage is None:
        key_usage = x509.KeyUsage(digital_signature=True, content_commitment=True, key_encipherment=True,
                                  data_encipherment=True, key_agreement=False, key_cert_sign=ca, crl_sign=ca,
                                  encipher_only=False, decipher_only=False)
    issuer_name = issuer[0].subject if issuer else subject
    signing_key = issuer[1] if issuer else key
    sans: list[x509.GeneralName] = [x509.UniformResourceIdentifier(application_uri)]
    sans += [x509.DNSName(d) for d in dns_names]
    b = (x509.CertificateBuilder().subject_name(subject).issuer_name(issuer_name).public_key(key.public_key())
         .serial_number(x509.random_serial_number()).not_valid_before(not_before).not_valid_after(not_after)
         .add_extension(x509.SubjectAlternativeName(sans), critical=False)
         .add_extension(key_usage, critical=True)
         .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()), critical=False))
    if basic_constraints:
        b = b.add_extension(x509.BasicConstraints(ca=ca, path_length=path_length if ca else None), critical=True)
    if extended_key_usage is None:
        extended_key_usage = [x509.oid.ExtendedKeyUsageOID.CLIENT_AUTH, x509.oid.ExtendedKeyUsageOID.SERVER_AUTH]
    if extended_key_usage:
        b = b.add_extension(x509.ExtendedKeyUsage(extended_key_usage), critical=False)
    if issuer:
        b = b.add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(issuer[1].public_key()),
                            critical=False)
    cert = b.sign(signing_key, hash_algorithm)
    return ClientCertificate(cert.public_bytes(serialization.Encoding.DER), key, application_uri)


_DEFAULT_CERT: list[ClientCertificate] = []


def default_certificate() -> ClientCertificate:
    if not _DEFAULT_CERT:
        _DEFAULT_CERT.append(make_certificate())
    return _DEFAULT_CERT[0]


def public_key_of(cert_der: bytes) -> rsa.RSAPublicKey:
    k = x509.load_der_x509_certificate(cert_der).public_key()
    assert isinstance(k, rsa.RSAPublicKey)
    return k


# ---------------------------------------------------------------------------------------
# Secure channel

@dataclass
class Reply:
    """A service response, or what came instead (kind as in Frame, plus "ABORT" for an
    abort chunk). `body` starts at the response header; `reader()` is positioned after it."""

    kind: str
    type_id: int = 0
    header: Optional[ResponseHeader] = None
    body: bytes = b""
    request_id: int = 0
    sequence_number: int = 0
    msg_type: str = ""
    token_id: int = 0
    channel_id: int = 0
    status: Optional[int] = None  # ERR / abort status
    reason: Optional[str] = None
    frame: Optional[Frame] = None
    _after_header: int = 0

    @property
    def service_result(self) -> int:
        if self.header is None:
            raise UaError(f"no response header in {self!r}")
        return self.header.service_result

    def reader(self) -> Reader:
        return Reader(self.body, self._after_header)

    def __repr__(self) -> str:
        if self.kind == "MSG":
            sr = status_name(self.header.service_result) if self.header else "?"
            return f"Reply({self.msg_type} type={self.type_id} {sr})"
        if self.kind in ("ERR", "ABORT"):
            return f"Reply({self.kind} {status_name(self.status or 0)} {self.reason!r})"
        return f"Reply({self.kind})"


_UNSET: Any = object()


class SecureChannel:
    """A client side secure channel over one Connection.

    The channel's state (policy, mode, certificate, channel id, current token, sequence
    numbers) is kept here, and every send takes keyword overrides so a test can lie about
    any one of them for a single message."""

    def __init__(self, conn: Connection, policy: "Policy | str" = NONE, mode: Optional[int] = None,
                 cert: Optional[ClientCertificate] = None, server_certificate: Optional[bytes] = None) -> None:
        self.conn = conn
        self.policy = policy_by_name(policy)
        if mode is None:
            mode = MODE_SIGN_AND_ENCRYPT if self.policy.secure else MODE_NONE
        self.mode = mode
        self.cert = cert
        self.server_certificate = server_certificate
        self.channel_id = 0
        self.token: Optional[Token] = None
        self.tokens: dict[int, Token] = {}
        self.sequence_number = 1
        self.request_id = 0
        self.request_handle = 0
        self.client_nonce = b""
        self.server_nonce = b""
        self.last_open: Optional[Reply] = None
        if self.policy.secure and (cert is None or server_certificate is None):
            raise ValueError("a secure policy needs a client certificate and the server certificate")

    # -- numbering

    def next_sequence(self) -> int:
        n = self.sequence_number
        self.sequence_number = (self.sequence_number + 1) & 0xFFFFFFFF
        return n

    def next_request_id(self) -> int:
        self.request_id += 1
        return self.request_id

    def next_handle(self) -> int:
        self.request_handle += 1
        return self.request_handle

    # -- OpenSecureChannel

    def open_request_body(self, request_type: int = ISSUE, mode: Optional[int] = None,
                          client_nonce: Optional[bytes] = None, lifetime: int = 600000,
                          protocol_version: int = 0, header: Optional[RequestHeader] = None) -> bytes:
        w = Writer().nodeid(Id.OpenSecureChannelRequest)
        (header or RequestHeader(request_handle=self.next_handle())).encode(w)
        w.uint32(protocol_version).uint32(request_type).uint32(self.mode if mode is None else mode)
        w.bytestring(client_nonce).uint32(lifetime)
        return w.bytes()

    def send_open(self, request_type: int = ISSUE, *, mode: Optional[int] = None,
                  client_nonce: Any = _UNSET, lifetime: int = 600000, protocol_version: int = 0,
                  header: Optional[RequestHeader] = None, body: Optional[bytes] = None, **chunk: Any) -> bytes:
        """Sends an OPN; returns the client nonce it carried. `body` replaces the encoded
        request entirely; `chunk` passes overrides to `build_open_chunk`."""
        pol = policy_by_name(chunk.get("policy", self.policy))
        if client_nonce is _UNSET:
            client_nonce = os.urandom(pol.nonce_length) if pol.secure else b""
        if body is None:
            body = self.open_request_body(request_type, mode, client_nonce, lifetime, protocol_version, header)
        self.conn.send_raw(self.build_open_chunk(body, **chunk))
        return client_nonce or b""

    def build_open_chunk(self, body: bytes, *, policy: "Policy | str | None" = None, policy_uri: Optional[str] = None,
                         channel_id: Optional[int] = None, cert: Any = _UNSET, sender_certificate: Any = _UNSET,
                         thumbprint: Any = _UNSET, server_certificate: Optional[bytes] = None,
                         sequence_number: Optional[int] = None, request_id: Optional[int] = None,
                         chunk_type: str = "F", msg_type: str = "OPN", size: Optional[int] = None,
                         encrypt: bool = True, sign: bool = True, padding: Optional[bytes] = None,
                         signature: Optional[bytes] = None) -> bytes:
        """One asymmetric chunk. `policy` chooses the cryptography, `policy_uri` the text in
        the header (default: the policy's URI); `cert` is the signing ClientCertificate,
        `sender_certificate` the bytes put in the header (default: `cert`'s DER)."""
        pol = policy_by_name(policy) if policy is not None else self.policy
        cert = self.cert if cert is _UNSET else cert
        sender = (cert.der if (cert and pol.secure) else None) if sender_certificate is _UNSET else sender_certificate
        srv = server_certificate or self.server_certificate
        if thumbprint is _UNSET:
            thumbprint = hashlib.sha1(srv).digest() if (srv and pol.secure) else None
        cid = self.channel_id if channel_id is None else channel_id
        seq = self.next_sequence() if sequence_number is None else sequence_number
        rid = self.next_request_id() if request_id is None else request_id
        sec = Writer().uint32(cid).string(pol.uri if policy_uri is None else policy_uri)
        sec.bytestring(sender).bytestring(thumbprint)
        plain = struct.pack("<II", seq, rid) + body
        head_len = HEADER_SIZE + len(sec.buf)
        if not pol.secure:
            total = head_len + len(plain)
            return encode_header(msg_type, chunk_type, total if size is None else size) + sec.bytes() + plain
        assert cert is not None and srv is not None
        pub = public_key_of(srv)
        cipher_block = pub.key_size // 8
        plain_block = cipher_block - pol.oaep_overhead()
        sig_len = cert.key.key_size // 8
        extra = cipher_block > 256
        if padding is None:
            fixed = len(plain) + 1 + (1 if extra else 0) + sig_len
            n = (plain_block - fixed % plain_block) % plain_block if encrypt else 0
            padding = bytes([n & 0xFF]) * (n + 1) + (bytes([n >> 8]) if extra else b"")
        plain += padding
        enc_len = len(plain) + sig_len
        if encrypt:
            if enc_len % plain_block:
                # A forged padding: the chunk still has to be whole blocks to be sent at all.
                plain += b"\0" * (plain_block - enc_len % plain_block)
                enc_len = len(plain) + sig_len
            wire_len = (enc_len // plain_block) * cipher_block
        else:
            wire_len = enc_len
        head = encode_header(msg_type, chunk_type, head_len + wire_len if size is None else size) + sec.bytes()
        if signature is None:
            signature = pol.sign(cert.key, head + plain) if sign else b"\0" * sig_len
        tail = plain + signature
        return head + (pol.encrypt(pub, tail) if encrypt else tail)

    def open(self, request_type: int = ISSUE, *, check: bool = True, timeout: Optional[float] = None,
             **kw: Any) -> Reply:
        """Issue or Renew: sends the OPN, reads the reply and, on success, adopts the
        new token and keys. With `check`, a reply other than a good response raises."""
        if self.token is None and request_type == RENEW:
            pass  # a test asking for a Renew before any Issue gets exactly that
        nonce = self.send_open(request_type, **kw)
        reply = self.recv(timeout)
        self.last_open = reply
        if reply.kind == "MSG" and reply.type_id == Id.OpenSecureChannelResponse and not is_bad(reply.service_result):
            self._adopt(reply, nonce)
        elif check:
            raise UaError(f"OpenSecureChannel failed: {reply!r}")
        return reply

    def _adopt(self, reply: Reply, client_nonce: bytes) -> None:
        r = reply.reader()
        r.uint32()  # server protocol version
        tok = Token(r.uint32(), r.uint32(), r.int64(), r.uint32())
        server_nonce = r.bytestring() or b""
        self.channel_id = tok.channel_id
        self.client_nonce, self.server_nonce = client_nonce, server_nonce
        if self.policy.secure and self.mode in (MODE_SIGN, MODE_SIGN_AND_ENCRYPT):
            tok.client_keys = derive_keys(self.policy, server_nonce, client_nonce)
            tok.server_keys = derive_keys(self.policy, client_nonce, server_nonce)
        self.token = tok
        self.tokens[tok.token_id] = tok

    def renew(self, **kw: Any) -> Reply:
        return self.open(RENEW, **kw)

    # -- symmetric messages

    def build_chunk(self, body: bytes, *, msg_type: str = "MSG", chunk_type: str = "F",
                    channel_id: Optional[int] = None, token_id: Optional[int] = None,
                    sequence_number: Optional[int] = None, request_id: Optional[int] = None,
                    size: Optional[int] = None, mode: Optional[int] = None, keys: Optional[Keys] = None,
                    padding: Optional[bytes] = None, signature: Optional[bytes] = None) -> bytes:
        """One symmetric chunk (MSG or CLO) with the current token's keys unless overridden."""
        mode = self.mode if mode is None else mode
        tok = self.token
        cid = self.channel_id if channel_id is None else channel_id
        tid = (tok.token_id if tok else 0) if token_id is None else token_id
        seq = self.next_sequence() if sequence_number is None else sequence_number
        rid = self.next_request_id() if request_id is None else request_id
        keys = keys or (tok.client_keys if tok else None)
        plain = struct.pack("<II", seq, rid) + body
        sig_len = 32 if mode in (MODE_SIGN, MODE_SIGN_AND_ENCRYPT) else 0
        if mode == MODE_SIGN_AND_ENCRYPT and padding is None:
            n = (16 - (len(plain) + 1 + sig_len) % 16) % 16
            padding = bytes([n]) * (n + 1)
        plain += padding or b""
        head = encode_header(msg_type, chunk_type, 16 + len(plain) + sig_len if size is None else size)
        head += struct.pack("<II", cid, tid)
        if sig_len == 0:
            return head + plain
        if keys is None:
            raise UaError("no symmetric keys for a signed message")
        signature = keys.sign(head + plain) if signature is None else signature
        tail = plain + signature
        if mode == MODE_SIGN_AND_ENCRYPT:
            tail = keys.encrypt(tail)
        return head + tail

    def send(self, type_id: int, body: bytes, **kw: Any) -> int:
        """Sends one service request (encoding id + body after it) as one chunk; returns
        the request id used."""
        rid = kw.pop("request_id", None)
        rid = self.next_request_id() if rid is None else rid
        self.conn.send_raw(self.build_chunk(Writer().nodeid(type_id).bytes() + body, request_id=rid, **kw))
        return rid

    def send_chunks(self, type_id: int, body: bytes, chunk_body: int, **kw: Any) -> int:
        """Sends one request split into chunks of at most `chunk_body` body bytes each."""
        data = Writer().nodeid(type_id).bytes() + body
        rid = self.next_request_id()
        parts = [data[i:i + chunk_body] for i in range(0, len(data), chunk_body)] or [b""]
        for i, p in enumerate(parts):
            self.conn.send_raw(self.build_chunk(p, chunk_type="F" if i == len(parts) - 1 else "C",
                                                request_id=rid, **kw))
        return rid

    def header(self, token: Optional[NodeId] = None, **kw: Any) -> RequestHeader:
        return RequestHeader(authentication_token=token or NULL_NODE, request_handle=self.next_handle(), **kw)

    def request(self, type_id: int, body: bytes, *, check: bool = True, timeout: Optional[float] = None,
                **kw: Any) -> Reply:
        """Sends a request and returns its reply. `body` is the request after its
        encoding id, request header included. With `check`, anything other than a MSG
        reply raises (a ServiceFault or a bad ServiceResult is still returned)."""
        self.send(type_id, body, **kw)
        reply = self.recv(timeout)
        if check and reply.kind != "MSG":
            raise UaError(f"no response: {reply!r}")
        return reply

    def close(self, **kw: Any) -> None:
        """CloseSecureChannel (the server sends nothing back)."""
        w = Writer()
        self.header().encode(w)
        self.send(Id.CloseSecureChannelRequest, w.bytes(), msg_type="CLO", **kw)

    # -- receiving

    def recv(self, timeout: Optional[float] = None) -> Reply:
        """The next whole message, its chunks joined. ERR, abort, close and time-out are
        returned as such rather than raised."""
        body = b""
        first: Optional[Reply] = None
        while True:
            f = self.conn.recv(timeout)
            if f.kind != "MSG":
                return Reply(f.kind, status=f.status, reason=f.reason, frame=f)
            part = self._open_chunk(f)
            if first is None:
                first = part
            if f.chunk_type == "A":
                r = Reader(part.body)
                first.kind, first.status, first.reason = "ABORT", r.uint32(), r.string()
                first.frame = f
                return first
            body += part.body
            if f.chunk_type == "F":
                break
        first.frame = f
        r = Reader(body)
        first.type_id = r.nodeid().identifier
        first.body = body[r.pos:]
        hr = Reader(first.body)
        try:
            first.header = ResponseHeader.decode(hr)
            first._after_header = hr.pos
        except DecodeError:
            first.header = None
        return first

    def _open_chunk(self, f: Frame) -> Reply:
        """Verifies and decrypts one received chunk; the returned Reply's body is the
        chunk's body after the sequence header."""
        raw = f.raw
        r = Reader(raw, HEADER_SIZE)
        reply = Reply("MSG", msg_type=f.msg_type)
        reply.channel_id = r.uint32()
        if f.msg_type == "OPN":
            uri = r.string()
            sender = r.bytestring()
            r.bytestring()  # receiver thumbprint
            head_len = r.pos
            pol = policy_by_name(uri) if uri in {p.uri for p in POLICIES.values()} else NONE
            if pol.secure:
                assert self.cert is not None and sender is not None
                plain = pol.decrypt(self.cert.key, raw[head_len:])
                sig_len = public_key_of(sender).key_size // 8
                signed, sig = raw[:head_len] + plain[:-sig_len], plain[-sig_len:]
                pol.verify(public_key_of(sender), sig, signed)
                extra = self.cert.key.key_size > 2048
                # PaddingSize, the padding (each byte the size's low byte), then, for keys
                # over 2048 bits, ExtraPaddingSize: the size's high byte.
                if extra:
                    pad = plain[-sig_len - 2] | (plain[-sig_len - 1] << 8)
                else:
                    pad = plain[-sig_len - 1]
                content = plain[:-sig_len - 1 - pad - (1 if extra else 0)]
            else:
                content = raw[head_len:]
        else:
            tid = r.uint32()
            reply.token_id = tid
            head_len = r.pos
            tok = self.tokens.get(tid)
            secured = tok is not None and tok.server_keys is not None
            data = raw[head_len:]
            if secured:
                assert tok is not None and tok.server_keys is not None
                if self.mode == MODE_SIGN_AND_ENCRYPT:
                    data = tok.server_keys.decrypt(data)
                signed, sig = raw[:head_len] + data[:-32], data[-32:]
                if not hmac.compare_digest(tok.server_keys.sign(signed), sig):
                    raise UaError(f"bad signature on a {f.msg_type} from the server")
                data = data[:-32]
                if self.mode == MODE_SIGN_AND_ENCRYPT:
                    data = data[:-1 - data[-1]]
            content = data
        reply.sequence_number, reply.request_id = struct.unpack_from("<II", content, 0)
        reply.body = content[8:]
        return reply


# ---------------------------------------------------------------------------------------
# Services

@dataclass
class UserTokenPolicy:
    policy_id: Optional[str]
    token_type: int
    issued_token_type: Optional[str]
    issuer_endpoint_url: Optional[str]
    security_policy_uri: Optional[str]


@dataclass
class ApplicationDescription:
    application_uri: Optional[str] = "urn:uaraw:client"
    product_uri: Optional[str] = "urn:uaraw"
    application_name: LocalizedText = field(default_factory=lambda: LocalizedText("uaraw"))
    application_type: int = 1  # Client
    gateway_server_uri: Optional[str] = None
    discovery_profile_uri: Optional[str] = None
    discovery_urls: Optional[list[Optional[str]]] = None

    def encode(self, w: Writer) -> Writer:
        w.string(self.application_uri).string(self.product_uri).localized_text(self.application_name)
        w.uint32(self.application_type).string(self.gateway_server_uri).string(self.discovery_profile_uri)
        w.array(self.discovery_urls, w.string)
        return w

    @staticmethod
    def decode(r: Reader) -> "ApplicationDescription":
        return ApplicationDescription(r.string(), r.string(), r.localized_text(), r.uint32(), r.string(),
                                      r.string(), r.array(r.string))


@dataclass
class EndpointDescription:
    endpoint_url: Optional[str]
    server: ApplicationDescription
    server_certificate: Optional[bytes]
    security_mode: int
    security_policy_uri: Optional[str]
    user_identity_tokens: list[UserTokenPolicy]
    transport_profile_uri: Optional[str]
    security_level: int

    @staticmethod
    def decode(r: Reader) -> "EndpointDescription":
        url = r.string()
        server = ApplicationDescription.decode(r)
        cert = r.bytestring()
        mode = r.uint32()
        uri = r.string()
        tokens = r.array(lambda: UserTokenPolicy(r.string(), r.uint32(), r.string(), r.string(), r.string())) or []
        return EndpointDescription(url, server, cert, mode, uri, tokens, r.string(), r.byte())

    def token_policy(self, token_type: int) -> Optional[UserTokenPolicy]:
        return next((t for t in self.user_identity_tokens if t.token_type == token_type), None)


def get_endpoints_body(header: RequestHeader, url: Optional[str], locales: Optional[list[str]] = None,
                       profiles: Optional[list[str]] = None) -> bytes:
    w = Writer()
    header.encode(w)
    w.string(url)
    w.array(locales, w.string)
    w.array(profiles, w.string)
    return w.bytes()


def decode_endpoints(reply: Reply) -> list[EndpointDescription]:
    expect_type(reply, Id.GetEndpointsResponse)
    r = reply.reader()
    return r.array(lambda: EndpointDescription.decode(r)) or []


def expect_type(reply: Reply, type_id: int) -> None:
    if reply.kind != "MSG":
        raise UaError(f"expected response {type_id}, got {reply!r}")
    if reply.type_id != type_id:
        raise UaError(f"expected response {type_id}, got {reply!r}")
    if is_bad(reply.service_result):
        raise UaError(f"response {type_id} carries {status_name(reply.service_result)}")


def get_endpoints(ch: SecureChannel, url: str) -> list[EndpointDescription]:
    return decode_endpoints(ch.request(Id.GetEndpointsRequest, get_endpoints_body(ch.header(), url)))


@dataclass
class ReadValueId:
    node: "NodeId | str"
    attribute: int = ATTR_VALUE
    index_range: Optional[str] = None
    data_encoding: QualifiedName = field(default_factory=QualifiedName)


def read_body(header: RequestHeader, nodes: Iterable["ReadValueId | NodeId | str | tuple[Any, int]"],
              max_age: float = 0.0, timestamps: int = 3) -> bytes:
    items = []
    for n in nodes:
        if isinstance(n, tuple):
            n = ReadValueId(n[0], n[1])
        elif not isinstance(n, ReadValueId):
            n = ReadValueId(n)
        items.append(n)
    w = Writer()
    header.encode(w)
    w.double(max_age).uint32(timestamps)
    w.array(items, lambda v: w.nodeid(v.node).uint32(v.attribute).string(v.index_range)
            .qualified_name(v.data_encoding))
    return w.bytes()


def decode_read(reply: Reply) -> list[DataValue]:
    expect_type(reply, Id.ReadResponse)
    r = reply.reader()
    return r.array(r.data_value) or []


def write_body(header: RequestHeader, values: Iterable[tuple["NodeId | str", "Variant | DataValue"]],
               attribute: int = ATTR_VALUE) -> bytes:
    w = Writer()
    header.encode(w)
    items = list(values)

    def one(item: tuple[Any, Any]) -> None:
        node, v = item
        dv = v if isinstance(v, DataValue) else DataValue(value=v)
        w.nodeid(node).uint32(attribute).string(None).data_value(dv)

    w.array(items, one)
    return w.bytes()


def decode_status_results(reply: Reply, type_id: int) -> list[int]:
    expect_type(reply, type_id)
    r = reply.reader()
    return r.array(r.uint32) or []


def username_secret(password: bytes, server_nonce: bytes) -> bytes:
    """The plaintext of an encrypted UserName password: the length of what follows, then
    the password, then the server nonce of the last CreateSession/ActivateSession."""
    return struct.pack("<I", len(password) + len(server_nonce)) + password + server_nonce


def encrypt_user_secret(policy: Policy, server_certificate: bytes, password: bytes, server_nonce: bytes) -> bytes:
    return policy.encrypt(public_key_of(server_certificate), username_secret(password, server_nonce))


class Session:
    """A session over an open SecureChannel; fields hold what CreateSession returned."""

    def __init__(self, ch: SecureChannel, url: str) -> None:
        self.ch = ch
        self.url = url
        self.session_id = NULL_NODE
        self.token = NULL_NODE
        self.server_nonce = b""
        self.server_certificate = b""
        self.endpoints: list[EndpointDescription] = []
        self.revised_timeout = 0.0
        self.client_nonce = b""
        self.server_signature: tuple[Optional[str], Optional[bytes]] = (None, None)
        self.last: Optional[Reply] = None

    def header(self, **kw: Any) -> RequestHeader:
        return self.ch.header(self.token, **kw)

    def create_body(self, client: Optional[ApplicationDescription] = None, name: str = "uaraw",
                    client_nonce: Optional[bytes] = None, client_certificate: Any = _UNSET,
                    timeout: float = 60000.0, max_response: int = 0, header: Optional[RequestHeader] = None) -> bytes:
        if client_certificate is _UNSET:
            client_certificate = self.ch.cert.der if (self.ch.cert and self.ch.policy.secure) else None
        if client_nonce is None:
            client_nonce = os.urandom(32)
        if client is None:
            uri = self.ch.cert.application_uri if self.ch.cert else "urn:uaraw:client"
            client = ApplicationDescription(application_uri=uri)
        w = Writer()
        (header or self.ch.header()).encode(w)
        client.encode(w)
        w.string(None).string(self.url).string(name).bytestring(client_nonce).bytestring(client_certificate)
        w.double(timeout).uint32(max_response)
        return w.bytes()

    def create(self, *, check: bool = True, **kw: Any) -> Reply:
        client_nonce = kw.pop("client_nonce", None) or os.urandom(32)
        reply = self.ch.request(Id.CreateSessionRequest, self.create_body(client_nonce=client_nonce, **kw))
        self.last = reply
        if reply.type_id != Id.CreateSessionResponse or is_bad(reply.service_result):
            if check:
                raise UaError(f"CreateSession failed: {reply!r}")
            return reply
        r = reply.reader()
        self.session_id = r.nodeid()
        self.token = r.nodeid()
        self.revised_timeout = r.double()
        self.server_nonce = r.bytestring() or b""
        self.server_certificate = r.bytestring() or b""
        self.endpoints = r.array(lambda: EndpointDescription.decode(r)) or []
        r.array(lambda: (r.bytestring(), r.bytestring()))  # server software certificates
        self.server_signature = (r.string(), r.bytestring())
        self.client_nonce = client_nonce
        return reply

    def server_signature_valid(self) -> bool:
        """Whether CreateSession's server signature over our certificate and nonce checks
        out under the channel's policy."""
        alg, sig = self.server_signature
        pol = self.ch.policy
        if not pol.secure or self.ch.cert is None or not sig or alg != pol.asym_signature_uri:
            return False
        try:
            pol.verify(public_key_of(self.server_certificate), sig, self.ch.cert.der + self.client_nonce)
            return True
        except Exception:
            return False

    def endpoint(self) -> Optional[EndpointDescription]:
        """The server's endpoint for this channel's policy and mode."""
        return next((e for e in self.endpoints if e.security_policy_uri == self.ch.policy.uri
                     and e.security_mode == self.ch.mode), None)

    def client_signature(self) -> tuple[Optional[str], Optional[bytes]]:
        pol = self.ch.policy
        if not pol.secure or self.ch.cert is None:
            return None, None
        cert = self.server_certificate or self.ch.server_certificate or b""
        return pol.asym_signature_uri, pol.sign(self.ch.cert.key, cert + self.server_nonce)

    def activate_body(self, identity: Optional[ExtensionObject], signature: Any = _UNSET,
                      locales: Optional[list[str]] = None, user_signature: tuple[Optional[str], Optional[bytes]] = (None, None),
                      header: Optional[RequestHeader] = None) -> bytes:
        alg, sig = self.client_signature() if signature is _UNSET else signature
        w = Writer()
        (header or self.header()).encode(w)
        w.string(alg).bytestring(sig)
        w.array(None, w.raw)  # client software certificates
        w.array(locales, w.string)
        if identity is None:
            w.extension_object(None)
        else:
            w.extension_object(identity)
        w.string(user_signature[0]).bytestring(user_signature[1])
        return w.bytes()

    def activate(self, identity: Optional[ExtensionObject], *, check: bool = True, **kw: Any) -> Reply:
        reply = self.ch.request(Id.ActivateSessionRequest, self.activate_body(identity, **kw))
        self.last = reply
        ok = reply.type_id == Id.ActivateSessionResponse and not is_bad(reply.service_result)
        if ok:
            self.server_nonce = reply.reader().bytestring() or b""
        elif check:
            raise UaError(f"ActivateSession failed: {reply!r}")
        return reply

    def _policy_id(self, token_type: int, policy_id: Optional[str]) -> Optional[str]:
        if policy_id is not None:
            return policy_id
        ep = self.endpoint()
        tp = ep.token_policy(token_type) if ep else None
        return tp.policy_id if tp else None

    def anonymous_token(self, policy_id: Optional[str] = None) -> ExtensionObject:
        body = Writer().string(self._policy_id(TOKEN_ANONYMOUS, policy_id)).bytes()
        return ExtensionObject(NodeId(0, Id.AnonymousIdentityToken), 1, body)

    def username_token(self, user: Optional[str], password: "str | bytes", policy_id: Optional[str] = None,
                       encryption: "Policy | str | None | object" = _UNSET,
                       server_nonce: Optional[bytes] = None) -> ExtensionObject:
        """A UserNameIdentityToken. `encryption` is the policy that encrypts the password:
        by default the token policy's SecurityPolicyUri, else the channel's; None sends
        the password in plain text."""
        pw = password.encode() if isinstance(password, str) else password
        pid = self._policy_id(TOKEN_USERNAME, policy_id)
        if encryption is _UNSET:
            ep = self.endpoint()
            tp = ep.token_policy(TOKEN_USERNAME) if ep else None
            uri = tp.security_policy_uri if tp and tp.security_policy_uri else self.ch.policy.uri
            encryption = policy_by_name(uri)
        pol = policy_by_name(encryption) if encryption is not None else NONE  # type: ignore[arg-type]
        if pol.secure:
            nonce = self.server_nonce if server_nonce is None else server_nonce
            secret = encrypt_user_secret(pol, self.server_certificate or self.ch.server_certificate or b"", pw, nonce)
            alg: Optional[str] = pol.user_encryption_uri
        else:
            secret, alg = pw, None
        body = Writer().string(pid).string(user).bytestring(secret).string(alg).bytes()
        return ExtensionObject(NodeId(0, Id.UserNameIdentityToken), 1, body)

    def activate_anonymous(self, **kw: Any) -> Reply:
        return self.activate(self.anonymous_token(), **kw)

    def activate_username(self, user: str, password: "str | bytes", *, encryption: Any = _UNSET,
                          policy_id: Optional[str] = None, **kw: Any) -> Reply:
        return self.activate(self.username_token(user, password, policy_id, encryption), **kw)

    def read(self, nodes: Iterable[Any], **kw: Any) -> list[DataValue]:
        return decode_read(self.ch.request(Id.ReadRequest, read_body(self.header(), nodes, **kw)))

    def read_value(self, node: "NodeId | str", attribute: int = ATTR_VALUE) -> DataValue:
        return self.read([(node, attribute)])[0]

    def write(self, values: Iterable[tuple["NodeId | str", "Variant | DataValue"]], attribute: int = ATTR_VALUE) -> list[int]:
        reply = self.ch.request(Id.WriteRequest, write_body(self.header(), values, attribute))
        return decode_status_results(reply, Id.WriteResponse)

    def call(self, type_id: int, body_after_header: bytes = b"", **kw: Any) -> Reply:
        """Any service: this session's request header, then `body_after_header`."""
        w = Writer()
        self.header().encode(w)
        return self.ch.request(type_id, w.bytes() + body_after_header, **kw)

    def close(self, delete_subscriptions: bool = True) -> Reply:
        w = Writer()
        self.header().encode(w)
        w.boolean(delete_subscriptions)
        return self.ch.request(Id.CloseSessionRequest, w.bytes())
