// The web client API's rules apart from the transport: listen address, routes, keys,
// client file names, queries and the login-session table.
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "app/users/users.h"
#include "app/web_client_api/api.h"
#include "app/web_client_api/sessions.h"

namespace velmora {
namespace {

using namespace web_client_api;

// The two special addresses run opposite ways: "*" yields an empty host, which listens on every
// interface, while an empty address narrows to 127.0.0.1. Port 0 stands for 7775, so {"*", 0}
// gives host "" and port 7775.
TEST(WebClientApi, ListenAddress) {
    struct Case {
        std::string address;
        int port;
        std::string host;
        uint16_t wantPort;
    } cases[] = {
        {"*", 0, "", 7775},          {"*", 8080, "", 8080},       {"", 0, "127.0.0.1", 7775},
        {"", 9, "127.0.0.1", 9},     {"10.0.0.1", 0, "10.0.0.1", 7775}, {"::1", 80, "::1", 80},
    };
    for (const auto& c : cases) {
        auto a = ListenAddress(c.address, c.port);
        EXPECT_EQ(a.Host, c.host) << "'" << c.address << "'";
        EXPECT_EQ(a.Port, c.wantPort) << "'" << c.address << "'";
    }
}

// RemoteHost drops the port but keeps the brackets of an IPv6 address. The rows without a port
// guard against cutting at the last colon, which would turn "[::1]" into "[:".
TEST(WebClientApi, RemoteHostAndPeerAddress) {
    struct Case {
        std::string addr, host;
    } cases[] = {
        {"127.0.0.1:50000", "127.0.0.1"}, {"[::1]:50000", "[::1]"}, {"[fe80::1]:7", "[fe80::1]"},
        {"[::1]", "[::1]"},               {"10.0.0.5", "10.0.0.5"},
    };
    for (const auto& c : cases) EXPECT_EQ(RemoteHost(c.addr), c.host) << c.addr;
    // IPv4 clients of an IPv6 socket count as IPv4.
    EXPECT_EQ(PeerAddress("[::ffff:10.0.0.5]:5000"), "10.0.0.5:5000");
    // Only the mapped form is rewritten; a real IPv6 peer keeps its brackets and port.
    EXPECT_EQ(PeerAddress("[::1]:5000"), "[::1]:5000");
    EXPECT_EQ(PeerAddress("10.0.0.5:5000"), "10.0.0.5:5000");
}

// The handshake's keys: random, of one login, single use, short-lived, bounded.
TEST(LoginKeys, SingleUseShortLivedAndBounded) {
    int64_t now = 1000;
    // The clock reads `now` by reference, so changing `now` below moves time for the keys already
    // issued.
    LoginKeysT keys([&] { return now; });
    auto a = keys.Issue("Admin");
    auto b = keys.Issue("admin");
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(std::regex_match(*a, std::regex("[0-9a-f]{32}"))) << *a;
    EXPECT_NE(*a, *b);
    // Logins match without regard to case, and the keys come back oldest first.
    EXPECT_EQ(keys.Live("ADMIN"), (std::vector<std::string>{*a, *b}));
    EXPECT_TRUE(keys.Live("bob").empty());

    // One password step each: a key spent is gone, for that login only.
    EXPECT_FALSE(keys.Spend("bob", *a));
    // Succeeds only because the attempt as "bob" left the key in place.
    EXPECT_TRUE(keys.Spend("admin", *a));
    EXPECT_FALSE(keys.Spend("admin", *a));
    // Only the second key is left by now, so spending the oldest empties the login.
    keys.SpendOldest("admin");
    EXPECT_TRUE(keys.Live("admin").empty());

    // Alive for KeyLifetime seconds from its salt step.
    auto c = keys.Issue("admin");
    // The end is exclusive: a key issued at second 1000 lives through 1000 + KeyLifetime - 1 and
    // is dead one second later.
    now += KeyLifetime - 1;
    EXPECT_EQ(keys.Live("admin"), std::vector<std::string>{*c});
    now += 1;
    EXPECT_TRUE(keys.Live("admin").empty());
    EXPECT_FALSE(keys.Spend("admin", *c));

    // A login keeps its newest keys; a flood of other logins pushes out the oldest.
    std::vector<std::string> issued;
    // Three more than the limit are issued, so the first three must fall out and the rest keep
    // their order.
    for (size_t i = 0; i < MaxKeysPerLogin + 3; ++i) issued.push_back(*keys.Issue("admin"));
    EXPECT_EQ(keys.Live("admin"), std::vector<std::string>(issued.end() - MaxKeysPerLogin, issued.end()));
    // Each login here gets one key, so the per-login limit plays no part. All of admin's keys are
    // older, so MaxKeys new ones displace every one of them.
    for (size_t i = 0; i < MaxKeys; ++i) ASSERT_TRUE(keys.Issue("u" + std::to_string(i)));
    EXPECT_EQ(keys.Size(), MaxKeys);
    EXPECT_TRUE(keys.Live("admin").empty());
}

// The element is cut at a raw slash, '?' or '#' before it is decoded, so an escaped slash stays
// inside it: "/%2e%2e%2fetc%2fpasswd" is the single element "../etc/passwd". A '+' is kept here,
// and a malformed escape yields no element.
TEST(WebClientApi, FirstElementAndRoute) {
    struct Case {
        std::string target;
        std::optional<std::string> first;
        Route route;
    } cases[] = {
        {"/", "", Route::File},
        {"/info", "info", Route::Info},
        {"/info/more?x=1", "info", Route::Info},
        {"/login?login=admin", "login", Route::Login},
        {"/ws", "ws", Route::WebSocket},
        {"/%69nfo", "info", Route::Info},
        {"/..", "..", Route::File},
        {"/%2e%2e", "..", Route::File},
        {"/%2e%2e%2fetc%2fpasswd", "../etc/passwd", Route::File},
        {"/a%5cb", "a\\b", Route::File},
        {"/a%00b", std::string("a\0b", 3), Route::File},
        {"/app.js#top", "app.js", Route::File},
        {"/a+b", "a+b", Route::File},
        {"/%zz", std::nullopt, Route::File},
        {"/%4", std::nullopt, Route::File},
    };
    for (const auto& c : cases) {
        auto f = FirstElement(c.target);
        EXPECT_EQ(f, c.first) << c.target;
        // Rows with a malformed escape have no element to route, so their route column goes
        // unchecked.
        if (f) {
            EXPECT_EQ(RouteOf(*f), c.route) << c.target;
        }
    }
}

TEST(WebClientApi, ClientFileNames) {
    struct Case {
        std::string name;
        bool plain;
    } cases[] = {
        {"index.html", true}, {"app.js", true}, {".hidden", true}, {"", false}, {".", false}, {"..", false},
        {"../x", false},      {"a/b", false},   {"a\\b", false},   {std::string("a\0b", 3), false},
    };
    // Backslash and NUL are refused along with the slash, but a leading dot alone is fine, as
    // ".hidden" shows.
    for (const auto& c : cases) EXPECT_EQ(PlainFileName(c.name), c.plain) << "'" << c.name << "'";
    EXPECT_EQ(MediaType("app.js"), "text/javascript");
    EXPECT_EQ(MediaType("APP.JS"), "text/javascript");
    EXPECT_EQ(MediaType("index.html"), "text/html; charset=utf-8");
    EXPECT_EQ(MediaType("blob"), "application/octet-stream");
}

// Unlike in the path, '+' means a space here: "Ad+min" becomes "Ad min". A name without '=' gets
// an empty value, and a pair with a malformed escape is left out.
TEST(WebClientApi, QueryTakesTheFirstValueOfEachName) {
    auto q = ParseQuery("/login?login=Ad+min&pass=a%2Fb&login=other&token=&x&bad=%zz#frag");
    EXPECT_EQ(q.at("login"), "Ad min");
    EXPECT_EQ(q.at("pass"), "a/b");
    EXPECT_EQ(q.at("token"), "");
    EXPECT_EQ(q.at("x"), "");
    EXPECT_FALSE(q.contains("bad"));
    EXPECT_TRUE(ParseQuery("/login").empty());
}

TEST(LoginSessions, IdentifiersAre128RandomBitsInDecimal) {
    std::set<std::string> seen;
    size_t longest = 0;
    for (int i = 0; i < 20000; ++i) {
        std::string id = NewSessionId();
        // No leading zeros, except that zero itself may be written "f0".
        ASSERT_TRUE(id.size() >= 2 && id[0] == 'f' && (id[1] != '0' || id.size() == 2) &&
                    id.find_first_not_of("0123456789", 1) == std::string::npos)
            << id;
        longest = std::max(longest, id.size());
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 20000u);
    // The largest 128-bit number, about 3.4e38, has 39 digits; with the 'f' that makes 40
    // characters.
    EXPECT_LE(longest, 40u);
    // Most 128-bit numbers have 38 or 39 digits.
    EXPECT_GE(longest, 39u);
}

TEST(LoginSessions, CleanUpDropsEndedSessionsAfter60000Seconds) {
    int64_t now = 1'000'000;
    SessionTableT t([&] { return now; });
    auto user = std::make_shared<const pdb::Doc>(pdb::Doc{{"login", "admin"}});
    std::string unused = t.Add(user);
    std::string used = t.Add(user);
    ASSERT_NE(unused, used);
    auto s = t.Get(used);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->User, user);
    EXPECT_EQ(s->StartTime, now);
    // The disconnect time starts as the login time, so a session that never opens a WebSocket
    // still ages out.
    EXPECT_EQ(s->DisconnectTime, now);

