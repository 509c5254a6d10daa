#pragma once
// Field walkers of the hand-laid-out records of this package: each field through its own
// codec, in order, stopping at the first failure with that codec's error unchanged.
#include "types/opc/codec.h"

namespace velmora::ui::detail {

struct Writer {
    opc::WriteBuf buf;
    opc::Result r;
    template <class T>
    Writer& operator()(const T& v) {
        if (r) r = opc::Encode(buf, *r, v);
        return *this;
    }
};

struct Reader {
    opc::ReadBuf buf;
    opc::Result r;
    template <class T>
    Reader& operator()(T& v) {
        if (r) r = opc::Decode(buf, *r, v);
        return *this;
    }
};

}  // namespace velmora::ui::detail
