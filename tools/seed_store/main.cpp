// seed_store: writes a project store that the program starts on.
//
//   seed_store --settings <settings file> [--address host:port] [--path p]
//              [--tsdb name=ip:port:login:pass ...] <working folder>
//
// The store goes to "<working folder>/cfg"; the settings file is the one beside the program
// that will run in that folder (its store keys are made there when missing).
#include <cstdio>
#include <string>
#include <string_view>

#include "seed_store/seed.h"

int main(int argc, char** argv) {
    velmora::seed_store::SeedT seed;
    std::string settings, work;
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        auto value = [&](std::string& out) {
            if (i + 1 >= argc) return false;
            out = argv[++i];
            return true;
        };
        bool ok = true;
        if (a == "--settings") ok = value(settings);
        else if (a == "--address") ok = value(seed.Address);
        else if (a == "--path") ok = value(seed.Path);
        else if (a == "--tsdb") {
            // name=ip:port:login:pass; the password is the rest, colons included.
            std::string v;
            ok = value(v);
            size_t eq = v.find('='), c1 = v.find(':', eq + 1), c2 = v.find(':', c1 + 1), c3 = v.find(':', c2 + 1);
            if (ok && eq != std::string::npos && eq > 0 && c1 != std::string::npos && c2 != std::string::npos &&
                c3 != std::string::npos) {
                seed.TsdbServers.push_back({v.substr(0, eq), v.substr(eq + 1, c1 - eq - 1), v.substr(c1 + 1, c2 - c1 - 1),
                                            v.substr(c2 + 1, c3 - c2 - 1), v.substr(c3 + 1)});
            } else {
                ok = false;
            }
        }
        else if (!a.starts_with("-") && work.empty()) work = a;
        else ok = false;
        if (!ok) {
            std::fprintf(stderr, "usage: seed_store --settings <file> [--address host:port] [--path p] [--tsdb name=ip:port:login:pass] <working folder>\n");
            return 2;
        }
    }
    if (settings.empty() || work.empty()) {
        std::fprintf(stderr, "usage: seed_store --settings <file> [--address host:port] [--path p] [--tsdb name=ip:port:login:pass] <working folder>\n");
        return 2;
    }
    if (auto e = velmora::seed_store::Seed(work + "/cfg/main.cfg", settings, seed)) {
        std::fprintf(stderr, "seed_store: %s\n", e.Message().c_str());
        return 1;
    }
    return 0;
}
