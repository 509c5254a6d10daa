#pragma once
// A server of the time-series back end as the tests reach the simulator (tsdb_sim.h) or a
// relay in front of it: on 127.0.0.1, logged in as the simulator's test user.
#include <string>

#include "history/hd/korvid/korvid.h"

namespace velmora::history_test {

// The server `name` at `port`; the rest of its connection as the back end sets it.
inline hd::korvid::Endpoint SimEndpoint(const std::string& name, const std::string& port) {
    hd::korvid::Endpoint ep;
    ep.BrowseName.Name = name;
    ep.Conn->Address = "127.0.0.1";
    ep.Conn->Port = port;
    ep.Conn->Login = "tester";
    ep.Conn->Pass = "s3cret";
    return ep;
}

}  // namespace velmora::history_test
