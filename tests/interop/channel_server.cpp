// The server side of the end-to-end channel test: one endpoint on 127.0.0.1 with its whole
// accept path, handshake and secure-channel stages, a new self-signed certificate, and the
// test dispatcher answering GetEndpoints. Prints the endpoint URL as its first line on
// standard output, serves until standard input ends, then stops and exits 0.
//
//     channel_server [--trace]     (--trace: one line per chunk on standard error)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "platform/line_logger.h"
#include "stack/channel_chain.h"
#include "stack/ui/certificate.h"

using namespace velmora;

int main(int argc, char** argv) {
    const bool trace = argc > 1 && std::strcmp(argv[1], "--trace") == 0;
    channel_testing::Options o;
    const auto now = std::chrono::system_clock::now();
    auto pem = ui::CreateCertificate(o.ApplicationUri + ",127.0.0.1,localhost", now - std::chrono::hours(1),
                                     now + std::chrono::hours(24 * 365), false, 2048);
    if (!pem) {
        std::cerr << "certificate: " << pem.error().Message() << "\n";
        return 1;
    }
    auto pair = ui::LoadKeyPair(pem->Cert, pem->Key);
    if (!pair) {
        std::cerr << "certificate: " << pair.error().Message() << "\n";
        return 1;
    }
    o.Certificate = *pair;
    auto errors = std::make_shared<line_logger::FdLogger>(2, "channel_server: ");
    o.Logger = errors;
    if (trace) o.TraceLogger = errors;

    // The descriptions name the endpoint's configured address, so the port is chosen
    // before the endpoint is made.
    auto free = tcp::PortToListenOnLater("127.0.0.1");
    if (!free) {
        std::cerr << "listen: " << free.error().Message() << "\n";
        return 1;
    }
    const uint16_t port = *free;
    channel_testing::Server server(o, "127.0.0.1:" + std::to_string(port));
    if (server.Start() != port) {
        std::cerr << "channel_server: endpoint did not listen on " << port << "\n";
        return 1;
    }
    std::cout << server.Url(port) << std::endl;

    char buf[256];
    while (::read(0, buf, sizeof buf) > 0) {
    }
    if (velmora::Error e = server.Stop()) {
        std::cerr << "stop: " << e.Message() << "\n";
        return 1;
    }
    return 0;
}
