// A hello and an acknowledge exchanged on loopback while dumpcap (tshark's capture
// engine) captures them, and tshark's own OPC UA dissector reading the capture back: an
// outside check of the wire forms. Runs as root (as CI does) and fails, never skips, when
// tshark or the capture right is missing.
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
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "stack/uacp/conn.h"
#include "stack/ui/connection.h"
#include "stack/ui/message.h"

extern char** environ;

namespace velmora::ui {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// A child process with its standard output and error in pipes of their own; ended by its
// pid at destruction if it still runs.
class Child {
public:
    ~Child() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        for (int fd : fds_)
            if (fd >= 0) close(fd);
    }

    bool Start(const std::vector<std::string>& args) {
        int out[2], err[2];
        if (pipe2(out, O_CLOEXEC) != 0) return false;
        if (pipe2(err, O_CLOEXEC) != 0) {
            close(out[0]);
            close(out[1]);
            return false;
        }
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_adddup2(&fa, err[1], 2);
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
        close(out[1]);
        close(err[1]);
        fds_[0] = out[0];
        fds_[1] = err[0];
        if (rc != 0) pid_ = -1;
        return rc == 0;
    }

    // Collects output until `done` holds or the deadline passes; false on the deadline or
    // when both pipes have ended without `done`.
    template <class Done>
    bool Until(Done done, std::chrono::steady_clock::time_point deadline) {
        while (!done()) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left <= 0ms) return false;
            pollfd p[2] = {{fds_[0], POLLIN, 0}, {fds_[1], POLLIN, 0}};
            if (fds_[0] < 0 && fds_[1] < 0) return false;
            if (poll(p, 2, static_cast<int>(left.count())) <= 0) continue;
            for (int i = 0; i < 2; ++i) {
                if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                char buf[65536];
                ssize_t n = read(fds_[i], buf, sizeof buf);
                if (n <= 0) {
                    close(fds_[i]);
                    fds_[i] = -1;
                    continue;
                }
                (i == 0 ? out_ : err_).append(buf, static_cast<size_t>(n));
            }
        }
        return true;
    }

    // SIGTERM, then collects the rest of the output and waits for the exit.
    bool Stop(std::chrono::steady_clock::time_point deadline) {
        if (pid_ <= 0) return false;
        kill(pid_, SIGTERM);
        Until([&] { return fds_[0] < 0 && fds_[1] < 0; }, deadline);
        int status = 0;
        if (waitpid(pid_, &status, 0) != pid_) return false;
        pid_ = -1;
        return WIFEXITED(status) || WIFSIGNALED(status);
    }

    const std::string& Out() const { return out_; }
    const std::string& Err() const { return err_; }

private:
    pid_t pid_ = -1;
    int fds_[2] = {-1, -1};
    std::string out_, err_;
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

    // dumpcap writes the capture to its standard output as packets arrive, so the test
    // sees when both messages are in it before stopping the capture.
    Child capture;
    ASSERT_TRUE(capture.Start({"dumpcap", "-q", "-i", "lo", "-f", "tcp port " + portText, "-w", "-"}))
        << "dumpcap is missing (scripts/test installs tshark)";
    ASSERT_TRUE(capture.Until([&] { return capture.Err().find("File: -") != std::string::npos; }, tcp::After(20s)))
        << "capture did not start:\n" << capture.Err();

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

    // Stop only once both messages' bytes are in the capture.
    auto contains = [&](const Bytes& b) {
        return capture.Out().find(std::string_view(reinterpret_cast<const char*>(b.data()), b.size())) !=
               std::string::npos;
    };
    const Bytes helloWire = Encode(*MSG::Connection(message_type::Hello, hello));
    const Bytes ackWire = Encode(*ack);
    EXPECT_TRUE(capture.Until([&] { return contains(helloWire) && contains(ackWire); }, tcp::After(20s)))
        << "the capture lacks the messages:\n" << capture.Err();
    (void)server.Close();
    (void)client->Close();
    ASSERT_TRUE(capture.Stop(tcp::After(10s))) << "dumpcap did not stop:\n" << capture.Err();
    {
        std::ofstream f(file, std::ios::binary);
        f << capture.Out();
    }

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
    ASSERT_EQ(layers.size(), 2u) << "tshark -r gave (is tshark installed?):\n" << decoded;
    EXPECT_EQ(layers[0], helloLayer);
    EXPECT_EQ(layers[1], ackLayer);
}

}  // namespace
}  // namespace velmora::ui
