"""Requests the server cannot serve as asked, written on the wire by hand (some of them,
an index range outside the grammar above all, a client library refuses to send): every
one must be answered with the status that says so, or with the part of the value that
was asked for, and never with Good and the whole value or an item without its filter.
Among them, requests that carry an array or a string longer than the server publishes."""

import struct
import unittest

import uaraw as u

BROWSE_REQ, BROWSE_RES = 527, 530
CREATE_SUBSCRIPTION_REQ, CREATE_SUBSCRIPTION_RES = 787, 790
CREATE_ITEMS_REQ, CREATE_ITEMS_RES = 751, 754
MODIFY_ITEMS_REQ, MODIFY_ITEMS_RES = 763, 766
DELETE_ITEMS_REQ, DELETE_ITEMS_RES = 781, 784
DATA_CHANGE_FILTER = 724  # its binary encoding

GOOD = 0
BAD_INDEX_RANGE_INVALID = 0x80360000
BAD_INDEX_RANGE_NO_DATA = 0x80370000
BAD_DATA_ENCODING_INVALID = 0x80380000
BAD_DATA_ENCODING_UNSUPPORTED = 0x80390000
BAD_MONITORED_ITEM_ID_INVALID = 0x80420000
BAD_FILTER_NOT_ALLOWED = 0x80450000
BAD_REFERENCE_TYPE_ID_INVALID = 0x804C0000

ENUM_STRINGS = "i=7612"  # of ServerState: eight texts
PRODUCT_NAME = "i=2261"  # a String


def deadband(kind, value):
    """A DataChangeFilter (StatusValue) with that deadband type and value."""
    return u.ExtensionObject(u.NodeId(0, DATA_CHANGE_FILTER), 1, struct.pack("<IId", 1, kind, value))


def create_subscription(s):
    w = u.Writer()
    s.header().encode(w)
    w.double(1000.0).uint32(0).uint32(0).uint32(0).boolean(True).byte(0)
    reply = s.ch.request(CREATE_SUBSCRIPTION_REQ, w.bytes())
    u.expect_type(reply, CREATE_SUBSCRIPTION_RES)
    return reply.reader().uint32()


def create_items(s, subscription_id, items):
    """(status, id) of each (node, filter) item, made in one request."""
    w = u.Writer()
    s.header().encode(w)
    w.uint32(subscription_id).uint32(2)
    w.array(list(enumerate(items)), lambda e: (
        w.nodeid(e[1][0]).uint32(u.ATTR_VALUE).string(None).qualified_name(u.QualifiedName()),
        w.uint32(2),
        w.uint32(e[0]).double(500.0).extension_object(e[1][1]).uint32(1).boolean(True)))
    reply = s.ch.request(CREATE_ITEMS_REQ, w.bytes())
    u.expect_type(reply, CREATE_ITEMS_RES)
    r = reply.reader()

    def result():
        status, item = r.status(), r.uint32()
        r.double(), r.uint32(), r.extension_object()
        return status, item

    return r.array(result) or []


def modify_item(s, subscription_id, item, flt):
    """(status, revised sampling interval) of one item given a new filter and 2000 ms."""
    w = u.Writer()
    s.header().encode(w)
    w.uint32(subscription_id).uint32(2)
    w.array([item], lambda i: w.uint32(i).uint32(7).double(2000.0).extension_object(flt).uint32(1).boolean(True))
    reply = s.ch.request(MODIFY_ITEMS_REQ, w.bytes())
    u.expect_type(reply, MODIFY_ITEMS_RES)
    r = reply.reader()

    def result():
        status, interval = r.status(), r.double()
        r.uint32(), r.extension_object()
        return status, interval

    return r.array(result)[0]


def delete_items(s, subscription_id, ids):
    w = u.Writer()
    s.header().encode(w)
    w.uint32(subscription_id)
    w.array(ids, w.uint32)
    return u.decode_status_results(s.ch.request(DELETE_ITEMS_REQ, w.bytes()), DELETE_ITEMS_RES)


