#pragma once
// The loopback connections this process holds open, for tests that check that a copy or a
// browse closes what it dialled on every path.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace velmora::test_sockets {

// The sockets of this process still connected to `port` on loopback: an inode of
// /proc/net/tcp whose remote end is the port and which one of our descriptors holds.
inline int OpenConnectionsTo(const std::string& port) {
    std::set<std::string> ours;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        std::string target = std::filesystem::read_symlink(e.path(), ec).string();
        if (!ec && target.rfind("socket:[", 0) == 0) ours.insert(target.substr(8, target.size() - 9));
    }
    char remote[32];
    std::snprintf(remote, sizeof remote, "0100007F:%04X", static_cast<unsigned>(std::stoul(port)));
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);  // the heading
    int n = 0;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string sl, local, rem, st, queues, timer, retr, uid, timeout, inode;
        f >> sl >> local >> rem >> st >> queues >> timer >> retr >> uid >> timeout >> inode;
        if (rem == remote && ours.contains(inode)) ++n;
    }
    return n;
}

}  // namespace velmora::test_sockets
