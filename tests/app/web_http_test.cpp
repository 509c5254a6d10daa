// The web client API over HTTP on loopback, with curl and a Python client as the peers.
#include <filesystem>
#include <array>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include "app/logger.h"
#include "app/users/users.h"
#include "app/web_client_api/objects.h"
#include "app/web_client_api/server.h"
#include "app/web_client_api/ws.h"
#include "platform/tcp.h"
#include "platform/threads.h"
#include "store/pdb/insert.h"
#include "store/pdb/project_db.h"
#include "store/run_child.h"
#include "store/store_fixture.h"
#include "thread_refusal.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::RunCapture;
using testing::TempDir;
using testing::ThreadRefusal;

const std::string Index = "<html>index</html>\n";
const std::string AppJs = "console.log(1);\n";

struct Answer {
    int Status = 0;
    std::map<std::string, std::string> Headers;  // names in lower case
    std::string Body;
};

// One request with curl; the target is sent as it is written.
Answer Curl(uint16_t port, const std::string& target, const std::string& extra = "", const std::string& host = "127.0.0.1") {
    testing::TempFile body("");
    std::string url = host.find(':') != std::string::npos ? "http://[" + host + "]:" : "http://" + host + ":";
    auto out = RunCapture("curl -s -S --path-as-is --max-time 10 -D - -o " + body.Path() + " " + extra + " '" + url +
                          std::to_string(port) + target + "'", 20);
    Answer a;
    EXPECT_TRUE(out.has_value()) << out.error();
    if (!out) return a;
    std::istringstream in(*out);
    std::string line;
    std::getline(in, line);
    std::smatch m;
    if (std::regex_search(line, m, std::regex(R"(HTTP/1\.[01] (\d{3}))"))) a.Status = std::stoi(m[1]);
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        a.Headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
    }
    a.Body = testing::ReadFile(body.Path());
    return a;
}

void ExpectCors(Answer a, const std::string& what) {
    EXPECT_EQ(a.Headers["access-control-allow-origin"], "*") << what;
    EXPECT_EQ(a.Headers["access-control-allow-methods"], "POST, GET, OPTIONS, PUT, DELETE") << what;
    EXPECT_EQ(a.Headers["access-control-allow-headers"],
              "Accept, Content-Type, Content-Length, Accept-Encoding, X-CSRF-Token, Authorization")
        << what;
}

pdb::Doc HttpUser(const std::string& id, const std::string& login, const std::string& password, bool disabled,
                  const std::string& token) {
    return {{"id", id},         {"login", login},     {"name", login},       {"token", token},
            {"salt", "s" + id}, {"password", users::Md5Hex(password + "s" + id)},
            {"disabled", disabled}, {"deleted", false}};
}

// A server on loopback with an OS-chosen port, serving a client folder and a users store
// with "admin" (password "tulip"), a disabled "carl" and "tok" who has a token.
class Http : public ::testing::Test {
protected:
    void SetUp() override {
        std::string client = dir_.Path() + "/inst/client/";
        fs::create_directories(client + "sub");
        testing::WriteFile(client + "index.html", Index);
        testing::WriteFile(client + "app.js", AppJs);
        testing::WriteFile(client + "sub/inner.html", "inner");
        testing::WriteFile(dir_.Path() + "/inst/secret.txt", "secret");
        testing::WriteFile(dir_.Path() + "/passwd", "root:x:0:0");

        auto db = pdb::Open(dir_.Path() + "/users/users.db", users::StoreOptions(std::string(32, 'k')));
        ASSERT_TRUE(db);
        ASSERT_FALSE(users_.Load(*db, {"tulip", dir_.Path() + "/pw"}));
        ASSERT_FALSE((*db)->NewInsert().To("/").Insert(HttpUser("f7", "carl", "carlpw", true, "")));
        ASSERT_FALSE((*db)->NewInsert().To("/").Insert(HttpUser("f8", "tok", "tokpw", false, "T0KEN")));
        ASSERT_FALSE(users_.Load(*db, {"tulip", dir_.Path() + "/pw"}));

        Start({"127.0.0.1", 0});
    }
    void TearDown() override { Stop(); }

