#include "app/main/startup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <system_error>
#include <thread>

#include "app/config.h"
#include "app/init_point.h"
#include "app/logger.h"
#include "app/main/options.h"
#include "app/project.h"
#include "app/server_assembly.h"
#include "app/users/users.h"
#include "app/util.h"
#include "app/web_client_api/objects.h"
#include "app/web_client_api/server.h"
#include "platform/processors.h"
#include "platform/settings.h"
#include "platform/signals.h"
#include "platform/threads.h"
#include "store/pdb/util/util.h"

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

// The line that tells why start-up ends before the loggers exist: the date and time, then
// the text.
std::string StampedLine(const std::string& text) {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
    return stamp + text + "\n";
}

// Creates `path` with its missing parents, each with permissions 0777 (less the umask).
Error MakeFolders(const std::string& path) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec) return Error::Text("mkdir " + path + ": " + ec.message());
    return Error();
}

}  // namespace

std::chrono::seconds StopTimeout(const settings::Settings& s) {
    auto v = s.Get(project::StopTimeoutSetting);
    if (!v) return project::StopTimeoutDefault;
    long long n = 0;
    auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
    if (v->empty() || ec != std::errc() || end != v->data() + v->size() || n < 1 || n > 3600) {
        logger::WarningLogger.Printf("setting %v: '%v' is not a whole number of seconds from 1 to 3600; %v s apply",
                                     project::StopTimeoutSetting, *v, project::StopTimeoutDefault.count());
        return project::StopTimeoutDefault;
    }
    return std::chrono::seconds(n);
}

int EndAtSignal(int sig, std::chrono::milliseconds stopTimeout, project::ProjectT& prj, void (*quit)(int)) {
    // A running server is stopped first: its bases' caches hold rows whose writes were
    // already answered Good, and the stop sends them. A stop that does not finish in time
    // is given up, so that it cannot keep the process alive; the rows it had still to send
    // are then lost, which the exit status and an ERROR line tell whoever ran the program.
    if (prj.State() != project::StateStopped) {
        project::StopForExit stop(prj);
        if (!stop.Wait(stopTimeout)) {
            logger::ErrorLogger.Printf(
                "OPC UA server stop: not finished after %v ms; rows that the time-series bases still held in their "
                "caches were not sent to the time-series servers and are lost",
                stopTimeout.count());
            logger::InfoLogger.Println(signals::Name(sig));
            // The stop thread still runs; nothing may wait for it or tear down what it uses.
            quit(StopTimedOutExitCode);
            return StopTimedOutExitCode;
        }
    }
    logger::InfoLogger.Println(signals::Name(sig));
    return 0;
}

int Run(std::span<const std::string> args) {
    // Before anything can write: a vanished reader of standard output must show as a write
    // error, not end the process, and no file may inherit a closed standard descriptor.
    signals::IgnoreBrokenPipe();
    signals::ReserveStandardDescriptors();

    using project::Version;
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

    // The installation's settings, read once: the installation folder, the stop time-out,
    // what every build takes and the stores' keys come from them (keys made for the stores
    // are added to them as they go into the file).
    auto installed = settings::Settings::ReadInstalled();
    auto installFolder = init_point::DefPath(installed);
    if (!installFolder) {
        Print(STDERR_FILENO, StampedLine(installFolder.error().Message()));
        return 1;
    }
    const std::string logPath = *installFolder + "log/";
    if (Error e = MakeFolders(logPath)) {
        Print(STDOUT_FILENO, e.Message() + "\n");
        return 1;
    }

    // The program's project, options, users and event bus, made here and handed to the web
    // client API; made before the guards below, so that they outlive its threads.
    web_client_api::ObjectsT objects;
    config::CfgT& cfg = config::NewOptions(objects.Cfg);
    cfg.InstallFolder = *installFolder;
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

    logger::Init(logPath);
    logger::InfoLogger.Printf("velmora start Версия:%v", Version);
    // Settings that cannot be read have ended start-up above (DefPath).
    const std::chrono::seconds stopTimeout = StopTimeout(*installed);
    // The builds and the assembly read no file.
    objects.Build = project::ProgramBuildEnv(*installed, objects.Users);

    // Blocked before any thread starts, so every thread inherits the mask and the signals
    // wait for WaitTermination below.
    if (Error e = signals::BlockTermination()) {
        logger::ErrorLogger.Println(e);
        return 1;
    }

    // The web client API's port is taken before anything in the working folder is made or
    // opened: a port that another program holds ends the program at once, rather than
    // leaving it running without the API that its operator reaches it by.
    if (Error e = web_client_api::Open(objects)) {
        logger::ErrorLogger.Println(e);
        return 1;
    }
    // Whatever way start-up ends from here, the listening socket is closed.
    struct CloseWeb {
        web_client_api::ObjectsT& o;
        ~CloseWeb() { web_client_api::Stop(o); }
    } closeWeb{objects};

    auto exists = util::IsExistsFile("./cfg/.dir_opc");
    if (!exists || !*exists) {
        // Store folders are the owner's alone, as the store makes them. A folder that
        // cannot be made shows when the store is opened.
        for (const char* dir : {"./cfg", "./cfg/.dir_opc"}) {
            auto made = pdb::util::MakeDir(dir);
            (void)made;
        }
    }

    if (Error e = objects.Prj.Open(project::StoreFile, *installed)) {
        logger::ErrorLogger.Println(e);
        return 1;
    }

    if (Error e = users::Load(objects.Users, *installed)) {
        logger::ErrorLogger.Println(e);
        return 1;
    }

    auto started = threads::StartThread([&objects] { web_client_api::Start(objects); });
    if (!started) {
        logger::ErrorLogger.Println("web client API:", started.error());
        return 1;
    }
    std::jthread web = std::move(*started);
    // The web client API's connections end with the program; nothing waits for their work.
    struct StopWeb {
        web_client_api::ObjectsT& o;
        std::jthread& t;
        ~StopWeb() {
            web_client_api::Stop(o);
            t.join();
        }
    } stopWeb{objects, web};

    auto sig = signals::WaitTermination();
    if (!sig) {
        logger::ErrorLogger.Println(sig.error());
        return 1;
    }
    return EndAtSignal(*sig, stopTimeout, objects.Prj);
}

}  // namespace velmora::main
