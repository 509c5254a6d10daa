// Listing, describing and opening bases and series, against the simulator: its own
// answers, and answers put in its mouth byte for byte.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "hex.h"
#include "history/korvid_connector/connection.h"
#include "history/korvid_connector/records.h"
#include "sim_fixture.h"

namespace velmora::korvid_connector {
namespace {

using history_test::Answer;
using history_test::ErrOf;
using history_test::HexOf;
using history_test::Int64Hex;
using history_test::Len4;
using history_test::PeakKiB;
using history_test::TextHex;

// Checks that a connection lists, describes and opens bases and series as the server describes
// them, and that the records turn into fixed JSON. Apart from the JSON test, which needs no
// server, each test gets a connection from NewConn and steers the simulator through sim_. Control
// lines set how it answers, and its log holds the received requests as hex. Control lines
// therefore have to go in before the call they affect, and the log's size is noted before a call
// so that its request can be found afterwards. Expected records are built by the helpers below and
// compared field by field.
class BasesTest : public history_test::SimTest {};

// The JSON forms keep the field order and key names, always write "looping" and never
// the retention's LifeTime.
TEST(RecordsJson, KeysInFieldOrder) {
    // Fields left unset are part of the test: AutoSave is never assigned and must still appear, as
    // false.
    BaseT b;
    b.Name = "alpha";
    b.Comment = "c";
    b.Path = "/p";
    b.DataSize = 5;
    b.Status = -3;
    // The hour given as LifeTime is set on purpose: the expected text holds just type 2 and "1h",
    // so writing it out would fail the comparison.
    b.Looping = LoopingT{2, "1h", std::chrono::hours(1)};
    b.DbSize = "2G";
    b.FsType = "zfs";
    b.AutoAddSeries = true;
    b.AutoSaveDuration = "9s";
    b.AutoSaveInterval = "8m";
    SeriesT s;
    s.Name = "temp";
    s.Type = 4;
    s.Id = 7;
    s.ViewTimeMod = 1;
    s.Class = 1;
    // Each record is converted to ordered_json, which keeps insertion order where plain json would
    // sort the keys. Comparing the dumped text therefore checks the order of the keys as well as
    // their values.
    struct Case {
        const char* name;
        nlohmann::ordered_json got;
        const char* want;
    } cases[] = {
        {"base", b,
         R"({"name":"alpha","comment":"c","path":"/p","data_size":5,"status":-3,"looping":{"type":2,"lt":"1h"},)"
         R"("db_size":"2G","fs_type":"zfs","auto_add_series":true,"auto_save":false,"auto_save_duration":"9s",)"
         R"("auto_save_interval":"8m"})"},
        {"series with an empty retention", s,
         R"({"name":"temp","type":4,"id":7,"comment":"","view_time_mod":1,"looping":{"type":0,"lt":""},"class":1})"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got.dump(), c.want) << c.name;
}

// DataSize and the retention's LifeTime are not compared, so a test that depends on them needs its
// own check. EXPECT is used throughout, so one run reports every differing field.
void ExpectBase(const BaseT& got, const BaseT& want, const std::string& name) {
    EXPECT_EQ(got.Name, want.Name) << name;
    EXPECT_EQ(got.Path, want.Path) << name;
    EXPECT_EQ(got.Comment, want.Comment) << name;
    EXPECT_EQ(got.Status, want.Status) << name;
    EXPECT_EQ(got.Looping.Type, want.Looping.Type) << name;
    EXPECT_EQ(got.Looping.Lt, want.Looping.Lt) << name;
    EXPECT_EQ(got.DbSize, want.DbSize) << name;
    EXPECT_EQ(got.FsType, want.FsType) << name;
    EXPECT_EQ(got.AutoAddSeries, want.AutoAddSeries) << name;
    EXPECT_EQ(got.AutoSave, want.AutoSave) << name;
    EXPECT_EQ(got.AutoSaveDuration, want.AutoSaveDuration) << name;
    EXPECT_EQ(got.AutoSaveInterval, want.AutoSaveInterval) << name;
}

// Leaves out the retention's LifeTime, as ExpectBase does.
void ExpectSeries(const SeriesT& got, const SeriesT& want, const std::string& name) {
    EXPECT_EQ(got.Id, want.Id) << name;
    EXPECT_EQ(got.Name, want.Name) << name;
    EXPECT_EQ(got.Class, want.Class) << name;
    EXPECT_EQ(got.Type, want.Type) << name;
    EXPECT_EQ(got.ViewTimeMod, want.ViewTimeMod) << name;
    EXPECT_EQ(got.Comment, want.Comment) << name;
    EXPECT_EQ(got.Looping.Type, want.Looping.Type) << name;
    EXPECT_EQ(got.Looping.Lt, want.Looping.Lt) << name;
}

// The parameters follow the byte order of a base record, as the crafted autoSave2 answer below
// spells it out. Many neighbours are strings, so two swapped arguments still compile and show up
// only as a failed comparison.
BaseT Base(std::string name, std::string path, std::string comment, int64_t status, uint8_t loop, std::string lt,
           std::string dbSize, std::string fsType, bool autoAdd, bool autoSave, std::string asd, std::string asi) {
    BaseT b;
    b.Name = std::move(name);
    b.Path = std::move(path);
    b.Comment = std::move(comment);
    b.Status = status;
    b.Looping.Type = loop;
    b.Looping.Lt = std::move(lt);
    b.DbSize = std::move(dbSize);
    b.FsType = std::move(fsType);
    b.AutoAddSeries = autoAdd;
    b.AutoSave = autoSave;
    b.AutoSaveDuration = std::move(asd);
    b.AutoSaveInterval = std::move(asi);
    return b;
}

// Parameters are in record order too: id, name, class, type, view time mod, comment, retention. On
// the wire class and view time mod take one byte each, while type takes eight.
SeriesT Series(int64_t id, std::string name, uint8_t cls, int64_t type, int64_t vtm, std::string comment,
               uint8_t loop, std::string lt) {
    SeriesT s;
    s.Id = id;
    s.Name = std::move(name);
    s.Class = cls;
    s.Type = type;
    s.ViewTimeMod = vtm;
    s.Comment = std::move(comment);
    s.Looping.Type = loop;
    s.Looping.Lt = std::move(lt);
    return s;
}

// The simulator's own bases, as it describes them at its top.
const BaseT kAlpha = Base("alpha", "/data/alpha", "first base", 1, 2, "30d", "12M", "ext4", true, true, "5s", "1m");
const BaseT kBeta = Base("beta", "/data/beta", "", 0, 1, "", "1K", "xfs", false, false, "", "");
// temp and state belong to alpha and flow to beta. The tests compare listings by position, so temp
// has to come first.
const SeriesT kTemp = Series(1, "temp", 0, 4, 1, "temperature", 0, "");
const SeriesT kState = Series(2, "state", 1, 12, 0, "state text", 1, "");
const SeriesT kFlow = Series(3, "flow", 0, 10, 2, "", 2, "7d");

TEST_F(BasesTest, ListingsOfTheServer) {
    // The same calls run with splitting off and on and must give the same records. The setting is
    // made before a new connection is opened for each round.
    for (const char* split : {"off", "on"}) {
        std::string name = std::string("answers split: ") + split;
        ASSERT_TRUE(sim_->Control(std::string("split ") + split)) << name;
        auto conn = NewConn();
        ASSERT_TRUE(conn->Connect().Ok()) << name;

        auto bases = conn->GetBaseList();
        ASSERT_TRUE(bases.has_value()) << name << ": " << bases.error().Message();
        ASSERT_EQ(bases->size(), 2u) << name;
        ExpectBase((*bases)[0], kAlpha, name + ", list");
        ExpectBase((*bases)[1], kBeta, name + ", list");

        auto beta = conn->GetBase("beta");
        ASSERT_TRUE(beta.has_value()) << name << ": " << beta.error().Message();
        // The single description is held against the same constant as the list entry, so both ways
        // of asking must agree on beta.
        ExpectBase(*beta, kBeta, name + ", info");

        auto series = conn->GetAllSeries("alpha");
        ASSERT_TRUE(series.has_value()) << name << ": " << series.error().Message();
        ASSERT_EQ(series->size(), 2u) << name;
        ExpectSeries((*series)[0], kTemp, name + ", all series");
        ExpectSeries((*series)[1], kState, name + ", all series");

        auto flow = conn->GetSeries("beta", "flow");
        ASSERT_TRUE(flow.has_value()) << name << ": " << flow.error().Message();
        ExpectSeries(*flow, kFlow, name + ", series info");
        EXPECT_TRUE(conn->Close().Ok()) << name;
    }
}

TEST_F(BasesTest, RefusalsAndRequestBytes) {
    auto conn = NewConn();
    ASSERT_TRUE(conn->Connect().Ok());
    struct Case {
        const char* name;
        std::function<Error()> run;
        // Null means the call must succeed.
        const char* err;
        // A request is a code byte, a four-byte big-endian body length, and texts that each carry
        // their own four-byte length. For base "ab" and series "c" the body is (4 + 2) + (4 + 1) =
        // 11 bytes, hence 0000000b. The bases list has no body and sends the code 04 alone.
        std::string request;  // the bytes the server received
    } cases[] = {
        {"unknown base", [&] { return ErrOf(conn->GetBase("nope")); }, "base not found",
         "03" + Len4(8) + TextHex("nope")},
        {"series of an unknown base", [&] { return ErrOf(conn->GetAllSeries("nope")); }, "base not found",
         "0b" + Len4(8) + TextHex("nope")},
        {"series info of an unknown base", [&] { return ErrOf(conn->GetSeries("ab", "c")); },
         "base not found", "0c0000000b00000002616200000001" "63"},
        {"unknown series", [&] { return ErrOf(conn->GetSeries("alpha", "nope")); }, "series not found",
         "0c" + Len4(17) + TextHex("alpha") + TextHex("nope")},
        {"bases list", [&] { return ErrOf(conn->GetBaseList()); },
         nullptr, "04"},
    };
    for (const auto& c : cases) {
        // The log keeps growing over the cases, so this index is where the request of the coming
        // call will land.
        size_t from = sim_->Log().size();
        Error e = c.run();
        if (c.err) {
            EXPECT_EQ(e.Message(), c.err) << c.name;
        } else {
            EXPECT_TRUE(e.Ok()) << c.name << ": " << e.Message();
        }
        auto log = sim_->Log();
        // Exactly one new entry is allowed, so a repeated request fails here. Stopping on failure
        // also guards the index on the next line.
        ASSERT_EQ(log.size(), from + 1) << c.name;
        EXPECT_EQ(log[from].hex, c.request) << c.name;
        EXPECT_FALSE(conn->IsClose()) << c.name << ": a refusal keeps the connection";
    }
    EXPECT_TRUE(conn->Close().Ok());
}

TEST_F(BasesTest, LenientDecodingOfCraftedAnswers) {
    // A whole base record with AutoAddSeries 0 and AutoSave 2.
    const std::string autoSave2 = TextHex("b") + TextHex("/p") + TextHex("c") + Int64Hex(-3) + "02" + TextHex("1h") +
                                  TextHex("2G") + TextHex("zfs") + "00" "02" + TextHex("9s") + TextHex("8m");
    // A series record cut after its name.
    const std::string seriesToName = Int64Hex(7) + TextHex("ab");
    struct Case {
        const char* name;
        // Names the request whose answer is replaced by raw, so it must match the call that check
        // makes.
        const char* command;
        std::string raw;  // the whole answer
        std::function<void(ConnectionT&, const std::string&)> check;
    } cases[] = {
        {"no bases", "BaseGetList", Answer(Int64Hex(0)),
         [](ConnectionT& c, const std::string& n) {
             auto r = c.GetBaseList();
             ASSERT_TRUE(r.has_value()) << n << ": " << r.error().Message();
             EXPECT_TRUE(r->empty()) << n;
         }},
        {"negative count", "SeriesGetAll", Answer(Int64Hex(-1) + seriesToName),
         [](ConnectionT& c, const std::string& n) {
             // The count of -1 reads as no records, and the record bytes behind it are ignored
             // rather than refused.
             auto r = c.GetAllSeries("alpha");
             ASSERT_TRUE(r.has_value()) << n << ": " << r.error().Message();
             EXPECT_TRUE(r->empty()) << n;
         }},
        {"series record ending after its name", "SeriesGetInfo", Answer(seriesToName),
         [](ConnectionT& c, const std::string& n) {
             // The body stops after id 7 and "ab", and the remaining fields come out as zero or
             // empty. The call asked for "temp", so the name in the answer is not held against the
             // one requested.
             auto r = c.GetSeries("alpha", "temp");
             ASSERT_TRUE(r.has_value()) << n << ": " << r.error().Message();
             ExpectSeries(*r, Series(7, "ab", 0, 0, 0, "", 0, ""), n);
         }},
        {"AutoSave byte 2 reads as true", "BaseGetInfo", Answer(autoSave2),
         [](ConnectionT& c, const std::string& n) {
             // AutoAddSeries 0 gives false and AutoSave 2 gives true. The status of -3 shows that
             // the eight bytes are read as signed.
             auto r = c.GetBase("alpha");
             ASSERT_TRUE(r.has_value()) << n << ": " << r.error().Message();
             ExpectBase(*r, Base("b", "/p", "c", -3, 2, "1h", "2G", "zfs", false, true, "9s", "8m"), n);
         }},
        {"code 2 is success for a listing", "BaseGetList", Answer(Int64Hex(1) + autoSave2, "02"),
         [](ConnectionT& c, const std::string& n) {
             auto r = c.GetBaseList();
             ASSERT_TRUE(r.has_value()) << n << ": " << r.error().Message();
             ASSERT_EQ(r->size(), 1u) << n;
             EXPECT_EQ((*r)[0].Name, "b") << n;
         }},
        {"code 1 is the server's error", "BaseGetList", "01" + Len4(8) + TextHex("gone"),
         [](ConnectionT& c, const std::string& n) {
             // With code 1 the body is a single text, 4 + 4 = 8 bytes for "gone", and that text
             // becomes the error message.
             auto r = c.GetBaseList();
             ASSERT_FALSE(r.has_value()) << n;
             EXPECT_EQ(r.error().Message(), "gone") << n;
         }},
        {"a record wholly beyond the body comes out empty", "SeriesGetAll",
         Answer(Int64Hex(2) + Int64Hex(9) + TextHex(std::string(40, 'n')) + "01" + Int64Hex(5) + "03" + TextHex("") +
                "02" + TextHex("1d")),
         [](ConnectionT& c, const std::string& n) {
             // The count says 2 but the body holds one record, so the second entry stays a default
             // SeriesT. FalseCountBuildsOnlyTheRecordsSent expects huge counts to give no such
             // extra entries; a change to the decoding has to satisfy both.
             auto r = c.GetAllSeries("alpha");
             ASSERT_TRUE(r.has_value()) << n << ": " << r.error().Message();
             ASSERT_EQ(r->size(), 2u) << n;
             ExpectSeries((*r)[0], Series(9, std::string(40, 'n'), 1, 5, 3, "", 2, "1d"), n);
             ExpectSeries((*r)[1], SeriesT{}, n);
         }},
    };
    auto conn = NewConn();
    ASSERT_TRUE(conn->Connect().Ok());
    // All cases share one connection, so each answer has to leave it usable for the next.
    for (const auto& c : cases) {
        // Several cases replace the answer to the same request, so the simulator is cleared before
        // each new one.
        ASSERT_TRUE(sim_->Control("clear")) << c.name;
        ASSERT_TRUE(sim_->Control(std::string("raw ") + c.command + " " + c.raw)) << c.name;
        // A failed ASSERT inside check leaves only that lambda, so the later cases still run.
        c.check(*conn, c.name);
        EXPECT_FALSE(conn->IsClose()) << c.name;
    }
    EXPECT_TRUE(conn->Close().Ok());
}

TEST_F(BasesTest, FalseCountBuildsOnlyTheRecordsSent) {
    auto conn = NewConn();
    ASSERT_TRUE(conn->Connect().Ok());
    // The counts are 2^40 and 2^63 - 1, the largest signed 64-bit value. Reserving room by the
    // count alone would ask for far more memory than the two records sent need.
    ASSERT_TRUE(sim_->Control("falsecount BaseGetList 1099511627776"));
    ASSERT_TRUE(sim_->Control("falsecount SeriesGetAll 9223372036854775807"));
    long before = PeakKiB();
    auto bases = conn->GetBaseList();
    auto series = conn->GetAllSeries("alpha");
    // Taken straight after both calls, before the comparisons can add memory of their own.
    long grown = PeakKiB() - before;
    ASSERT_TRUE(bases.has_value()) << bases.error().Message();
    ASSERT_TRUE(series.has_value()) << series.error().Message();
    ASSERT_EQ(bases->size(), 2u);
    ExpectBase((*bases)[1], kBeta, "false count of bases");
    ASSERT_EQ(series->size(), 2u);
    ExpectSeries((*series)[1], kState, "false count of series");
    // The bound is 16 MiB for both listings together.
    EXPECT_LT(grown, 16 * 1024) << "peak memory grew by " << grown << " KiB";
    EXPECT_TRUE(conn->Close().Ok());
}

TEST_F(BasesTest, OpenBaseRemembersTheBase) {
    auto conn = NewConn();
    ASSERT_TRUE(conn->Connect().Ok());

    size_t from = sim_->Log().size();
    ASSERT_TRUE(conn->OpenBase(101, "alpha").Ok());
    auto log = sim_->Log();
    ASSERT_EQ(log.size(), from + 1);
    // The body is an eight-byte id and the name with its length: 8 + 4 + 5 = 17 bytes, with 101
    // written as hex 65.
    EXPECT_EQ(log[from].hex, "02" + Len4(17) + "0000000000000065" + TextHex("alpha"));
    EXPECT_EQ(conn->OpenBaseList(), (BaseListT{{101, "alpha"}}));
    EXPECT_TRUE(conn->TryBaseList().empty());

    // The same id again under another name: the later name stays.
    ASSERT_TRUE(conn->OpenBase(101, "beta").Ok());
    // The list is keyed by id, so opening 101 again replaces "alpha" instead of adding a second
    // entry.
    EXPECT_EQ(conn->OpenBaseList(), (BaseListT{{101, "beta"}}));
    EXPECT_TRUE(conn->TryBaseList().empty());

    // Refused by the server: remembered as tried, so a reconnect tries it again.
    EXPECT_EQ(conn->OpenBase(102, "nope").Message(), "base not found");
    // The simulator knows alpha, so this refusal comes from the control line, and its text must
    // reach the caller unchanged.
    ASSERT_TRUE(sim_->Control("refuse BaseOpen base is busy"));
    EXPECT_EQ(conn->OpenBase(103, "alpha").Message(), "base is busy");
    // Failed opens leave the open list as it was; each id stands in just one of the two lists.
    EXPECT_EQ(conn->OpenBaseList(), (BaseListT{{101, "beta"}}));
    EXPECT_EQ(conn->TryBaseList(), (BaseListT{{102, "nope"}, {103, "alpha"}}));
    EXPECT_FALSE(conn->IsClose());
    EXPECT_TRUE(conn->Close().Ok());

    // Never connected and never reconnecting: remembered all the same.
    auto idle = NewConn();
    // Connect is never called here, so the open fails without a server, yet id 104 must be kept
    // among the tried bases.
    EXPECT_EQ(idle->OpenBase(104, "alpha").Message(), "connection not found");
    EXPECT_EQ(idle->TryBaseList().count(104), 1u);
}

}  // namespace
}  // namespace velmora::korvid_connector
