/*
 * Turns a listen text into the address and port of the options record, and fills that record with
 * its defaults. SetListenAddress first decides which form the text has, checks the address as a
 * numeric one without any name lookup, stores it, and then hands what follows the colon to
 * ParsePort. A text without a port leaves the stored port as it was.
 */
#include "app/config.h"

#include <arpa/inet.h>

#include <charconv>

#include "app/cust_error.h"

namespace velmora::config {

namespace {

bool IsIPv4(const std::string& s) {
    in_addr a;
    return ::inet_pton(AF_INET, s.c_str(), &a) == 1;
}

bool IsIPv6(const std::string& s) {
    in6_addr a;
    return ::inet_pton(AF_INET6, s.c_str(), &a) == 1;
}

// Leading zeros go before the length test, so "007775" gives 7775. With at most five digits left
// the value cannot exceed 99999, which fits an int, so from_chars needs no error check. `port` is
// written only on success.
bool ParsePort(std::string_view s, int& port) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    while (s.size() > 1 && s.front() == '0') s.remove_prefix(1);
    if (s.size() > 5) return false;
    int v = 0;
    std::from_chars(s.data(), s.data() + s.size(), v);
    if (v > 65535) return false;
    port = v;
    return true;
}

}  // namespace

Error CfgT::SetListenAddress(std::string_view text) {
    if (text.empty()) return cust_error::IncorrectPropIpAddres();

    std::string addr;
    std::string_view rest;  // what follows the address: empty or ":port..."
    bool bracketed = false;
    if (text.front() == '[') {
        size_t close = text.find(']');
        if (close == std::string_view::npos) return cust_error::IncorrectPropIpAddres();
        addr = std::string(text.substr(1, close - 1));
        if (!IsIPv6(addr)) return cust_error::IncorrectPropIpAddres();
        rest = text.substr(close + 1);
        if (!rest.empty() && rest.front() != ':') return cust_error::IncorrectPropIpAddres();
        bracketed = true;
    } else if (std::string whole(text); text.find(':') != text.rfind(':') && IsIPv6(whole)) {
        // Two or more colons without brackets: an IPv6 address alone, the port unchanged.
        WebClientApi.Address = whole;
        return Error();
    } else {
        size_t colon = text.find(':');
        addr = std::string(text.substr(0, colon));
        if (colon != std::string_view::npos) rest = text.substr(colon);
        if (!addr.empty() && addr != "*" && !IsIPv4(addr) && !IsIPv6(addr)) return cust_error::IncorrectPropIpAddres();
        if (addr.empty()) addr = "*";
    }
    WebClientApi.Address = addr;
    if (rest.empty()) return Error();

    rest.remove_prefix(1);
    // Parts after a second colon of the plain form are ignored; after brackets the port is
    // all that follows.
    std::string_view portText = bracketed ? rest : rest.substr(0, rest.find(':'));
    int port = 0;
    if (!ParsePort(portText, port)) return cust_error::IncorrectPropIpPort();
    WebClientApi.Port = port;
    return Error();
}

// Sets the members one by one because the atomic CPU makes CfgT non-assignable as a whole.
CfgT& NewOptions(CfgT& cfg) {
    cfg.CPU = 1;
    cfg.OpcPathSeparator = "/";
    cfg.WebClientApi = WebClientApiT{};
    cfg.DebugMode = false;
    cfg.InstallFolder = "./";
    return cfg;
}

}  // namespace velmora::config
