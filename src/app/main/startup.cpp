#include "app/main/startup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "app/config.h"
#include "app/init_point.h"
#include "app/logger.h"
#include "app/main/options.h"
#include "app/project.h"
#include "app/util.h"
#include "platform/processors.h"
#include "platform/signals.h"

namespace velmora::main {
namespace {

void Print(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text.remove_prefix(static_cast<size_t>(n));
    }
}

// Creates `path` with its missing parents, each with permissions 0777 (less the umask).
Error MakeFolders(const std::string& path) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec) return Error::Text("mkdir " + path + ": " + ec.message());
    return Error();
}

}  // namespace

int Run(std::span<const std::string> args) {
    // Before anything can write: a vanished reader of standard output must show as a write
    // error, not end the process, and no file may inherit a closed standard descriptor.
    signals::IgnoreBrokenPipe();
    signals::ReserveStandardDescriptors();

    project::Version = std::string(Version);
    Print(STDOUT_FILENO, "Oremund Velmora. Версия:" + std::string(Version) + "\n");

    auto opts = ParseOptions(args);
    if (!opts) {
        if (opts.error().Is(HelpRequested())) {
            Print(STDERR_FILENO, Usage());
            return 0;
        }
        Print(STDERR_FILENO, opts.error().Message() + "\n" + Usage());
        return 2;
    }

    // GetDefPath ends the process itself when the settings cannot be read.
    std::string logPath = init_point::GetDefPath() + "log/";
    if (Error e = MakeFolders(logPath)) {
        Print(STDOUT_FILENO, e.Message() + "\n");
        return 1;
    }

    config::CfgT& cfg = config::NewOptions("");
    cfg.CPU = opts->Cpu;
    // No thread runs yet, so the limit reaches every thread the program will have.
    if (Error e = processors::SetLimit(opts->Cpu)) Print(STDERR_FILENO, e.Message() + "\n");
    logger::SetDebugMode(opts->Debug);
    cfg.DebugMode = opts->Debug;
    if (!opts->Ip.empty()) {
        // A rejected address keeps the defaults (or the address part of it, when only the
        // port is wrong).
        Error ignored = cfg.SetListenAddress(opts->Ip);
        (void)ignored;
    }

    logger::Init(init_point::GetDefPath() + "log/");
    logger::InfoLogger.Printf("velmora start Версия:%v", Version);

    // Blocked before any thread starts, so every thread inherits the mask and the signals
    // wait for WaitTermination below.
    if (Error e = signals::BlockTermination()) {
        logger::ErrorLogger.Println(e);
        return 1;
    }

    auto exists = util::IsExistsFile("./cfg/.dir_opc");
    if (!exists || !*exists) {
        // A folder that cannot be made shows when the store is opened.
        Error ignored = MakeFolders("./cfg/.dir_opc");
        (void)ignored;
    }

    if (Error e = project::Prj.Open(project::StoreFile)) {
        logger::ErrorLogger.Println(e);
        return 1;
    }

    auto sig = signals::WaitTermination();
    if (!sig) {
        logger::ErrorLogger.Println(sig.error());
        return 1;
    }
    logger::InfoLogger.Println(signals::Name(*sig));
    return 0;
}

}  // namespace velmora::main
