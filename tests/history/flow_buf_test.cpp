/*
 * Pins the byte layout that FlowBufT writes and the cursor rules it follows when reading. A
 * request starts with NewFlow, takes its fields through the Add calls, is framed by GetPack and
 * goes back to a pool through Free, so the framed bytes have to be used or copied before that last
 * step. A reader made by NewReader works on a bare body with no type or length in front. The tests
 * cover framing, growth, reuse of pooled buffers from one and from several threads, and what each
 * reader returns when bytes run out.
 */
#include "history/flow_buf/flow_buf.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "hex.h"
#include "history/korvid_connector/codes.h"

namespace velmora::flow_buf {
namespace {

using history_test::Bytes;
using history_test::Hex;
using history_test::ToHex;
namespace kc = korvid_connector;

// The frame is copied out before Free, because once the buffer is back in the pool another request
// may take it and write over the bytes p refers to.
Bytes Pack(FlowBufT& f) {
    auto p = f.GetPack();
    Bytes out(p.begin(), p.end());
    f.Free();
    return out;
}

TEST(FlowBuf, RequestsAreFramedByteExact) {
    // size is what the caller announces to NewFlow, not necessarily what fill adds. The spaces in
    // want are for reading only: both sides of the comparison pass through ToHex.
    struct Case {
        const char* name;
        uint8_t type;
        int64_t size;
        std::function<void(FlowBufT&)> fill;
        const char* want;
    } cases[] = {
        {"bases list is the type byte alone", kc::BaseGetList, 0, [](FlowBufT&) {}, "04"},
        {"hello is the type byte alone", kc::GetProtocolVersion, 0, [](FlowBufT&) {}, "fe"},
        {"series info: two texts", kc::SeriesGetInfo, 11,
         [](FlowBufT& f) {
             // Each text is a 4-byte big-endian length followed by its bytes, so the payload is 4
             // + 2 + 4 + 1 = 11, the 0000000b in the frame.
             f.AddString("ab");
             f.AddString("c");
         },
         "0c 0000000b 00000002 6162 00000001 63"},
        {"64-bit -1", kc::DataGetLastValue, 8, [](FlowBufT& f) { f.AddInt(-1); }, "21 00000008 ffffffffffffffff"},
        {"16-bit 258", kc::DataGetLastValue, 2, [](FlowBufT& f) { f.AddInt16(258); }, "21 00000002 0102"},
        {"16-bit -2", kc::DataGetLastValue, 2, [](FlowBufT& f) { f.AddInt16(-2); }, "21 00000002 fffe"},
        {"type 0x81 with a payload travels without its type byte", 0x81, 3,
         [](FlowBufT& f) {
             f.AddByte(1);
             f.AddByte(2);
             f.AddByte(3);
         },
         "00000003 010203"},
        {"empty text is its length alone, raw bytes have none", kc::BaseOpen, 6,
         [](FlowBufT& f) {
             f.AddString("");
             f.AddBytes(Hex("aabb"));
         },
         "02 00000006 00000000 aabb"},
        {"a size-0 request stays the type byte alone even with fields", 0x80, 0,
         [](FlowBufT& f) { f.AddInt(7); }, "80"},
        {"too small a size grows the buffer and frames what was added", kc::DataAddRows, 1,
         [](FlowBufT& f) {
             // Only 1 byte was announced but 8 + 1 = 9 are added, and the length field has to say
             // 9.
             f.AddInt(0x0102030405060708);
             f.AddByte(9);
         },
         "20 00000009 0102030405060708 09"},
    };
    for (auto& c : cases) {
        FlowBufT f = NewFlow(c.type, c.size);
        // Fields start at 5, behind one type byte and four length bytes. That room is kept even
        // for a size-0 request, whose frame ends up without a length.
        EXPECT_EQ(f.Offset(), 5u) << c.name;
        EXPECT_EQ(f.Empty(), c.size == 0) << c.name;
        c.fill(f);
        EXPECT_EQ(ToHex(Pack(f)), ToHex(Hex(c.want))) << c.name;
    }
}

TEST(FlowBuf, GrowthAndNegativeSize) {
    // A negative size falls back to a step of 1000, giving at least 5 + 1000 bytes. The length is
    // only bounded from below since a pooled buffer may be longer.
    FlowBufT big = NewFlow(1, -5);
    EXPECT_EQ(big.StepSize(), 1000);
    EXPECT_GE(big.Len(), 1005u);

    // Appending past the buffer grows it by 100 times the end of the append when the step
    // is smaller than that end; the new bytes are zero.
    // This buffer never goes back to the pool, whose buffers are all smaller, so it is
    // fresh here.
    FlowBufT f = NewFlow(1, 3000);
    ASSERT_EQ(f.Len(), 3005u);
    // The append starts at offset 5, so 3001 bytes end one past the 3005 available, the smallest
    // overrun that forces growth.
    f.AddBytes(Bytes(3001, 0x11));  // ends at 3006
    // The step of 3000 is below the end 3006, so the buffer grows by 300600 to 303605 bytes.
    EXPECT_EQ(f.Len(), 3005u + 3006 * 100);
    EXPECT_EQ(f.Offset(), 3006u);
    auto p = f.GetPack();
    ASSERT_EQ(p.size(), 3006u);
    // The length counts the payload without the header: 3006 - 5 = 3001, which is 0x0bb9.
    EXPECT_EQ(ToHex(p.first(5)), "01 00 00 0b b9");
    EXPECT_EQ(p.back(), 0x11);
}

TEST(FlowBuf, PooledBufferNeverSendsStaleBytes) {
    FlowBufT dirty = NewFlow(9, 64);
    // The whole payload is filled with 0xaa so that any leftover shows up in the shorter frame
    // built next.
    dirty.AddBytes(Bytes(64, 0xaa));
    ASSERT_EQ(dirty.GetPack().size(), 69u);
    dirty.Free();

    FlowBufT f = NewFlow(9, 3);
    // This frame needs only 5 + 3 = 8 bytes, so a longer buffer has room behind the frame where
    // old bytes could still lie.
    EXPECT_GT(f.Len(), 8u) << "a handed-back buffer is taken again";
    f.AddByte(1);
    f.AddInt16(0x0203);
    EXPECT_EQ(ToHex(Pack(f)), "09 00 00 00 03 01 02 03");
}

TEST(FlowBuf, PoolServesManyThreads) {
    // Each thread frames its own number into every request; a buffer shared by two
    // requests at once would show another thread's number (and trip the sanitizers).
    std::vector<std::jthread> threads;
    // One counter per thread: each thread writes only its own element, so no lock is needed.
    std::vector<int> bad(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &bad] {
            for (int i = 0; i < 2000; ++i) {
                FlowBufT f = NewFlow(kc::DataGetLastValue, 16);
                f.AddInt(t);
                f.AddInt(i);
                auto p = f.GetPack();
                // The reader gets its own copy of the body, without the 5 header bytes. The full
                // frame is 5 + 8 + 8 = 21 bytes.
                FlowBufT r = NewReader(Bytes(p.begin() + 5, p.end()));
                if (p.size() != 21 || r.GetInt() != t || r.GetInt() != i) ++bad[t];
                f.Free();
            }
        });
    }
    // Destroying a jthread joins it, so the counters are final before they are read. It also has
    // to happen before the function ends, because bad is declared after threads and would be
    // destroyed first.
    threads.clear();
    for (int t = 0; t < 4; ++t) EXPECT_EQ(bad[t], 0) << "thread " << t;
}

