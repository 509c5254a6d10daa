// A hello and an acknowledge exchanged on loopback while tshark captures them, and
// tshark's own OPC UA dissector reading the capture back: an outside check of the wire
// forms. Runs as root (as CI does) and fails, never skips, when tshark or the capture
// right is missing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "stack/uacp/conn.h"
#include "stack/ui/connection.h"
#include "stack/ui/message.h"

extern char** environ;

namespace velmora::ui {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// A child process whose standard output and error come back through one pipe; ended by
// its pid at destruction if it still runs.
class Child {
public:
    ~Child() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) close(out_);
    }

    bool Start(const std::vector<std::string>& args) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return false;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
        // Whatever this process ignores or blocks, the child must stop on SIGTERM.
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        sigset_t all, none;
        sigfillset(&all);
        sigemptyset(&none);
        posix_spawnattr_setsigdefault(&attr, &all);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        int rc = posix_spawnp(&pid_, argv[0], &fa, &attr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        posix_spawnattr_destroy(&attr);
        close(fds[1]);
        out_ = fds[0];
        if (rc != 0) pid_ = -1;
        return rc == 0;
    }

    // Reads output until `want` appears or the deadline passes.
    bool WaitFor(const std::string& want, std::chrono::steady_clock::time_point deadline) {
        while (output_.find(want) == std::string::npos) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left <= 0ms) return false;
            pollfd p{out_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[4096];
            ssize_t n = read(out_, buf, sizeof buf);
            if (n <= 0) return output_.find(want) != std::string::npos;
            output_.append(buf, static_cast<size_t>(n));
        }
        return true;
    }

    // SIGTERM, then waits for the exit; true when it exited by itself within the time.
    bool Stop(std::chrono::milliseconds grace) {
        if (pid_ <= 0) return false;
        kill(pid_, SIGTERM);
        auto until = std::chrono::steady_clock::now() + grace;
        while (std::chrono::steady_clock::now() < until) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return true;
            }
            WaitFor("\x01never", std::chrono::steady_clock::now() + 20ms);  // drain the pipe meanwhile
        }
        return false;
    }

    const std::string& Output() const { return output_; }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string output_;
};

std::string Output(const std::string& cmd) {
    std::string out;
    FILE* f = popen(cmd.c_str(), "r");
    if (!f) return out;
    std::array<char, 4096> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), f)) > 0) out.append(buf.data(), n);
    pclose(f);
    return out;
}

Bytes Encode(const MSG& m) {
    Bytes b(m.SizeDefaultBinary());
    auto r = m.MarshalDefaultBinary(b, 0);
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    return b;
}

// Fills `b` through a reader that returns what has arrived.
velmora::Error Fill(auto& conn, std::span<uint8_t> b) {
    for (size_t got = 0; got < b.size();) {
        auto n = conn.Read(b.subspan(got));
        if (!n) return n.error();
        got += *n;
    }
    return {};
}

// Reads one connection message: the 8-byte header, then the rest its size names.
std::expected<MSG, velmora::Error> ReadMessage(auto& conn) {
    Bytes b(8);
    if (velmora::Error e = Fill(conn, b)) return std::unexpected(e);
    uint32_t size = 0;
    std::memcpy(&size, b.data() + 4, 4);
    if (size < 8 || size > 65536) return std::unexpected(velmora::Error::Text("bad size " + std::to_string(size)));
    b.resize(size);
    if (velmora::Error e = Fill(conn, std::span(b).subspan(8))) return std::unexpected(e);
    MSG m;
    auto r = m.UnmarshalDefaultBinary(b, 0);
    if (!r) return std::unexpected(r.error());
    return m;
}