    void Start(web_client_api::ListenAddressT at, web_client_api::WebSocketHandler ws = {}) {
        web_client_api::ServerOptionsT o;
        o.Listen = std::move(at);
        o.ClientFolder = dir_.Path() + "/inst/client/";
        o.HeaderTimeout = 400ms;
        o.HeaderLimit = 4096;
        o.BodyLimit = 1000;
        server_ = std::make_unique<web_client_api::HttpServer>(o, users_, [this] { return now_.load(); });
        if (ws) server_->SetWebSocketHandler(std::move(ws));
        ASSERT_FALSE(server_->Listen());
        serving_ = std::jthread([this] { served_ = server_->Serve(); });
    }
    void Stop() {
        if (!server_) return;
        server_->Close();
        serving_.join();
        EXPECT_FALSE(served_) << served_.Message();
        server_.reset();
    }
    uint16_t Port() const { return server_->Port(); }

    // One run of the Python client; each attempt is "login:password:count".
    nlohmann::json PythonLogin(const std::vector<std::string>& attempts, const std::string& host = "127.0.0.1") {
        std::string args;
        for (const auto& a : attempts) args += " " + a;
        auto out = RunCapture("python3 " VELMORA_SOURCE_DIR "/tests/app/web_client.py " + host + " " +
                              std::to_string(Port()) + args, 30);
        EXPECT_TRUE(out.has_value()) << out.error();
        return out ? nlohmann::json::parse(*out) : nlohmann::json::array();
    }

