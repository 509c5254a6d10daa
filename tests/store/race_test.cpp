// The store's locks under concurrent use: selects beside removals of whole folders. Also
// built alone under ThreadSanitizer (tests/store/tsan).
#include <gtest/gtest.h>

#include <stop_token>
#include <string>
#include <thread>

#include "store/pdb/encoders/json.h"
#include "store/pdb/insert.h"
#include "store/pdb/project_db.h"
#include "store/pdb/select.h"
#include "store/store_fixture.h"

namespace velmora::pdb {
namespace {

// A folder removed while selects of it run must be gone for every later select: no
// listing or document read before the removal may be cached after it, and documents
// inserted into the folder made again are all a select then sees.
TEST(StoreRace, SelectsBesideRMNeverServeRemovedDocuments) {
    velmora::testing::TempDir dir("/dev/shm");
    ASSERT_FALSE(dir.Path().empty());
    OptionsT o;
    o.Opt.PK = "refName";
    o.Opt.Encoder = &encoders::Json;
    auto s = Open(dir.Path() + "/main.cfg", std::move(o));
    ASSERT_TRUE(s.has_value());
    std::shared_ptr<ProjectDbT> db = *s;

    std::jthread selector([&](std::stop_token stop) {
        while (!stop.stop_requested()) {
            (void)db->NewSelect().From("/f").Select();
            (void)db->NewSelect().From("/f").PKs({"a1"}).Select();
        }
    });
    constexpr int kRounds = 300;
    int staleAfterRM = 0, staleAfterReinsert = 0;
    for (int round = 0; round < kRounds; ++round) {
        for (const char* id : {"a1", "a2"}) ASSERT_FALSE(db->NewInsert().To("/f").Insert(Doc{{"refName", id}}));
        ASSERT_FALSE(db->RM("/f"));
        auto gone = db->NewSelect().From("/f").Select();
        if (gone && !gone->empty()) ++staleAfterRM;
        ASSERT_FALSE(db->NewInsert().To("/f").Insert(Doc{{"refName", "b"}}));
        auto again = db->NewSelect().From("/f").Select();
        ASSERT_TRUE(again.has_value()) << again.error().Message();
        if (again->size() != 1 || (*again)[0].Id != "b") ++staleAfterReinsert;
        ASSERT_FALSE(db->RM("/f"));
    }
    selector.request_stop();
    EXPECT_EQ(staleAfterRM, 0) << "of " << kRounds << " rounds";
    EXPECT_EQ(staleAfterReinsert, 0) << "of " << kRounds << " rounds";
}

}  // namespace
}  // namespace velmora::pdb