    now += 100;
    // Closing clears the user and start time but keeps the entry, whose 60000 seconds now count
    // from this moment.
    t.Closed(used);  // its WebSocket closed at login + 100
    s = t.Get(used);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->User, nullptr);
    EXPECT_EQ(s->StartTime, 0);
    EXPECT_EQ(s->DisconnectTime, now);
    t.Closed("f404");  // unknown: nothing happens

    // A session goes once more than 60000 seconds have passed since its disconnect time: the
    // unused one stays at 60000 and goes at 60001, the one closed at 100 stays at 60100 and goes
    // at 60101.
    struct Step {
        int64_t at;  // seconds after the login
        bool unusedThere, usedThere;
    } steps[] = {{60000, true, true}, {60001, false, true}, {60100, false, true}, {60101, false, false}};
    const int64_t login = 1'000'000;
    // The steps must ascend, because each clean-up works on what the one before it left.
    for (const auto& st : steps) {
        now = login + st.at;
        t.ClearUidConnect();
        EXPECT_EQ(t.Get(unused).has_value(), st.unusedThere) << st.at;
        EXPECT_EQ(t.Get(used).has_value(), st.usedThere) << st.at;
    }
    EXPECT_EQ(t.Size(), 0u);
}

}  // namespace
}  // namespace velmora