    TempDir dir_;
    users::LoginsT users_;
    std::atomic<int64_t> now_{1'700'000'000};
    // What the program's packet handlers work on; outlives the server.
    web_client_api::ObjectsT objects_;
    std::unique_ptr<web_client_api::HttpServer> server_;
    std::jthread serving_;
    Error served_;
};

TEST_F(Http, EveryMethodButGetGetsAnEmpty200WithTheCorsHeaders) {
    for (std::string method : {"OPTIONS", "POST", "PUT", "DELETE", "PATCH"}) {
        Answer a = Curl(Port(), "/login?login=admin", "-X " + method + " --data x");
        EXPECT_EQ(a.Status, 200) << method;
        ExpectCors(a, method);
        EXPECT_EQ(a.Body, "") << method;
        EXPECT_EQ(a.Headers["content-length"], "0") << method;
    }
    // A body above the limit is refused, still with the headers.
    Answer big = Curl(Port(), "/", "-X POST --data " + std::string(2000, 'b'));
    EXPECT_EQ(big.Status, 413);
    ExpectCors(big, "413");
}

TEST_F(Http, InfoAndTheSaltStep) {
    Answer info = Curl(Port(), "/info");
    EXPECT_EQ(info.Status, 200);
    ExpectCors(info, "info");
    EXPECT_EQ(info.Body, R"({"product":"velmora","protocol":1,"server_version":"1.0.3"})");

    Answer none = Curl(Port(), "/login");
    EXPECT_EQ(none.Body, R"({"status":"error"})");

    // Known and unknown logins are answered alike: the status, a salt of one form that
    // stays the same from request to request, and a new 32-digit key each time.
    std::string salt = *users_.List().at("admin")->at("salt").Text();
    const std::regex form(R"re(\{"status":"ok","salt":"(f\d{1,8})","key":"([0-9a-f]{32})"\})re");
    for (std::string login : {"ADMIN", "nobody"}) {
        std::set<std::string> salts, keys;
        for (int i = 0; i < 3; ++i) {
            Answer a = Curl(Port(), "/login?login=" + login);
            EXPECT_EQ(a.Status, 200) << login;
            ExpectCors(a, "salt");
            std::smatch m;
            ASSERT_TRUE(std::regex_match(a.Body, m, form)) << login << ": " << a.Body;
            salts.insert(m[1]);
            keys.insert(m[2]);
        }
        EXPECT_EQ(salts.size(), 1u) << login;
        EXPECT_EQ(keys.size(), 3u) << login;
        if (login == "ADMIN") {
            EXPECT_EQ(*salts.begin(), salt);
        }
    }
}

TEST_F(Http, APythonClientLogsInWithTheIdInHeaderAndBody) {
    nlohmann::json all = PythonLogin({"admin:tulip:30", "admin:wrong:1", "nobody:tulip:1", "carl:carlpw:1"});
    ASSERT_EQ(all.size(), 4u) << all.dump();
    const nlohmann::json& r = all[0];
    ASSERT_EQ(r["salt_answers"].size(), 30u);
    std::set<std::string> ids;
    for (const auto& l : r["logins"]) {
        EXPECT_EQ(l["status"], 200);
        ASSERT_TRUE(l["header"].is_string()) << l.dump();
        std::string id = l["header"];
        EXPECT_TRUE(std::regex_match(id, std::regex("f[0-9]{1,39}"))) << id;
        EXPECT_EQ(l["body"], R"({"status":"ok","session-uid":")" + id + R"("})");
        ids.insert(id);
        auto s = server_->Sessions().Get(id);
        ASSERT_TRUE(s);
        EXPECT_EQ((*s->User).at("login"), pdb::Value("admin"));
        EXPECT_EQ(s->StartTime, now_.load());
    }
    EXPECT_EQ(ids.size(), 30u);

    const char* refused[] = {"#13002 incorrect login or password", "#13002 incorrect login or password",
                             "#13000 user not found"};
    for (size_t i = 0; i < 3; ++i) {
        const nlohmann::json& f = all[i + 1]["logins"][0];
        EXPECT_EQ(f["status"], 200) << i;
        EXPECT_EQ(f["body"], refused[i]) << i;
        EXPECT_TRUE(f["header"].is_null()) << i;
    }
    // Refused logins enter no session, and every key offered has been spent.
    EXPECT_EQ(server_->Sessions().Size(), 30u);
    EXPECT_EQ(server_->Api().Keys().Size(), 0u);
}

// What an eavesdropper saw of one login (the salt answer and the hash sent) must open no
// further session, and a hash must be sent soon after its salt step.
TEST_F(Http, ACapturedLoginHashOpensNoFurtherSession) {
    nlohmann::json r = PythonLogin({"admin:tulip:4:replay"})[0];
    ASSERT_EQ(r["logins"].size(), 4u) << r.dump();
    EXPECT_TRUE(r["logins"][0]["header"].is_string()) << r.dump();
    for (size_t i = 1; i < 4; ++i) {
        EXPECT_EQ(r["logins"][i]["body"], "#13002 incorrect login or password") << i;
        EXPECT_TRUE(r["logins"][i]["header"].is_null()) << i;
    }
    EXPECT_EQ(server_->Sessions().Size(), 1u);

    struct Case {
        int64_t age;  // seconds between the salt step and the password step
        bool admitted;
    } cases[] = {{0, true}, {web_client_api::KeyLifetime - 1, true}, {web_client_api::KeyLifetime, false}};
    const std::regex form(R"re(\{"status":"ok","salt":"(f\d{1,8})","key":"([0-9a-f]{32})"\})re");
    for (const auto& c : cases) {
        std::smatch m;
        std::string body = Curl(Port(), "/login?login=admin").Body;
        ASSERT_TRUE(std::regex_match(body, m, form)) << body;
        now_ += c.age;
        std::string pass = users::Md5Hex(users::Md5Hex("tulip" + m[1].str()) + m[2].str());
        Answer a = Curl(Port(), "/login?login=admin&pass=" + pass);
        EXPECT_EQ(a.Body.starts_with(R"({"status":"ok")"), c.admitted) << c.age << ": " << a.Body;
    }
}

// Password guesses over the web login: each refusal is logged with the login and the
// address, never the hash, and after a few of them each answer is held back longer.
TEST_F(Http, GuessingIsSlowedAndLogged) {
    testing::TempFile out("");
    int fd = ::open(out.Path().c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    logger::LogWriter writer(dir_.Path() + "/", logger::Clock{}, fd);
    logger::WarningLogger.SetOutput(&writer);
    struct Restore {
        int fd;
        ~Restore() {
            logger::WarningLogger.SetOutput(nullptr);
            ::close(fd);
        }
    } restore{fd};

    const auto started = std::chrono::steady_clock::now();
    nlohmann::json r = PythonLogin({"admin:guess:5"})[0];
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_EQ(r["logins"].size(), 5u) << r.dump();
    std::vector<double> seconds;
    for (const auto& l : r["logins"]) {
        EXPECT_EQ(l["body"], "#13002 incorrect login or password") << l.dump();
        seconds.push_back(l["seconds"]);
    }
    // Three are answered at once, the fourth after half a second, the fifth after twice that.
    EXPECT_LT(seconds[0], 0.4) << r.dump();
    EXPECT_GE(seconds[3], 0.45) << r.dump();
    EXPECT_GE(seconds[4], 0.95) << r.dump();
    EXPECT_GE(took, 1400ms);

    std::string log = testing::ReadFile(out.Path());
    std::vector<std::string> lines;
    for (size_t at = 0, nl; (nl = log.find('\n', at)) != std::string::npos; at = nl + 1) lines.push_back(log.substr(at, nl - at));
    ASSERT_EQ(lines.size(), 5u) << log;
    for (const auto& l : lines) {
        EXPECT_TRUE(std::regex_search(l, std::regex(R"(^WARNING: .*web login refused: user 'admin' from 127\.0\.0\.1:\d+: )"))) << l;
        EXPECT_EQ(l.find("guess"), std::string::npos) << l;
    }
    for (const auto& a : r["salt_answers"]) {
        std::string pass = users::Md5Hex(users::Md5Hex("guess" + a["salt"].get<std::string>()) + a["key"].get<std::string>());
        EXPECT_EQ(log.find(pass), std::string::npos) << log;
    }
}

// Guesses at one user from many addresses, the name written in any case, are one count.
TEST_F(Http, GuessesAtOneUserFromManyAddressesShareOneCount) {
    web_client_api::SessionTableT sessions([this] { return now_.load(); });
    std::vector<std::chrono::milliseconds> held;
    web_client_api::ApiT api(users_, sessions, dir_.Path() + "/inst/client/", {},
                             [&](std::chrono::milliseconds d) { held.push_back(d); });
    const char* logins[] = {"admin", "ADMIN", "Admin", "aDmin", "admiN"};
    for (size_t i = 0; i < std::size(logins); ++i) {
        std::string addr = "10.0.0." + std::to_string(i + 1) + ":5000";
        std::string login = logins[i];
        api.PassLogin("/login?login=" + login, addr);
        auto r = api.PassLogin("/login?login=" + login + "&pass=" + std::string(32, '0'), addr);
        EXPECT_EQ(r.Body, "#13002 incorrect login or password") << login;
    }
    // The first three are free; the fourth and fifth are held back, the fifth longer.
    ASSERT_EQ(held.size(), 1u) << "later guesses were refused unchecked while cooling, or not held at all";
    EXPECT_GE(held[0].count(), 500);
}

TEST_F(Http, TokenLogins) {
    struct Case {
        std::string query, body;  // body: a regex
    } cases[] = {
        {"token=T0KEN", R"(\{"status":"ok","session-uid":"f\d+"\})"},
        {"token=T0KEN&login=admin&pass=x", R"(\{"status":"ok","session-uid":"f\d+"\})"},
        {"token=wrong", "#130010 incorrect token"},
        {"token=&login=admin", "#13002 incorrect login or password"},
        {"login=admin&pass=", "#13002 incorrect login or password"},
    };
    for (const auto& c : cases) {
        Answer a = Curl(Port(), "/login?" + c.query);
        EXPECT_EQ(a.Status, 200) << c.query;
        EXPECT_TRUE(std::regex_match(a.Body, std::regex(c.body))) << c.query << ": " << a.Body;
        if (a.Body.starts_with("{")) {
            EXPECT_EQ(a.Body, R"({"status":"ok","session-uid":")" + a.Headers["session-uid"] + R"("})");
        }
    }
}

TEST_F(Http, ClientFilesOnlyFromDirectlyInsideTheClientFolder) {
    struct Case {
        std::string target, body, type;
    } cases[] = {
        {"/", Index, "text/html; charset=utf-8"},
        {"/index.html", Index, "text/html; charset=utf-8"},
        {"/app.js", AppJs, "text/javascript"},
        {"/%61pp.js", AppJs, "text/javascript"},
        {"/app.js/more?x=1", AppJs, "text/javascript"},
        {"/nothing.js", Index, "text/html; charset=utf-8"},
        {"/sub", Index, "text/html; charset=utf-8"},
        {"/sub/inner.html", Index, "text/html; charset=utf-8"},
        {"/..", Index, "text/html; charset=utf-8"},
        {"/../secret.txt", Index, "text/html; charset=utf-8"},
        {"/%2e%2e", Index, "text/html; charset=utf-8"},
        {"/%2e%2e%2fsecret.txt", Index, "text/html; charset=utf-8"},
        {"/%2e%2e%2f%2e%2e%2fpasswd", Index, "text/html; charset=utf-8"},
        {"/%2e%2e%2fetc%2fpasswd", Index, "text/html; charset=utf-8"},
        {"/%2e%2e%5csecret.txt", Index, "text/html; charset=utf-8"},
        {"/app.js%00", Index, "text/html; charset=utf-8"},
        {"/.", Index, "text/html; charset=utf-8"},
        {"/%zz", Index, "text/html; charset=utf-8"},
    };
    for (const auto& c : cases) {
        Answer a = Curl(Port(), c.target);
        EXPECT_EQ(a.Status, 200) << c.target;
        EXPECT_EQ(a.Body, c.body) << c.target;
        EXPECT_EQ(a.Headers["content-type"], c.type) << c.target;
        ExpectCors(a, c.target);
    }
    // Without an index page there is nothing to serve.
    fs::remove(dir_.Path() + "/inst/client/index.html");
    EXPECT_EQ(Curl(Port(), "/..").Status, 404);
}

// A link inside the client folder is served only when what it leads to lies inside the
// folder too: one to the settings beside it (the sealing keys) answers as a missing name,
// and an index page that leads outside leaves nothing to serve.
TEST_F(Http, ClientFileLinksThatLeadOutsideTheFolderAreNotFollowed) {
    const std::string inst = dir_.Path() + "/inst/";
    testing::WriteFile(inst + "velmora.settings", "ServerFoldersKey=sealing-key-text");
    fs::create_symlink("../velmora.settings", inst + "client/keys.txt");
    fs::create_symlink(inst + "velmora.settings", inst + "client/abs.txt");
    fs::create_symlink("../client/sub/../app.js", inst + "client/alias.js");
    fs::create_symlink("sub", inst + "client/subdir");
    struct Case {
        std::string target, body;
    } cases[] = {
        {"/keys.txt", Index},
        {"/abs.txt", Index},
        {"/subdir", Index},
        {"/alias.js", AppJs},
    };
    for (const auto& c : cases) {
        Answer a = Curl(Port(), c.target);
        EXPECT_EQ(a.Status, 200) << c.target;
        EXPECT_EQ(a.Body, c.body) << c.target;
    }
    fs::remove(inst + "client/index.html");
    fs::create_symlink("../velmora.settings", inst + "client/index.html");
    for (const char* target : {"/", "/keys.txt", "/index.html"}) {
        Answer a = Curl(Port(), target);
        EXPECT_EQ(a.Status, 404) << target;
        EXPECT_EQ(a.Body.find("sealing-key"), std::string::npos) << target;
    }
}

TEST_F(Http, SilentTricklingAndOversizedClientsAreCutOff) {
    // Silent: closed once the header time-out has passed.
    auto started = std::chrono::steady_clock::now();
    auto c = tcp::Dial("127.0.0.1", Port(), 5s);
    ASSERT_TRUE(c);
    uint8_t buf[64];
    auto n = c->Read(buf, tcp::After(5s));
    ASSERT_FALSE(n);
    EXPECT_TRUE(n.error().Is(tcp::EndOfFile())) << n.error().Message();
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, 350ms);
    EXPECT_LT(took, 3s);

    // Trickling: a byte now and then does not extend the time-out.
    started = std::chrono::steady_clock::now();
    auto t = tcp::Dial("127.0.0.1", Port(), 5s);
    ASSERT_TRUE(t);
    std::string head = "GET /info HTTP/1.1\r\nX-Slow: ";
    ASSERT_TRUE(t->Write(std::span(reinterpret_cast<const uint8_t*>(head.data()), head.size()), tcp::After(1s)));
    bool cut = false;
    for (int i = 0; i < 100 && !cut; ++i) {
        uint8_t b = 'a';
        auto r = t->Read(std::span(buf), tcp::After(50ms));
        if (!r && !r.error().Is(tcp::Timeout())) cut = true;
        else if (!t->Write(std::span(&b, 1), tcp::After(1s))) cut = true;
    }
    EXPECT_TRUE(cut);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);

