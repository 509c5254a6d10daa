/*
 * Starts a child process with its standard input and output on two pipes and exchanges JSON with
 * it, one line per request and one per reply. Start spawns the child and returns a client only
 * after the ready line reports success. Call carries the traffic: it writes a line, reads a line
 * and turns a reply without a true "ok" into an error, and Decode, Encode and Batch are built on
 * it. The static helpers do no I/O; they build entries for Batch and unpack its replies. Replies
 * are matched to requests by order alone and nothing locks, so one call must finish before the
 * next begins.
 */
#include "peer_client.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "types/opc/text.h"

extern char** environ;

namespace velmora::peer {

namespace {

// Reads errno, so it has to run before another library call can overwrite the value.
Error Sys(const std::string& what) { return Error::Text("peer: " + what + ": " + std::strerror(errno)); }

// The reset to -1 makes a second close harmless, and Call takes a negative toPeer_ as not running.
void CloseFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

std::expected<std::unique_ptr<PeerClient>, Error> PeerClient::Start(const std::string& node, const std::string& script) {
    if (node.empty())
        return std::unexpected(Error::Text("peer: no node executable was found when the build was configured; install Node.js"));
    if (::access(node.c_str(), X_OK) != 0) return std::unexpected(Sys("cannot run " + node));
    if (::access(script.c_str(), R_OK) != 0) return std::unexpected(Sys("cannot read " + script));

    // A peer that dies must show up as a failed write, not end the test process.
    ::signal(SIGPIPE, SIG_IGN);

    int in[2];   // parent writes in[1], child reads in[0]
    int out[2];  // child writes out[1], parent reads out[0]
    if (::pipe2(in, O_CLOEXEC) != 0) return std::unexpected(Sys("pipe"));
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return std::unexpected(Sys("pipe"));
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 clears close-on-exec on the new descriptors; every other pipe end closes at exec.
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    // Standard error is not redirected, so the child's messages land in the test's own output,
    // where ReadLine's end-of-file error points the reader.
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);

    std::vector<std::string> args{node, script};
    std::vector<char*> argv;
    // argv holds pointers into the strings of args, so args must stay alive and unchanged until
    // the spawn returns.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, node.c_str(), &actions, nullptr, argv.data(), environ);
    // The child's pipe ends are closed here next, whether or not the spawn worked. If the parent
    // kept out[1] open, a dead child would never show as end of file in ReadLine.
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    if (rc != 0) {
        ::close(in[1]);
        ::close(out[0]);
        // posix_spawn returns its error number instead of setting errno, which is where Sys looks.
        errno = rc;
        return std::unexpected(Sys("cannot start " + node));
    }

    // From here the object owns the process and both pipe ends, so each early return below closes
    // and reaps them through the destructor.
    std::unique_ptr<PeerClient> c(new PeerClient());
    c->pid_ = pid;
    c->toPeer_ = in[1];
    c->fromPeer_ = out[0];

