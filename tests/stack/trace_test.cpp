// The message trace: one line per chunk, cut to the limit, and no text made at all for a
// logger that discards.
#include <gtest/gtest.h>

#include <cstring>

#include "stack/service/trace.h"
#include "stack/stage_fakes.h"
#include "stack/ualog/ualog.h"
#include "stack/ui/message.h"

namespace velmora::service {
namespace {

using stages_testing::Fake;
using stages_testing::FakeLogger;

// A body whose trace text is `Text`.
struct TextBody final : opc::UA {
    std::string Text;
    explicit TextBody(std::string t) : Text(std::move(t)) {}
    // Returning the offset unchanged means that no bytes are written, which agrees with the size
    // of 0 below. The trace tests need only the text of the body.
    opc::Result MarshalDefaultBinary(opc::WriteBuf, size_t off) const override { return off; }
    opc::Result UnmarshalDefaultBinary(opc::ReadBuf, size_t off) override { return off; }
    size_t SizeDefaultBinary() const override { return 0; }
    std::string String() const override { return Text; }
};

// A message that counts how often its trace text is asked for.
class CountingMSG final : public ui::MSG {
public:
    using MSG::MSG;
    // Counts through the message type, which is read when the trace text is made; a count of 0
    // therefore stands for no text made.
    uint32_t MessageType() const override {
        ++Asked;
        return MSG::MessageType();
    }
    // Mutable because the counting override is const.
    mutable int Asked = 0;
};

// The sequence number feeds two arguments, itself and 100 + seq, so that chunks of one message
// differ in their text: seq 2 gives 102 and 2.
std::shared_ptr<CountingMSG> Chunk(uint32_t type, uint32_t seq, std::string body) {
    return std::make_shared<CountingMSG>(type, 100 + seq, 7, std::make_shared<ui::SymmetricSecurityHeader>(1), seq, 5,
                                         "i=431", std::make_shared<TextBody>(std::move(body)));
}

// The expected lines come from MessageString itself, so the test fixes the number of lines and the
// cut but not the wording of the trace.
TEST(Trace, WritesOneLinePerChunkCutToTheLimit) {
    const std::string long500(500, 'x');
    auto whole = Chunk(ui::message_type::Final, 1, long500);
    const std::string wholeText = ui::MessageString(*whole);
    // Makes sure that the 200 limit below really has something to cut; with a shorter text that
    // row would pass without a cut.
    ASSERT_GT(wholeText.size(), 500u);

    struct Case {
        const char* name;
        // Counted in bytes; 0 means no limit, not an empty line.
        uint64_t limit;
        std::vector<std::string> lines;
    } cases[] = {
        {"no limit", 0, {wholeText}},
        {"limit 200", 200, {wholeText.substr(0, 200)}},
        {"limit above the text", 10000, {wholeText}},
    };
    for (const auto& c : cases) {
        FakeLogger log;
        ualog::PrintlnMessage(&log, whole.get(), c.limit);
        EXPECT_EQ(log.Lines(), c.lines) << c.name;
    }

    // A message of three chunks: three lines, in chunk order.
    auto first = Chunk(ui::message_type::Intermediate, 1, "one");
    auto second = Chunk(ui::message_type::Intermediate, 2, "two");
    auto third = Chunk(ui::message_type::Final, 3, "three");
    // Only the first chunk is handed to the trace, which has to reach the other two through these
    // links.
    first->SetNext(second);
    second->SetNext(third);
    FakeLogger log;
    // The limit applies to each line on its own: every chunk is expected whole, although the three
    // share one call.
    ualog::PrintlnMessage(&log, first.get(), 200);
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{ui::MessageString(*first), ui::MessageString(*second),
                                                     ui::MessageString(*third)}));

    // The cut counts bytes: it may fall inside a character of several bytes.
    auto wide = Chunk(ui::message_type::Final, 4, "\xd0\x92\xd0\x92");
    const std::string wideText = ui::MessageString(*wide);
    FakeLogger cut;
    // The body is two characters of two bytes each. A limit one byte below the full size must drop
    // exactly that byte, with no rounding to a character boundary.
    ualog::PrintlnMessage(&cut, wide.get(), wideText.size() - 1);
    EXPECT_EQ(cut.Lines(), std::vector<std::string>{wideText.substr(0, wideText.size() - 1)});
}

// Covers three ways of having nobody to write for: a logger that reports itself as discarding, the
// shared discard logger, and a null pointer.
TEST(Trace, MakesNoTextForADiscardingOrMissingLogger) {
    auto m = Chunk(ui::message_type::Final, 1, "body");
    FakeLogger discarding(false, true);
    ualog::PrintlnMessage(&discarding, m.get(), 0);
    ualog::PrintlnMessage(line_logger::Discard().get(), m.get(), 0);
    ualog::PrintlnMessage(nullptr, m.get(), 0);
    EXPECT_TRUE(discarding.Lines().empty());
    // The same message went through all three calls, so this one count covers them together.
    EXPECT_EQ(m->Asked, 0) << "the trace text was made for nobody";
    FakeLogger log;
    // A null message is accepted as well and writes no line, even with a logger that listens.
    ualog::PrintlnMessage(&log, nullptr, 0);
    EXPECT_TRUE(log.Lines().empty());
}

// Logging and forwarding are independent: a missing logger or message drops the line but not the
// next stage, and a missing next stage drops the forwarding but not the line.
TEST(Trace, StageLogsThenRunsItsNextStageWithTheSameArguments) {
    auto m = Chunk(ui::message_type::Final, 1, "body");
    struct Case {
        const char* name;
        bool logger, message, next;
        size_t lines;
    } cases[] = {
        {"logger and message", true, true, true, 1},
        {"no logger", false, true, true, 0},
        {"no message", true, false, true, 0},
        {"no next stage", true, true, false, 1},
    };
    for (const auto& c : cases) {
        auto log = std::make_shared<FakeLogger>();
        // Returns an error so that the test can tell the next stage's result from the success the
        // trace stage gives when it has nothing to run.
        auto next = std::make_shared<Fake>("next", ui::RunResult{velmora::Error::Text("boom")});
        PrintlnMessage stage;
        if (c.logger) stage.Logger = log;
        stage.LoggerLimit = 200;
        if (c.next) stage.Service = next;
        ui::Context ctx;
        ui::Buffer buf(4);
        std::shared_ptr<ui::Message> msg;
        // Left null in the "no message" row; the next stage must then receive that null too.
        if (c.message) msg = m;
        ui::RunResult r = stage.Run(ctx, buf, msg, nullptr, nullptr, nullptr);
        EXPECT_EQ(log->Lines().size(), c.lines) << c.name;
        if (c.next) {
            EXPECT_EQ(r.Err.Message(), "boom") << c.name;
            ASSERT_EQ(next->Runs(), 1) << c.name;
            EXPECT_EQ(next->Calls()[0].Msg, msg) << c.name;
            // Asks whether the next stage got the same bytes as the caller's buffer.
            EXPECT_TRUE(next->Calls()[0].Buf.SameBytes(buf)) << c.name;
        } else {
            EXPECT_TRUE(r.Err.Ok()) << c.name;
        }
    }
}

}  // namespace
}  // namespace velmora::service