    // Oversized header: 431, with the headers, and the connection ends.
    Answer a = Curl(Port(), "/info", "-H 'X-Big: " + std::string(5000, 'x') + "'");
    EXPECT_EQ(a.Status, 431);
    ExpectCors(a, "431");

    // The server still answers.
    EXPECT_EQ(Curl(Port(), "/info").Status, 200);
}

TEST_F(Http, KeepAliveConnectionsAndCloseWithConnectionsOpen) {
    // Two requests on one connection.
    Answer a = Curl(Port(), "/info", "--next 'http://127.0.0.1:" + std::to_string(Port()) + "/info'");
    EXPECT_EQ(a.Status, 200);
    // An open, idle connection does not hold up Close.
    auto c = tcp::Dial("127.0.0.1", Port(), 5s);
    ASSERT_TRUE(c);
    auto started = std::chrono::steady_clock::now();
    Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 300ms);
}

TEST_F(Http, EveryInterfaceAndIpv6Clients) {
    Stop();
    // An empty host is every interface: IPv4 and, where the system has it, IPv6.
    Start({"", 0});
    EXPECT_EQ(Curl(Port(), "/info").Status, 200);
    bool ipv6 = tcp::Dial("::1", Port(), 2s).has_value();
    if (!ipv6) GTEST_SKIP() << "no IPv6 loopback";
    EXPECT_EQ(Curl(Port(), "/info", "", "::1").Status, 200);
    // Over IPv6 salt step and password step agree.
    nlohmann::json r = PythonLogin({"admin:tulip:1"}, "::1")[0];
    EXPECT_TRUE(r["logins"][0]["body"].get<std::string>().starts_with(R"({"status":"ok")")) << r.dump();

    // An IPv6 address as the options hold it (without brackets) listens there alone.
    Stop();
    Start({web_client_api::ListenAddress("::1", 1).Host, 0});
    EXPECT_EQ(Curl(Port(), "/info", "", "::1").Status, 200);
    EXPECT_FALSE(tcp::Dial("127.0.0.1", Port(), 2s).has_value());
}

