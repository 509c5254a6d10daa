/*
 * Encodes an int32 of -1 and expects four bytes of 0xFF.
 */
#include <gtest/gtest.h>

#include "types/opc/codec.h"

TEST(OpcSmoke, Int32RoundTrip) {
    std::vector<uint8_t> b(4);
    ASSERT_TRUE(velmora::opc::Encode<int32_t>(b, 0, -1));
    EXPECT_EQ(b, (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF}));
}