    // Starting node and loading the packages can be slow on a busy machine.
    auto line = c->ReadLine(std::chrono::seconds(90));
    if (!line) return std::unexpected(Error::Wrap("peer did not start: ", line.error()));
    // With exceptions turned off, malformed text comes back as a discarded value, which the next
    // check catches.
    auto ready = nlohmann::json::parse(*line, nullptr, false);
    if (ready.is_discarded() || !ready.is_object())
        return std::unexpected(Error::Text("peer did not start: unexpected first line: " + *line));
    if (!ready.value("ok", false)) return std::unexpected(Error::Text("peer did not start: " + ready.value("error", *line)));
    c->versions_ = ready.value("versions", nlohmann::json::object());
    return c;
}

PeerClient::~PeerClient() {
    // End of file on its input is the child's signal to finish, so this comes before the wait. Its
    // output stays open until it is gone.
    CloseFd(toPeer_);
    if (pid_ > 0) {
        int status = 0;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        pid_t r = 0;
        // waitpid gives 0 while the child still runs, its pid once reaped and -1 on error; only a
        // 0 left at the deadline leads to the kill.
        while ((r = ::waitpid(pid_, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (r == 0) {
            ::kill(pid_, SIGKILL);
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
        }
    }
    CloseFd(fromPeer_);
}

// A pipe may accept only part of the data, so the loop drops what was written and goes on with the
// rest. A default Error means success and tests false in Call.
Error PeerClient::WriteAll(std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(toPeer_, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return Sys("write");
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

// Looks for a buffered line before checking the clock, so a line that has already arrived is
// returned even after the deadline. With "a\nb" in pending_, it returns "a" and keeps "b" for the
// next call.
std::expected<std::string, Error> PeerClient::ReadLine(std::chrono::steady_clock::duration timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (auto nl = pending_.find('\n'); nl != std::string::npos) {
            std::string line = pending_.substr(0, nl);
            pending_.erase(0, nl + 1);
            return line;
        }
        // Recomputed on each pass, so interruptions and partial lines do not extend the timeout.
        // The cast rounds down, so less than one millisecond left counts as expired.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::unexpected(Error::Text("peer: no reply in time"));
        pollfd p{fromPeer_, POLLIN, 0};
        int pr = ::poll(&p, 1, static_cast<int>(left.count()));
        if (pr < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(Sys("poll"));
        }
        // Goes round once more, so that the check of the remaining time reports the timeout.
        if (pr == 0) continue;
        char buf[65536];
        ssize_t n = ::read(fromPeer_, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(Sys("read"));
        }
        if (n == 0) return std::unexpected(Error::Text("peer: it ended without a reply (see its messages above)"));
        pending_.append(buf, static_cast<size_t>(n));
    }
}

std::expected<nlohmann::json, Error> PeerClient::Call(const nlohmann::json& request) {
    if (toPeer_ < 0) return std::unexpected(Error::Text("peer: not running"));
    std::string text;
    try {
        // dump without indentation escapes line breaks inside strings, so a request always fills
        // exactly one line.
        text = request.dump();  // refuses strings that are not UTF-8
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(Error::Text(std::string("peer: request not writable as JSON: ") + e.what()));
    }
    if (auto e = WriteAll(text + "\n")) return std::unexpected(e);
    // The 30 seconds start only after the whole request is written.
    auto line = ReadLine(ReplyTimeout);
    if (!line) return std::unexpected(line.error());
    auto reply = nlohmann::json::parse(*line, nullptr, false);
    if (reply.is_discarded() || !reply.is_object()) return std::unexpected(Error::Text("peer: unreadable reply: " + *line));
    if (!reply.value("ok", false)) return std::unexpected(Error::Text("peer: " + reply.value("error", *line)));
    return reply;
}

namespace {

std::expected<opc::Bytes, Error> ReplyHex(const nlohmann::json& reply) {
    auto it = reply.find("hex");
    if (it == reply.end() || !it->is_string()) return std::unexpected(Error::Text("peer: reply without hex: " + reply.dump()));
    auto b = opc::HexDecode(it->get<std::string>());
    if (!b) return std::unexpected(Error::Wrap("peer: bad hex in reply: ", b.error()));
    return b;
}

}  // namespace

std::expected<Decoded, Error> PeerClient::Decode(std::string_view type, std::span<const uint8_t> bytes) {
    auto reply = Call({{"op", "decode"}, {"type", type}, {"hex", opc::HexLower(bytes)}});
    if (!reply) return std::unexpected(reply.error());
    auto hex = ReplyHex(*reply);
    if (!hex) return std::unexpected(hex.error());
    Decoded d;
    d.Value = reply->value("value", nlohmann::json());
    d.Reencoded = std::move(*hex);
    d.Consumed = reply->value("consumed", size_t{0});
    // Moved last, because the lines above still read from the reply.
    d.Reply = std::move(*reply);
    return d;
}

std::expected<opc::Bytes, Error> PeerClient::Encode(std::string_view type, const nlohmann::json& value) {
    auto reply = Call({{"op", "encode"}, {"type", type}, {"value", value}});
    if (!reply) return std::unexpected(reply.error());
    return ReplyHex(*reply);
}

std::expected<std::vector<Reply>, Error> PeerClient::Batch(const std::vector<nlohmann::json>& requests) {
    auto reply = Call({{"op", "batch"}, {"requests", requests}});
    if (!reply) return std::unexpected(reply.error());
    auto it = reply->find("replies");
    // Equal sizes let callers pair replies with requests by index. If the second of three requests
    // fails, the result still has three entries, with the error at index 1.
    if (it == reply->end() || !it->is_array() || it->size() != requests.size())
        return std::unexpected(Error::Text("peer: a batch reply without one reply per request"));
    std::vector<Reply> out;
    out.reserve(it->size());
    for (auto& r : *it) {
        if (!r.is_object()) {
            out.push_back(std::unexpected(Error::Text("peer: unreadable reply in a batch: " + r.dump())));
        } else if (!r.value("ok", false)) {
            out.push_back(std::unexpected(Error::Text("peer: " + r.value("error", r.dump()))));
        } else {
            out.push_back(std::move(r));
        }
    }
    return out;
}

// Here "value" is a flag asking for the decoded value, while in BuildRequest the same key holds
// the fields.
nlohmann::json PeerClient::DecodeByIdRequest(std::string_view typeId, std::span<const uint8_t> body, bool withValue) {
    return {{"op", "decodeById"}, {"typeId", typeId}, {"hex", opc::HexLower(body)}, {"value", withValue}};
}

nlohmann::json PeerClient::BuildRequest(std::string_view typeId, const nlohmann::json& fields, bool complete) {
    return {{"op", "build"}, {"typeId", typeId}, {"value", fields}, {"complete", complete}};
}

// Passes a failed Batch entry through unchanged. Only "hex" is required; other missing keys become
// empty text, 0 or null, so Value is null if the reply has none.
std::expected<FactoryDecoded, Error> PeerClient::FactoryDecodedFrom(const Reply& reply) {
    if (!reply) return std::unexpected(reply.error());
    auto hex = ReplyHex(*reply);
    if (!hex) return std::unexpected(hex.error());
    FactoryDecoded d;
    d.Name = reply->value("name", "");
    d.Encoding = reply->value("encoding", "");
    d.Reencoded = std::move(*hex);
    d.Consumed = reply->value("consumed", size_t{0});
    d.Value = reply->value("value", nlohmann::json());
    return d;
}

std::expected<opc::Bytes, Error> PeerClient::BuiltFrom(const Reply& reply) {
    if (!reply) return std::unexpected(reply.error());
    return ReplyHex(*reply);
}

}  // namespace velmora::peer