// What a raw client reads on `c` until `until` is in it, the peer closes or 5 s pass.
std::string ReadUntil(tcp::Conn& c, std::string_view until) {
    std::string got;
    const auto deadline = tcp::After(5s);
    while (got.find(until) == std::string::npos) {
        std::array<uint8_t, 512> buf{};
        auto n = c.Read(buf, deadline);
        if (!n || *n == 0) break;
        got.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    return got;
}

// The bytes of one masked text frame, as a client sends it.
std::vector<uint8_t> ClientTextFrame(std::string_view text) {
    std::vector<uint8_t> f = {0x81, static_cast<uint8_t>(0x80 | text.size())};
    const uint8_t mask[4] = {0x11, 0x22, 0x33, 0x44};
    f.insert(f.end(), mask, mask + 4);
    for (size_t i = 0; i < text.size(); ++i) f.push_back(static_cast<uint8_t>(text[i]) ^ mask[i % 4]);
    return f;
}

// The text of the next frame the server sends, or what ended the stream.
std::string ServerFrame(tcp::Conn& c) {
    std::array<uint8_t, 2> head{};
    if (Error e = c.ReadFull(head, tcp::After(5s))) return "read: " + e.Message();
    size_t len = head[1] & 0x7f;
    if (len == 126) {
        std::array<uint8_t, 2> ext{};
        if (Error e = c.ReadFull(ext, tcp::After(5s))) return "read: " + e.Message();
        len = size_t(ext[0]) << 8 | ext[1];
    }
    std::vector<uint8_t> body(len);
    if (Error e = c.ReadFull(body, tcp::After(5s))) return "read: " + e.Message();
    return std::string(body.begin(), body.end());
}

// A system that refuses new threads: the connection that gets no thread is closed and the
// server goes on accepting; a WebSocket whose own threads (pump, executor, writer) are
// refused is answered 503 before its handshake; a packet whose worker is refused is
// answered with an error packet, and the socket goes on serving.
TEST_F(Http, RefusedThreadsAreAnsweredAndTheServerLives) {
    Stop();
    web_client_api::WebSocketOptionsT ws;
    ws.Handlers = web_client_api::DefaultPacketHandlers(objects_);
    ws.Events = &objects_.Event;
    Start({"127.0.0.1", 0}, [ws](web_client_api::UpgradeT& up) { web_client_api::wsClient(up, ws); });
    const std::string get = "GET /info HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    {
        ThreadRefusal refuse;
        for (int i = 0; i < 2; ++i) {
            auto c = tcp::Dial("127.0.0.1", Port(), 5s);
            ASSERT_TRUE(c) << i;
            ASSERT_TRUE(c->Write({reinterpret_cast<const uint8_t*>(get.data()), get.size()}, tcp::After(5s))) << i;
            EXPECT_EQ(ReadUntil(*c, "\r\n\r\n"), "") << i << ": served without a thread";
        }
    }
    EXPECT_EQ(Curl(Port(), "/info").Status, 200);

    nlohmann::json login = PythonLogin({"admin:tulip:1"})[0];
    ASSERT_TRUE(login["logins"][0]["header"].is_string()) << login.dump();
    const std::string id = login["logins"][0]["header"];
    const std::string upgrade = "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(Port()) +
                                "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                                "Sec-WebSocket-Protocol: " + id + "\r\n\r\n";
    struct Case {
        const char* name;
        int allowed;  // threads that start before the refused one
        const char* status;
    } cases[] = {
        {"no pump", 1, "HTTP/1.1 503"},
        {"no executor", 2, "HTTP/1.1 503"},
        {"no writer", 3, "HTTP/1.1 503"},
        {"no worker for the packet", 4, "HTTP/1.1 101"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Before the dial: the connection's own thread is the first of those counted.
        std::optional<ThreadRefusal> refuse(std::in_place, c.allowed);
        auto conn = tcp::Dial("127.0.0.1", Port(), 5s);
        ASSERT_TRUE(conn);
        ASSERT_TRUE(conn->Write({reinterpret_cast<const uint8_t*>(upgrade.data()), upgrade.size()}, tcp::After(5s)));
        const std::string head = ReadUntil(*conn, "\r\n\r\n");
        EXPECT_TRUE(head.starts_with(c.status)) << head;
        if (!head.starts_with("HTTP/1.1 101")) continue;
        const auto ping = ClientTextFrame(R"({"cmd":"ping","id":"7"})");
        ASSERT_TRUE(conn->Write(ping, tcp::After(5s)));
        const std::string refused = ServerFrame(*conn);
        EXPECT_NE(refused.find(R"("id":"7")"), std::string::npos) << refused;
        EXPECT_NE(refused.find("cannot start a thread"), std::string::npos) << refused;
        refuse.reset();
        ASSERT_TRUE(conn->Write(ping, tcp::After(5s)));
        const std::string served = ServerFrame(*conn);
        EXPECT_NE(served.find(R"("id":"7")"), std::string::npos) << served;
        EXPECT_EQ(served.find("cannot start a thread"), std::string::npos) << served;
    }
    EXPECT_EQ(Curl(Port(), "/info").Status, 200);
}

TEST(HttpServer, ACloseBeforeListenLeavesNothingListening) {
    users::LoginsT none;
    web_client_api::ServerOptionsT o;
    o.Listen = {"127.0.0.1", 0};
    web_client_api::HttpServer s(o, none);
    s.Close();
    ASSERT_FALSE(s.Listen());
    EXPECT_EQ(s.Port(), 0);
    EXPECT_FALSE(s.Serve());  // returns at once
}

// Two programs' objects in one process, each with its own installation folder and its own
// web client API: each serves its own client folder, and stopping one leaves the other
// serving.
TEST(WebObjectsServers, TwoProgramsServeTheirOwnClientFoldersAndStopApart) {
    struct Program {
        TempDir dir;
        web_client_api::ObjectsT objects;
        std::jthread serving;
        uint16_t port = 0;
    } a, b;
    for (auto [p, text] : {std::pair{&a, "program a"}, std::pair{&b, "program b"}}) {
        fs::create_directories(p->dir.Path() + "/client");
        testing::WriteFile(p->dir.Path() + "/client/index.html", text);
        p->objects.Cfg.InstallFolder = p->dir.Path() + "/";
        p->objects.Cfg.WebClientApi.Address = "127.0.0.1";
        // The options record's port 0 names the default port, so a free one is asked for.
        auto port = tcp::PortToListenOnLater("127.0.0.1");
        ASSERT_TRUE(port.has_value());
        p->port = *port;
        p->objects.Cfg.WebClientApi.Port = p->port;
        ASSERT_TRUE(web_client_api::Open(p->objects).Ok()) << text;
        auto started = threads::StartThread([o = &p->objects] { web_client_api::Start(*o); });
        ASSERT_TRUE(started.has_value());
        p->serving = std::move(*started);
    }
    EXPECT_EQ(Curl(a.port, "/index.html").Body, "program a");
    EXPECT_EQ(Curl(b.port, "/index.html").Body, "program b");

    web_client_api::Stop(a.objects);
    a.serving.join();
    EXPECT_EQ(Curl(b.port, "/index.html").Body, "program b") << "after the other program's stop";
    web_client_api::Stop(b.objects);
    b.serving.join();
}

}  // namespace
}  // namespace velmora
