#include <gtest/gtest.h>

#include "checks.h"
#include "messages/tns/read_write.h"
#include "types/status_code/status_codes.h"

namespace velmora::tns {
namespace {

using namespace checks;

ReadRequest ReadOf(int n) {
    ReadRequest r;
    r.RequestHeader = TestRequestHeader();
    r.NodesToRead.emplace();
    for (int i = 0; i < n; ++i) {
        ReadValueId v;
        v.NodeId = ua::NewNodeIdNumeric(2, static_cast<uint32_t>(i));
        r.NodesToRead->push_back(v);
    }
    return r;
}

WriteRequest WriteOf(std::string text) {
    WriteRequest r;
    r.RequestHeader = TestRequestHeader();
    WriteValue w;
    w.NodeId = "ns=2;s=Tag";
    w.AttributeId = 13;
    w.Value.EncodingMask = data_value_encoding_mask::Value;
    w.Value.Value = ua::Variant::Array(std::vector<opc::String>{opc::String(std::move(text))});
    r.NodesToWrite.emplace(1, w);
    return r;
}

// A request whose list or nested string is one past the limits fails as a whole with the
// status code the stack answers with; at the limits it decodes.
TEST(DecodeLimits, RequestsAtAndPastTheLimits) {
    opc::DecodeLimits limits;
    limits.MaxArrayLength = 8;
    limits.MaxStringLength = 10;
    opc::DecodeLimitsScope scope(limits);
    struct Case {
        const char* name;
        Bytes at;
        Bytes past;
        std::function<std::string(const Bytes&)> decode;
    };
    const Case cases[] = {
        {"read request list", Encode(ReadOf(8)), Encode(ReadOf(9)), DecodeError<ReadRequest>},
        {"string in a write value", Encode(WriteOf(std::string(10, 'v'))), Encode(WriteOf(std::string(11, 'v'))),
         DecodeError<WriteRequest>},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.decode(c.at), "") << c.name;
        const std::string err = c.decode(c.past);
        EXPECT_NE(err.find(status_code::BadEncodingLimitsExceeded.Reason()), std::string::npos) << c.name << ": " << err;
    }
    ReadRequest r;
    auto d = r.UnmarshalDefaultBinary(Encode(ReadOf(9)), 0);
    ASSERT_FALSE(d);
    EXPECT_TRUE(d.error().Is(opc::EncodingLimitsExceeded()));
    EXPECT_EQ(d.error().Message().rfind("read request: ", 0), 0u) << d.error().Message();
}

// A node id whose text does not name an identifier stops the encode of the message
// that carries it.
TEST(MalformedNodeId, FailsTheEncodeOfItsMessage) {
    ReadRequest r = ReadOf(2);
    (*r.NodesToRead)[1].NodeId = "b=AQ@@ID";
    Bytes buf(r.SizeDefaultBinary() + 64);
    auto e = r.MarshalDefaultBinary(buf, 0);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().Message(), "read request: read value id: node id: illegal base64 data at input byte 2");
}

}  // namespace
}  // namespace velmora::tns