def browse_statuses(s, node, types):
    """(status, reference count) of a forward browse of `node` by each type, subtypes included."""
    w = u.Writer()
    s.header().encode(w)
    w.nodeid(u.NULL_NODE).datetime(None).uint32(0).uint32(0)
    w.array(types, lambda t: w.nodeid(node).uint32(0).nodeid(t).boolean(True).uint32(0).uint32(0x3F))
    reply = s.ch.request(BROWSE_REQ, w.bytes())
    u.expect_type(reply, BROWSE_RES)
    r = reply.reader()

    def reference():
        r.nodeid(), r.boolean(), r.expanded_nodeid(), r.qualified_name(), r.localized_text(), r.uint32()
        r.expanded_nodeid()

    def result():
        status, _ = r.status(), r.bytestring()
        return status, len(r.array(reference) or [])

    return r.array(result) or []


class RefusalsTest(u.ServerTestCase):
    def test_a_length_one_past_the_published_limit_is_refused_and_one_at_it_taken(self):
        # A request is decoded under the lengths the server publishes: one past any of
        # them is refused BadEncodingLimitsExceeded, and the channel serves the next
        # request. The buffers take a request of a few hundred kilobytes in one chunk.
        c = self.connect()
        c.hello(self.server.url, receive_buffer_size=147456, send_buffer_size=147456)
        ch = u.SecureChannel(c)
        ch.open()
        s = u.Session(ch, self.server.url)
        s.create()
        s.activate_anonymous()
        lengths = {"i=11702": "MaxArrayLength", "i=11703": "MaxStringLength", "i=12911": "MaxByteStringLength"}
        got = s.read(list(lengths))
        limits = {name: d.value.value if d.value else None for name, d in zip(lengths.values(), got)}
        self.assertEqual(limits, {name: 100000 for name in lengths.values()}, "the limits are published")
        T = u.VariantType
        cases = [  # name, the published limit that bounds it, the value of that length
            ("array", "MaxArrayLength", lambda n: u.Variant(T.Byte, [7] * n, is_array=True)),
            ("string", "MaxStringLength", lambda n: u.Variant.string("s" * n)),
            ("byte string", "MaxByteStringLength", lambda n: u.Variant(T.ByteString, b"b" * n)),
        ]
        for name, limit, value in cases:
            for length, refused in ((limits[limit], False), (limits[limit] + 1, True)):
                with self.subTest(name, length=length):
                    header = s.header()
                    # Written to the Double, which takes none of them: decoded, the write
                    # itself fails on its type.
                    reply = s.ch.request(u.Id.WriteRequest, u.write_body(header, [(u.TEST_DOUBLE, value(length))]))
                    if refused:
                        self.assertEqual((reply.type_id, u.status_name(reply.service_result)),
                                         (u.Id.ServiceFault, "BadEncodingLimitsExceeded"))
                        self.assertEqual(reply.header.request_handle, header.request_handle)
                    else:
                        self.assertEqual(u.decode_status_results(reply, u.Id.WriteResponse),
                                         [u.S["BadTypeMismatch"]])
                    self.assertEqual(s.read_value(u.CURRENT_TIME).status_code, GOOD, "the channel goes on")

    def test_a_read_takes_the_part_its_index_range_names_or_is_refused(self):
        s = self.session()
        whole = s.read_value(ENUM_STRINGS)
        self.assertEqual(whole.status_code, GOOD)
        texts = [t.text for t in whole.value.value]
        self.assertEqual(len(texts), 8)
        cases = [  # (node, range, status, the texts of a Good answer)
            (ENUM_STRINGS, "0:1", GOOD, texts[:2]),
            (ENUM_STRINGS, "7", GOOD, texts[7:]),
            (ENUM_STRINGS, "1:0", BAD_INDEX_RANGE_INVALID, None),
            (ENUM_STRINGS, "0:0", BAD_INDEX_RANGE_INVALID, None),
            (ENUM_STRINGS, "a", BAD_INDEX_RANGE_INVALID, None),
            (ENUM_STRINGS, "-1", BAD_INDEX_RANGE_INVALID, None),
            (ENUM_STRINGS, "20", BAD_INDEX_RANGE_NO_DATA, None),
            ("i=2258", "0", BAD_INDEX_RANGE_INVALID, None),  # CurrentTime, a scalar
            (PRODUCT_NAME, "0:2", GOOD, None),  # a substring
        ]
        got = s.read([u.ReadValueId(n, index_range=r) for n, r, _, _ in cases])
        for (node, rng, status, want), dv in zip(cases, got):
            with self.subTest(node=node, range=rng):
                self.assertEqual(dv.status_code, status, u.status_name(dv.status_code))
                if status != GOOD:
                    self.assertIsNone(dv.value)
                elif want is not None:
                    self.assertEqual([t.text for t in dv.value.value], want)
        name = s.read_value(PRODUCT_NAME).value.value
        self.assertEqual(got[-1].value.value, name[:3])

    def test_a_read_names_the_binary_encoding_or_none(self):
        s = self.session()
        cases = [
            (u.QualifiedName(), GOOD),
            (u.QualifiedName(0, "Default Binary"), GOOD),
            (u.QualifiedName(0, "Default XML"), BAD_DATA_ENCODING_UNSUPPORTED),
            (u.QualifiedName(0, "Default JSON"), BAD_DATA_ENCODING_UNSUPPORTED),
            (u.QualifiedName(0, "No Such Encoding"), BAD_DATA_ENCODING_INVALID),
        ]
        got = s.read([u.ReadValueId("i=2256", data_encoding=e) for e, _ in cases])
        for (encoding, status), dv in zip(cases, got):
            with self.subTest(encoding=encoding):
                self.assertEqual(dv.status_code, status, u.status_name(dv.status_code))

    def test_a_browse_by_a_type_that_is_no_reference_type_is_refused(self):
        s = self.session()
        got = browse_statuses(s, "i=2253", ["i=999999", "i=58", "i=33", u.NULL_NODE])
        self.assertEqual([st for st, _ in got], [BAD_REFERENCE_TYPE_ID_INVALID, BAD_REFERENCE_TYPE_ID_INVALID, GOOD, GOOD])
        self.assertEqual([n > 0 for _, n in got], [False, False, True, True])

    def test_deadbands_that_cannot_be_held_and_unknown_item_ids_are_refused(self):
        s = self.session()
        sub = create_subscription(s)
        made = create_items(s, sub, [
            (PRODUCT_NAME, deadband(1, 1.0)),     # absolute, on a String
            (u.TEST_DOUBLE, deadband(2, 10.0)),   # percent, on a Double without an EURange
            (u.TEST_DOUBLE, deadband(1, 1.0)),    # absolute, on a Double
            (PRODUCT_NAME, None),                 # no filter
        ])
        self.assertEqual([st for st, _ in made], [BAD_FILTER_NOT_ALLOWED, BAD_FILTER_NOT_ALLOWED, GOOD, GOOD])
        self.assertEqual([i != 0 for _, i in made], [False, False, True, True])
        double_item, text_item = made[2][1], made[3][1]
        # A modify with a refused filter is refused and changes nothing.
        self.assertEqual(modify_item(s, sub, text_item, deadband(1, 1.0)), (BAD_FILTER_NOT_ALLOWED, 500.0))
        self.assertEqual(modify_item(s, sub, double_item, deadband(2, 5.0)), (BAD_FILTER_NOT_ALLOWED, 500.0))
        self.assertEqual(modify_item(s, sub, double_item, deadband(1, 2.0))[0], GOOD)
        self.assertEqual(delete_items(s, sub, [double_item, double_item + 1000, text_item, double_item]),
                         [GOOD, BAD_MONITORED_ITEM_ID_INVALID, GOOD, BAD_MONITORED_ITEM_ID_INVALID])


if __name__ == "__main__":
    unittest.main()