// The result of one read as text, so that one table covers every reader.
using Read = std::function<std::string(FlowBufT&)>;

// A failed read and an empty text must stay distinguishable, so the empty one prints as a pair of
// quotes and the failure as a bare word.
std::string Text(const std::optional<std::string>& s) { return s ? "text \"" + *s + "\"" : "fail"; }

TEST(FlowBuf, ReadersReportAndKeepTheirCursor) {
    Read str = [](FlowBufT& r) { return Text(r.GetString()); };
    Read i64 = [](FlowBufT& r) {
        auto v = r.GetInt64();
        return v ? "int " + std::to_string(*v) : "fail";
    };
    // GetByte has no way to report failure: a 0 at the end looks like a stored 0, and only the
    // cursor tells them apart.
    Read byte = [](FlowBufT& r) { return "byte " + std::to_string(r.GetByte()); };
    Read boolean = [](FlowBufT& r) { return std::string(r.GetBool() ? "true" : "false"); };
    Read bytes3 = [](FlowBufT& r) {
        auto v = r.GetBytes(3);
        return v ? "bytes " + ToHex(*v) : "fail";
    };
    // reads and want run in parallel and need equal lengths. In the copy case, three bytes move
    // the cursor to 3, the second read finds one byte left and stays there, and the single byte
    // 0xdd, 221, brings it to 4.
    struct Case {
        const char* name;
        const char* body;
        std::vector<Read> reads;  // run in order
        std::vector<std::string> want;
        size_t cursor;            // after the last read
    } cases[] = {
        {"length 1 holding 0x00 is the empty text", "00000001 00", {str}, {"text \"\""}, 5},
        {"length 0 is the empty text", "00000000", {str}, {"text \"\""}, 4},
        {"bytes short: cursor behind the length", "00000005 41", {str}, {"fail"}, 4},
        {"length field short: cursor unchanged", "000000", {str}, {"fail"}, 0},
        {"length 2^31: cursor behind the length", "80000000 41", {str}, {"fail"}, 4},
        {"length 2^32-1 with nothing behind it", "ffffffff", {str}, {"fail"}, 4},
        {"two texts in a row", "00000002 6162 00000001 41", {str, str}, {"text \"ab\"", "text \"A\""}, 11},
        {"text of a single non-zero byte", "00000001 30", {str}, {"text \"0\""}, 5},
        {"64-bit -1", "ffffffffffffffff", {i64}, {"int -1"}, 8},
        {"64-bit short: 0 and failure, cursor unchanged", "01020304050607", {i64}, {"fail"}, 0},
        {"byte at the end is 0 and the next field starts there", "05", {byte, byte, byte}, {"byte 5", "byte 0", "byte 0"}, 1},
        {"bool: any non-zero byte is true; false at the end", "0200", {boolean, boolean, boolean},
         {"true", "false", "false"}, 2},
        {"bytes: copy, or failure with the cursor unchanged", "aabbcc dd", {bytes3, bytes3, byte},
         {"bytes aa bb cc", "fail", "byte 221"}, 4},
        {"a failed int leaves the text behind it readable", "00000001 41", {i64, str}, {"fail", "text \"A\""}, 5},
    };
    for (auto& c : cases) {
        FlowBufT r = NewReader(Hex(c.body));
        EXPECT_EQ(r.Offset(), 0u) << c.name;
        for (size_t i = 0; i < c.reads.size(); ++i) EXPECT_EQ(c.reads[i](r), c.want[i]) << c.name << ", read " << i;
        EXPECT_EQ(r.Offset(), c.cursor) << c.name;
    }
}

}  // namespace
}  // namespace velmora::flow_buf
