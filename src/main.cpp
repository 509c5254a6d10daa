// The velmora program. Everything but the entry point lives in the app library, where the
// tests reach it.
#include <string>
#include <vector>

#include "app/main/startup.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    return velmora::main::Run(args);
}
