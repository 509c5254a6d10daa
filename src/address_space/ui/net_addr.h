#pragma once
// A network address as endpoints hold it.
#include <string>

namespace velmora::ui {

// A network address: the network's name ("tcp") and the address text ("0.0.0.0:4840").
struct NetAddr {
    std::string Network;
    std::string Address;
};

}  // namespace velmora::ui
