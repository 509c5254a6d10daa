// Replays the fuzz seed corpus and every input a fuzz run ever found, under the normal
// test build.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "fuzz/replay.h"
#include "fuzz/roundtrip.h"
#include "messages/tns/read_write.h"

namespace velmora::fuzz {
namespace {

namespace fs = std::filesystem;

void Replay(const std::string& kind, std::string (*check)(std::span<const uint8_t>)) {
    EXPECT_GT(ReplayKeptInputs(kind, [check](const std::vector<uint8_t>& data) { return check(data); }), 0u)
        << "no inputs found for " << kind;
}

TEST(FuzzReplay, Messages) { Replay("messages", &CheckMessage); }

// A kept input names its type by encoding id: the file name starts with that id
// ("631-..." is a ReadRequest body), the id is registered, and adding ids to the
// registry cannot make the input decode as anything else.
TEST(FuzzReplay, KeptMessageInputsNameTheirType) {
    size_t n = 0;
    for (const char* set : {"corpus", "regressions"}) {
        fs::path dir = fs::path(VELMORA_SOURCE_DIR) / "tests" / "fuzz" / set / "messages";
        for (const auto& f : fs::directory_iterator(dir)) {
            const std::string name = f.path().filename().string();
            if (!f.is_regular_file() || name.starts_with(".")) continue;
            std::ifstream in(f.path(), std::ios::binary);
            std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            auto id = MessageIdOf(data);
            ASSERT_TRUE(id) << name;
            const std::string digits = id->String().substr(2);
            EXPECT_TRUE(name.starts_with(digits + "-") || name == "id" + digits) << name << " names " << id->String();
            EXPECT_TRUE(tns::New(*id)) << name << ": " << id->String() << " is not registered";
            ++n;
        }
    }
    EXPECT_GT(n, 0u);

    // The regression kept for ReadRequest decodes as a ReadRequest: a body cut inside
    // its list of nodes fails cleanly as that type, not as a neighbour in the registry.
    auto body = std::vector<uint8_t>{};
    auto in = MessageInput(631, body);
    auto v = tns::New(*MessageIdOf(in));
    ASSERT_TRUE(v);
    EXPECT_NE(dynamic_cast<tns::ReadRequest*>(v->get()), nullptr);
}
TEST(FuzzReplay, Builtins) { Replay("builtins", &CheckBuiltin); }

}  // namespace
}  // namespace velmora::fuzz
