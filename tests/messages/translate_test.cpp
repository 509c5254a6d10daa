/*
 * Checks the records that resolve browse paths to node ids: their bytes, sizes, printed texts,
 * error wording and the difference between an absent list and an empty one. Small builders make
 * fixed samples, from a single step up to a whole request and response, and the tests encode,
 * decode or print them and compare the outcome with literals. Each builder call returns a fresh
 * value, so a test may alter its copy freely. The literal sizes and texts in the tests rest on
 * these samples, so a change to a builder means working out those numbers again.
 */
#include "messages/tns/translate.h"

#include <gtest/gtest.h>

#include "checks.h"
#include "types/status_code/status_codes.h"

namespace velmora::tns {
namespace {

using namespace checks;

const opc::DateTime kTranslateT1 = opc::DateTime::Date(2024, 5, 6, 7, 8, 9);

// The token i=99 does not appear in kTranslateReqText: the printed header starts at the timestamp.
RequestHeader TranslateReq() {
    RequestHeader h;
    h.AuthenticationToken = "i=99";
    h.Timestamp = kTranslateT1;
    h.RequestHandle = 42;
    return h;
}
// The two spaces after Empty are both needed, because the field between them is unset and prints
// as nothing.
const std::string kTranslateReqText = "{2024-05-06T07:08:09Z 42 Empty  0 EO}";

ResponseHeader TranslateRes() { return ResponseHeaderAt(kTranslateT1, 42); }
const std::string kTranslateResText = "{2024-05-06T07:08:09Z 42}";

// Takes 17 bytes on the wire: 2 for the node id, 1 for each flag, 2 for the namespace index, 4 for
// the name length and 7 for the name.
RelativePathElement Objects() {
    RelativePathElement e;
    e.ReferenceTypeId = "i=33";
    e.IsInverse = false;
    e.IncludeSubtypes = true;
    e.TargetName = ua::QualifiedName{0, "Objects"};
    return e;
}

// Without a step, Elements stays unset, which is written as count FF FF FF FF and not as zero.
BrowsePath PathFrom84(bool withStep) {
    BrowsePath p;
    p.StartingNode = "i=84";
    if (withStep) p.RelativePath.Elements = std::vector<RelativePathElement>{Objects()};
    return p;
}

BrowsePathTarget Target85() {
    BrowsePathTarget t;
    t.TargetId = "i=85";
    t.RemainingPathIndex = 0xFFFFFFFF;
    return t;
}

BrowsePathResult GoodResult() {
    BrowsePathResult r;
    r.StatusCode = status_code::Good;
    r.Targets = std::vector<BrowsePathTarget>{Target85()};
    return r;
}

// Holds the three states of a step list side by side: two steps, absent and present but empty. The
// tests reach into path 0, step 1 by index, so the order matters.
TranslateBrowsePathsToNodeIdsRequest FilledRequest() {
    TranslateBrowsePathsToNodeIdsRequest r;
    r.RequestHeader = TranslateReq();
    BrowsePath deep = PathFrom84(true);
    RelativePathElement up;
    up.ReferenceTypeId = "ns=1;s=Feeds";
    up.IsInverse = true;
    up.TargetName = ua::QualifiedName{2, "Pump"};
    deep.RelativePath.Elements->push_back(up);
    BrowsePath empty = PathFrom84(false);
    // Makes the list present with no steps, so it is written as count 0.
    empty.RelativePath.Elements.emplace();
    r.BrowsePaths = std::vector<BrowsePath>{deep, PathFrom84(false), empty};
    return r;
}

// The first result has two targets, the second one has none and leaves its list absent, which
// makes it 8 bytes: status and count.
TranslateBrowsePathsToNodeIdsResponse FilledResponse() {
    TranslateBrowsePathsToNodeIdsResponse r;
    r.ResponseHeader = TranslateRes();
    BrowsePathResult two = GoodResult();
    BrowsePathTarget partial;
    partial.TargetId = "svr=1;nsu=urn:far;i=7";
    partial.RemainingPathIndex = 2;
    two.Targets->push_back(partial);
    BrowsePathResult none;
    none.StatusCode = status_code::BadNoMatch;
    r.Results = std::vector<BrowsePathResult>{two, none};
    ua::DiagnosticInfo di;
    // The mask decides which fields are written; without this bit the 5 below would not reach the
    // wire.
    di.EncodingMask = ua::DiagnosticInfo::InnerStatusCodeBit;
    di.InnerStatusCode = 5;
    r.DiagnosticInfos = std::vector<ua::DiagnosticInfo>{di};
    return r;
}

TEST(TranslateRecords, FilledSamplesRoundTripAndFailCleanlyWhenCut) {
    // The lambdas return by value, so each part is copied out before the temporary message it
    // belongs to is destroyed.
    const RoundTripCase samples[] = {
        MakeSample<RelativePathElement>("RelativePathElement", [] { return FilledRequest().BrowsePaths->at(0).RelativePath.Elements->at(1); }),
        MakeSample<RelativePath>("RelativePath", [] { return FilledRequest().BrowsePaths->at(0).RelativePath; }),
        MakeSample<BrowsePath>("BrowsePath", [] { return FilledRequest().BrowsePaths->at(0); }),
        MakeSample<BrowsePathTarget>("BrowsePathTarget", [] { return FilledResponse().Results->at(0).Targets->at(1); }),
        MakeSample<BrowsePathResult>("BrowsePathResult", [] { return FilledResponse().Results->at(0); }),
        MakeSample<TranslateBrowsePathsToNodeIdsRequest>("TranslateBrowsePathsToNodeIdsRequest", FilledRequest),
        MakeSample<TranslateBrowsePathsToNodeIdsResponse>("TranslateBrowsePathsToNodeIdsResponse", FilledResponse),
    };
    for (const auto& s : samples) CheckRoundTrip(s);
}

// Each prefix ends in a colon and a space, so that nested records can be joined into one path of
// words, as the cut message below shows.
TEST(TranslateRecords, ErrorWords) {
    EXPECT_EQ(TranslateBrowsePathsToNodeIdsRequest::Words(), "translate browse paths to node ids request: ");
    EXPECT_EQ(TranslateBrowsePathsToNodeIdsResponse::Words(), "translate browse paths to node ids response: ");
    EXPECT_EQ(BrowsePath::Words(), "browse path: ");
    EXPECT_EQ(RelativePath::Words(), "relative path: ");
    EXPECT_EQ(RelativePathElement::Words(), "relative path element: ");
    EXPECT_EQ(BrowsePathResult::Words(), "browse path result: ");
    EXPECT_EQ(BrowsePathTarget::Words(), "browse path target: ");
}

TEST(TranslateRecords, BytesAndTexts) {
    BrowsePathResult noMatch;
    noMatch.StatusCode = status_code::BadNoMatch;
    struct Case {
        const char* name;
        // The braces of the array keep the temporaries bound here alive as long as the array
        // itself, so the loop may still use them.
        const opc::UA& value;
        std::string bytes, text;
    } cases[] = {
        {"step", Objects(), "00 21 00 01 00 00 07 00 00 00 4F 62 6A 65 63 74 73", "RPE{i=33 false true 0:Objects}"},
        {"path without steps", PathFrom84(false), "00 54 FF FF FF FF", "BP{i=84 RP{[]}}"},
        {"path with one step", PathFrom84(true), "00 54 01 00 00 00 00 21 00 01 00 00 07 00 00 00 4F 62 6A 65 63 74 73",
         "BP{i=84 RP{[RPE{i=33 false true 0:Objects}]}}"},
        {"target at the end of the path", Target85(), "00 55 FF FF FF FF", "BPT{i=85 4294967295}"},
        {"good result", GoodResult(), "00 00 00 00 01 00 00 00 00 55 FF FF FF FF",
         "BPR{(Good) The operation succeeded. [BPT{i=85 4294967295}]}"},
        {"no match", noMatch, "00 00 6F 80 FF FF FF FF",
         "BPR{(BadNoMatch) The requested operation has no match to return. []}"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Encode(c.value), Hex(c.bytes)) << c.name;
        EXPECT_EQ(c.value.String(), c.text) << c.name;
    }
    // 2 bytes of node id, 4 of step count and 17 for the step.
    EXPECT_EQ(PathFrom84(true).SizeDefaultBinary(), 23u);
}

TEST(TranslateRecords, MessageTexts) {
    TranslateBrowsePathsToNodeIdsRequest req;
    req.RequestHeader = TranslateReq();
    req.BrowsePaths = std::vector<BrowsePath>{PathFrom84(true)};
    TranslateBrowsePathsToNodeIdsResponse res;
    res.ResponseHeader = TranslateRes();
    res.Results = std::vector<BrowsePathResult>{GoodResult()};
    res.DiagnosticInfos = std::vector<ua::DiagnosticInfo>{ua::DiagnosticInfo{}};
    EXPECT_EQ(req.String(), "TraBroReq " + kTranslateReqText + " [BP{i=84 RP{[RPE{i=33 false true 0:Objects}]}}]");
    EXPECT_EQ(res.String(), "TraBroRes " + kTranslateResText + " [BPR{(Good) The operation succeeded. [BPT{i=85 4294967295}]}] [DI]");
}

TEST(TranslateErrors, CutBeforeIsInverseNamesEveryLevel) {
    TranslateBrowsePathsToNodeIdsRequest req;
    req.RequestHeader = TranslateReq();
    req.BrowsePaths = std::vector<BrowsePath>{PathFrom84(true)};
    auto b = Encode(req);
    // header, path count, starting node, step count, reference type id
    const size_t isInverse = req.RequestHeader.SizeDefaultBinary() + 4 + 2 + 4 + 2;
    // The cut leaves the reference type id whole and nothing after it, so the first read to fail
    // is the boolean.
    EXPECT_EQ(DecodeError<TranslateBrowsePathsToNodeIdsRequest>({b.begin(), b.begin() + isInverse}),
              "translate browse paths to node ids request: browse path: relative path: relative path element: "
              "boolean unmarshal default binary: short buffer");

    // A buffer of the same length makes the writer stop at the same field as the reader.
    std::vector<uint8_t> small(isInverse);
    auto r = req.MarshalDefaultBinary(small, 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(),
              "translate browse paths to node ids request: browse path: relative path: relative path element: "
              "boolean marshal default binary: short buffer");

    // A step count that cannot fit in what is left is refused inside the relative path.
    auto p = Encode(PathFrom84(false));
    p[2] = 0x10;  // count 0xFFFFFF10 is negative: absent
    BrowsePath absent;
    DecodeAll(absent, p);
    EXPECT_FALSE(absent.RelativePath.Elements.has_value());
    // The bytes are now 10 FF FF 00, a count of 16776976 with nothing behind it. The error names
    // no element, so the count is refused before a step is read.
    p[5] = 0x00;  // count 0x00FFFF10
    EXPECT_EQ(DecodeError<BrowsePath>(p), "browse path: relative path: short buffer");
}

TEST(TranslateLists, AbsentAndEmptyBrowsePaths) {
    for (bool present : {false, true}) {
        TranslateBrowsePathsToNodeIdsRequest r;
        r.RequestHeader = TranslateReq();
        if (present) r.BrowsePaths.emplace();
        auto b = Encode(r);
        // The path list is the last field, so the final four bytes are its count.
        EXPECT_EQ(std::vector<uint8_t>(b.end() - 4, b.end()), present ? Hex("00000000") : Hex("FFFFFFFF"));
        TranslateBrowsePathsToNodeIdsRequest back;
        // Starting with one path shows that the decoder clears a list that is absent on the wire.
        if (!present) back.BrowsePaths.emplace(1);
        DecodeAll(back, b);
        ASSERT_EQ(back.BrowsePaths.has_value(), present);
        if (present) {
            EXPECT_TRUE(back.BrowsePaths->empty());
        }
        // Both states print alike, so only has_value above tells them apart.
        EXPECT_EQ(back.String(), "TraBroReq " + kTranslateReqText + " []");
    }
}

// In the table, 8 for the element is two flags, the namespace index and the name length; 17 is the
// Objects step; each 6 in the request is a path without steps.
TEST(TranslateSizes, SumsOfTheirParts) {
    auto s = [](const auto& v) { return v.SizeDefaultBinary(); };
    auto req = FilledRequest();
    auto res = FilledResponse();
    const auto& step = req.BrowsePaths->at(0).RelativePath.Elements->at(1);
    const auto& result = res.Results->at(0);
    struct Case {
        const char* name;
        size_t got, want;
    } cases[] = {
        {"RelativePathElement", s(step), 8 + s(step.ReferenceTypeId) + 4},
        {"RelativePath", s(req.BrowsePaths->at(0).RelativePath), 4 + 17 + s(step)},
        {"BrowsePath", s(req.BrowsePaths->at(0)), 2 + s(req.BrowsePaths->at(0).RelativePath)},
        {"BrowsePathTarget", s(result.Targets->at(1)), 4 + s(result.Targets->at(1).TargetId)},
        {"BrowsePathResult", s(result), 8 + 2 + 4 + s(result.Targets->at(1).TargetId) + 4},
        {"request", s(req), s(req.RequestHeader) + 4 + s(req.BrowsePaths->at(0)) + 6 + 6},
        {"response", s(res), s(res.ResponseHeader) + 4 + s(result) + 8 + 4 + s(res.DiagnosticInfos->at(0))},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

}  // namespace
}  // namespace velmora::tns