TEST(TsharkCapture, HelloAndAcknowledgeDecodeAsOpcUa) {
    ASSERT_EQ(geteuid(), 0u) << "the loopback capture needs root, as in CI";
    std::string version = Output("tshark --version 2>&1");
    ASSERT_NE(version.find("TShark"), std::string::npos) << "tshark is missing (scripts/test installs it): " << version;

    auto listener = tcp::Listener::Listen("127.0.0.1", 0);
    ASSERT_TRUE(listener.has_value()) << listener.error().Message();
    const uint16_t port = listener->Port();
    const std::string portText = std::to_string(port);
    const std::string url = "opc.tcp://127.0.0.1:" + portText + "/velmora";

    auto dir = std::filesystem::temp_directory_path() / ("velmora-capture-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    struct Cleanup {
        std::filesystem::path d;
        ~Cleanup() {
            std::error_code ec;
            std::filesystem::remove_all(d, ec);
        }
    } cleanup{dir};
    const std::string file = (dir / "hello.pcapng").string();

    Child capture;
    ASSERT_TRUE(capture.Start({"tshark", "-i", "lo", "-f", "tcp port " + portText, "-d",
                               "tcp.port==" + portText + ",opcua", "-w", file, "-P", "-l"}));
    ASSERT_TRUE(capture.WaitFor("Capture started", tcp::After(20s))) << "capture did not start:\n" << capture.Output();

    // The client says hello; the server negotiates and acknowledges.
    auto client = tcp::Dial("127.0.0.1", port, 5s);
    ASSERT_TRUE(client.has_value()) << client.error().Message();
    auto accepted = listener->Accept(tcp::After(5s));
    ASSERT_TRUE(accepted.has_value()) << accepted.error().Message();
    const Acknowledge local(0, 65536, 65536, 16777216, 5000);
    uacp::Conn server(std::move(*accepted), local, "/velmora");

    auto hello = std::make_shared<Hello>();
    hello->Acknowledge = Acknowledge(0, 8192, 16384, 1048576, 64);
    hello->EndpointUrl = url;
    ASSERT_TRUE(client->Write(Encode(*MSG::Connection(message_type::Hello, hello))).has_value());

    ASSERT_TRUE(client->SetReadDeadline(tcp::After(5s)).Ok());
    ASSERT_TRUE(server.SetReadDeadline(tcp::After(5s)).Ok());
    auto received = ReadMessage(server);
    ASSERT_TRUE(received.has_value()) << received.error().Message();
    auto asked = AssertHello(*received);
    ASSERT_TRUE(asked.Record.has_value()) << MessageString(*received);
    auto limits = AcceptAcknowledge(local, asked.Record->Acknowledge);
    ASSERT_TRUE(limits.has_value()) << limits.error().Message();
    server.SetAcknowledge(*limits);
    auto ack = MSG::Connection(message_type::Acknowledge, std::make_shared<Acknowledge>(*limits));
    auto w = server.Write(Encode(*ack));
    ASSERT_TRUE(w.has_value()) << w.error().Message();
    auto answer = ReadMessage(*client);
    ASSERT_TRUE(answer.has_value()) << answer.error().Message();
    auto acked = AssertAcknowledge(*answer);
    ASSERT_TRUE(acked.Record.has_value()) << MessageString(*answer);
    EXPECT_EQ(acked.Record->String(), "ACK{0 16384 8192 1048576 64}");

    // The live summary shows both messages once tshark has them; only then stop it.
    EXPECT_TRUE(capture.WaitFor("Acknowledge message", tcp::After(20s))) << capture.Output();
    (void)server.Close();
    (void)client->Close();
    ASSERT_TRUE(capture.Stop(10s)) << "tshark did not stop:\n" << capture.Output();

    std::string decoded = Output("tshark -r '" + file + "' -d tcp.port==" + portText + ",opcua -V 2>&1");
    // Each OPC UA layer tshark decoded, up to the blank line that ends its frame.
    std::vector<std::string> layers;
    for (size_t at = decoded.find("OpcUa Binary Protocol\n"); at != std::string::npos;
         at = decoded.find("OpcUa Binary Protocol\n", at + 1))
        layers.push_back(decoded.substr(at, decoded.find("\n\n", at) - at));
    const std::string helloLayer =
        "OpcUa Binary Protocol\n"
        "    Message Type: HEL\n"
        "    Chunk Type: F\n"
        "    Message Size: " + std::to_string(32 + url.size()) + "\n"
        "    Version: 0\n"
        "    ReceiveBufferSize: 8192\n"
        "    SendBufferSize: 16384\n"
        "    MaxMessageSize: 1048576\n"
        "    MaxChunkCount: 64\n"
        "    EndpointUrl: " + url;
    const std::string ackLayer =
        "OpcUa Binary Protocol\n"
        "    Message Type: ACK\n"
        "    Chunk Type: F\n"
        "    Message Size: 28\n"
        "    Version: 0\n"
        "    ReceiveBufferSize: 16384\n"
        "    SendBufferSize: 8192\n"
        "    MaxMessageSize: 1048576\n"
        "    MaxChunkCount: 64";
    ASSERT_EQ(layers.size(), 2u) << decoded;
    EXPECT_EQ(layers[0], helloLayer);
    EXPECT_EQ(layers[1], ackLayer);
}

}  // namespace
}  // namespace velmora::ui
