// Certificates: creating them (checked with the openssl command line), loading key pairs
// made by openssl, and the load-or-create stage with its files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "stack/endpoint/endpoint.h"
#include "stack/service/endpoint_stages.h"
#include "stack/stage_fakes.h"
#include "stack/uapolicy_tools.h"
#include "stack/ui/certificate.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using uapolicy::testing::RunOk;
using uapolicy::testing::TempDir;
using namespace std::chrono_literals;

std::string Slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}
void Spit(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

const auto kNow = std::chrono::system_clock::now();

// One created pair per CA flag, made once: key generation is the slow part.
const ui::CertificatePEM& Created(bool isCA) {
    static const ui::CertificatePEM pems[2] = {
        *ui::CreateCertificate("urn:srv1:4840:ua,192.168.1.10,srv1", kNow - 60s, kNow + 24h * 365, false, 2048),
        *ui::CreateCertificate("urn:srv1:4840:ua,192.168.1.10,srv1", kNow - 60s, kNow + 24h * 365, true, 2048),
    };
    return pems[isCA ? 1 : 0];
}

TEST(CreateCertificate, OpensslShowsTheFieldsAndVerifiesTheCA) {
    TempDir dir;
    for (bool isCA : {false, true}) {
        SCOPED_TRACE(isCA ? "CA" : "not CA");
        const auto& pem = Created(isCA);
        ASSERT_TRUE(pem.Key.starts_with("-----BEGIN RSA PRIVATE KEY-----\n"));
        Spit(dir / "cert.pem", pem.Cert);
        Spit(dir / "key.pem", pem.Key);
        const std::string text = RunOk({"openssl", "x509", "-in", (dir / "cert.pem").string(), "-noout", "-text"});
        EXPECT_NE(text.find("Signature Algorithm: sha256WithRSAEncryption"), std::string::npos) << text;
        EXPECT_NE(text.find("Issuer: CN = Velmora@srv1, O = Oremund\n"), std::string::npos) << text;
        EXPECT_NE(text.find("Subject: CN = Velmora@srv1, O = Oremund\n"), std::string::npos) << text;
        EXPECT_NE(text.find("Public-Key: (2048 bit)"), std::string::npos) << text;
        EXPECT_NE(text.find("X509v3 Key Usage: critical\n"), std::string::npos) << text;
        EXPECT_NE(text.find(isCA ? "Digital Signature, Non Repudiation, Key Encipherment, Data Encipherment, "
                                   "Certificate Sign\n"
                                 : "Digital Signature, Non Repudiation, Key Encipherment, Data Encipherment\n"),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find("X509v3 Extended Key Usage: \n                TLS Web Server Authentication, "
                            "TLS Web Client Authentication\n"),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find(std::string("X509v3 Basic Constraints: critical\n                CA:") +
                            (isCA ? "TRUE\n" : "FALSE\n")),
                  std::string::npos)
            << text;
        EXPECT_EQ(text.find("pathlen"), std::string::npos) << text;
        // Key identifiers let a peer find this certificate as the issuer of itself.
        EXPECT_NE(text.find("X509v3 Subject Key Identifier"), std::string::npos) << text;
        EXPECT_NE(text.find("X509v3 Authority Key Identifier"), std::string::npos) << text;
        // The application URI as a URI name, the host as a DNS name, the address as an
        // address, and nothing of one kind posing as another.
        EXPECT_NE(text.find("URI:urn:srv1:4840:ua, DNS:srv1, IP Address:192.168.1.10\n"),
                  std::string::npos)
            << text;
        // A 128-bit serial: at most 16 bytes (17 with a sign byte).
        std::string serial = RunOk({"openssl", "x509", "-in", (dir / "cert.pem").string(), "-noout", "-serial"});
        serial = serial.substr(serial.find('=') + 1);
        while (!serial.empty() && serial.back() == '\n') serial.pop_back();
        EXPECT_LE(serial.size(), 34u) << serial;
        EXPECT_GE(serial.size(), 20u) << serial;  // 2^-32 odds of a shorter one
        RunOk({"openssl", "pkey", "-in", (dir / "key.pem").string(), "-noout"});
        if (isCA) RunOk({"openssl", "verify", "-CAfile", (dir / "cert.pem").string(), (dir / "cert.pem").string()});
        // The key reloads as a pair although its label says PKCS#1.
        EXPECT_TRUE(ui::LoadKeyPair(pem.Cert, pem.Key).has_value());
    }
    EXPECT_NE(Created(true).Cert, Created(false).Cert);
}

TEST(CreateCertificate, RefusesHostsThatAreNoURIReference) {
    struct Case {
        const char* Part;
        const char* Error;  // empty: parses
    } cases[] = {
        {"urn:srv1:4840:ua", ""},
        {"", ""},
        {"srv1", ""},
        {"opc.tcp://srv1:4840/ua", ""},
        {"http://[::1]:80/x", ""},
        {":4840", "parse \":4840\": missing protocol scheme"},
        {"::1", "parse \"::1\": missing protocol scheme"},
        {"h\x01", "parse \"h\x01\": invalid control character in URL"},
        {"a%zz", "parse \"a%zz\": invalid URL escape \"%zz\""},
        {"1.2.3.4:80", "parse \"1.2.3.4:80\": first path segment in URL cannot contain colon"},
        {"http://[::1/x", "parse \"http://[::1/x\": missing ']' in host"},
        {"http://h:8x/", "parse \"http://h:8x/\": invalid port \":8x\" after host"},
    };
    for (const auto& c : cases) EXPECT_EQ(ui::ParseURIReference(c.Part).Message(), c.Error) << c.Part;
    auto r = ui::CreateCertificate("srv1,:4840", kNow, kNow + 1h, false, 1024);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "parse \":4840\": missing protocol scheme");
}

TEST(CreateCertificate, NamesAnIPv6HostByItsAddressWithOrWithoutBrackets) {
    TempDir dir;
    auto pem = ui::CreateCertificate("urn:::1:4840:ua,[::1],fe80::2,[::ffff:10.0.0.1]", kNow, kNow + 1h, false, 1024);
    ASSERT_TRUE(pem.has_value()) << pem.error().Message();
    Spit(dir / "cert.pem", pem->Cert);
    const std::string text = RunOk({"openssl", "x509", "-in", (dir / "cert.pem").string(), "-noout", "-ext",
                                    "subjectAltName"});
    EXPECT_NE(text.find("URI:urn:::1:4840:ua, IP Address:0:0:0:0:0:0:0:1, IP Address:FE80:0:0:0:0:0:0:2, "
                        "IP Address:10.0.0.1\n"),
              std::string::npos)
        << text;
}

// Keys made by openssl genpkey in each of the forms a key file may hold, with
// certificates made for them by openssl req.
struct OpensslPair {
    std::string Cert, Pkcs8, Pkcs1;
};
const OpensslPair& Pair(const char* alg, TempDir& dir, const std::string& name) {
    static std::map<std::string, OpensslPair> made;
    if (auto it = made.find(name); it != made.end()) return it->second;
    const std::string key = (dir / (name + ".key")).string(), cert = (dir / (name + ".crt")).string();
    std::vector<std::string> gen{"openssl", "genpkey", "-out", key};
    if (std::string(alg) == "RSA") gen.insert(gen.end(), {"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024"});
    else gen.insert(gen.end(), {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"});
    RunOk(gen);
    RunOk({"openssl", "req", "-new", "-x509", "-key", key, "-subj", "/O=Test", "-days", "1", "-out", cert});
    OpensslPair p{Slurp(cert), Slurp(key), {}};
    // The traditional form: PKCS#1 for RSA, SEC 1 for EC.
    p.Pkcs1 = std::string(alg) == "RSA" ? RunOk({"openssl", "rsa", "-in", key, "-traditional"})
                                        : RunOk({"openssl", "ec", "-in", key});
    return made[name] = p;
}

std::string Relabel(std::string pem, const std::string& from, const std::string& to) {
    for (size_t at; (at = pem.find(from)) != std::string::npos;) pem.replace(at, from.size(), to);
    return pem;
}

TEST(LoadKeyPair, AcceptsEveryKeyFormWhateverItsLabelAndRefusesMismatches) {
    TempDir dir;
    const auto& rsa = Pair("RSA", dir, "rsa");
    const auto& ec = Pair("EC", dir, "ec");
    const auto& other = Pair("RSA", dir, "other");
    ASSERT_NE(rsa.Pkcs1.find("BEGIN RSA PRIVATE KEY"), std::string::npos);
    ASSERT_NE(ec.Pkcs1.find("BEGIN EC PRIVATE KEY"), std::string::npos);
    struct Case {
        const char* Name;
        std::string Cert, Key;
        const char* Error;  // empty: loads
    } cases[] = {
        {"rsa pkcs8", rsa.Cert, rsa.Pkcs8, ""},
        {"rsa pkcs1", rsa.Cert, rsa.Pkcs1, ""},
        {"rsa pkcs1 labelled pkcs8", rsa.Cert, Relabel(rsa.Pkcs1, "RSA PRIVATE KEY", "PRIVATE KEY"), ""},
        {"ec pkcs8", ec.Cert, ec.Pkcs8, ""},
        {"ec sec1", ec.Cert, ec.Pkcs1, ""},
        {"ec sec1 labelled rsa", ec.Cert, Relabel(ec.Pkcs1, "EC PRIVATE KEY", "RSA PRIVATE KEY"), ""},
        {"text and other blocks around", "junk\n" + rsa.Cert + other.Cert, "x\n" + rsa.Cert + rsa.Pkcs8, ""},
        {"mismatched", rsa.Cert, other.Pkcs8, "key pair: the private key does not match the certificate"},
        {"rsa key, ec certificate", ec.Cert, rsa.Pkcs8, "key pair: the private key does not match the certificate"},
        {"no certificate", rsa.Pkcs8, rsa.Pkcs8, "key pair: no CERTIFICATE block in the certificate text"},
        {"no key", rsa.Cert, rsa.Cert, "key pair: no PRIVATE KEY block in the key text"},
        {"key of no form", rsa.Cert, Relabel(rsa.Cert, "CERTIFICATE", "PRIVATE KEY"),
         "key pair: the private key is in none of the PKCS#1, PKCS#8 and SEC 1 forms"},
    };
    for (const auto& c : cases) {
        auto r = ui::LoadKeyPair(c.Cert, c.Key);
        EXPECT_EQ(r ? std::string() : r.error().Message(), c.Error) << c.Name;
        if (r && std::string(c.Name) == "text and other blocks around") {
            EXPECT_EQ(r->Chain.size(), 2u);
        }
    }
}

// A load-or-create stage on files in a temporary folder, with a fixed clock for the
// suffix of files moved aside.
struct Files : ::testing::Test {
    TempDir dir;
    std::shared_ptr<stages_testing::FakeLogger> log = std::make_shared<stages_testing::FakeLogger>();
    service::EndpointLoadCertificate stage;
    mode_t oldMask = ::umask(022);

    Files() {
        stage.CertPath = (dir / "cert.pem").string();
        stage.KeyPath = (dir / "key.pem").string();
        stage.Hosts = "urn:test,127.0.0.1";
        stage.NotBefore = kNow - 60s;
        stage.NotAfter = kNow + 1h;
        stage.IsCA = true;
        stage.RSABits = 1024;
        stage.Logger = log;
        stage.Now = [] { return std::chrono::system_clock::from_time_t(1765817014); };  // 2025-12-15 16:43:34
    }
    ~Files() override { ::umask(oldMask); }
    static mode_t Mode(const fs::path& p) {
        struct stat st{};
        ::stat(p.c_str(), &st);
        return st.st_mode & 0777;
    }
};

TEST_F(Files, CreatesAndWritesAMissingPairThenLoadsItWithoutWriting) {
    ASSERT_TRUE(stage.LoadOrCreateCertificates().Ok());
    EXPECT_EQ(Mode(dir / "cert.pem"), 0644u);
    EXPECT_EQ(Mode(dir / "key.pem"), 0600u);
    EXPECT_EQ(Slurp(dir / "cert.pem"), stage.CertPEM);
    EXPECT_EQ(Slurp(dir / "key.pem"), stage.KeyPEM);
    EXPECT_TRUE(log->Lines().empty());  // nothing was there to move
    RunOk({"openssl", "pkey", "-in", (dir / "key.pem").string(), "-noout"});

    // The next start loads the files and writes nothing.
    service::EndpointLoadCertificate next = stage;
    next.CertPEM.clear();
    next.KeyPEM.clear();
    next.Certificate = {};
    fs::permissions(dir / "cert.pem", fs::perms::owner_read);
    ASSERT_TRUE(next.LoadOrCreateCertificates().Ok());
    EXPECT_EQ(next.Certificate.Chain, stage.Certificate.Chain);
    EXPECT_TRUE(next.CertPEM.empty());
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator()), 2);

    // Run sets the record on the endpoint and goes on.
    auto ep = std::make_shared<endpoint::Endpoint>(ui::NetAddr{"tcp", "127.0.0.1:0"}, "");
    auto after = std::make_shared<stages_testing::Fake>();
    next.Service = after;
    ui::Context ctx;
    EXPECT_TRUE(next.Run(ctx, {}, nullptr, nullptr, ep, nullptr).Err.Ok());
    EXPECT_EQ(ep->Certificate().Chain, stage.Certificate.Chain);
    EXPECT_EQ(after->Runs(), 1);
}

TEST_F(Files, MovesAnUnloadablePairAsideBeforeWritingANewOne) {
    TempDir other;
    const auto& rsa = Pair("RSA", other, "rsa");
    const auto& mismatch = Pair("RSA", other, "other");
    struct Case {
        const char* Name;
        std::string Cert, Key;
    } cases[] = {
        {"mismatched", rsa.Cert, mismatch.Pkcs8},
        {"encrypted key", rsa.Cert,
         RunOk({"openssl", "pkcs8", "-topk8", "-passout", "pass:x"}, rsa.Pkcs8)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        for (const auto& e : fs::directory_iterator(dir.Path())) fs::remove(e.path());
        log = std::make_shared<stages_testing::FakeLogger>();
        stage.Logger = log;
        stage.CertPEM.clear();
        stage.KeyPEM.clear();
        Spit(dir / "cert.pem", c.Cert);
        Spit(dir / "key.pem", c.Key);
        fs::permissions(dir / "key.pem", fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
        ASSERT_TRUE(stage.LoadOrCreateCertificates().Ok());
        EXPECT_EQ(Slurp(dir / "cert.pem.20251215T164334Z"), c.Cert);
        EXPECT_EQ(Slurp(dir / "key.pem.20251215T164334Z"), c.Key);
        EXPECT_EQ(Slurp(dir / "cert.pem"), stage.CertPEM);
        EXPECT_EQ(Slurp(dir / "key.pem"), stage.KeyPEM);
        EXPECT_TRUE(ui::LoadKeyPair(Slurp(dir / "cert.pem"), Slurp(dir / "key.pem")).has_value());
        EXPECT_EQ(Mode(dir / "key.pem"), 0600u);  // a new file, not the old one's mode
        EXPECT_EQ(Mode(dir / "cert.pem"), 0644u);
        auto lines = log->Lines();
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_TRUE(lines[0].starts_with("certificate: renamed " + stage.CertPath + " to " + stage.CertPath +
                                         ".20251215T164334Z (key pair: "))
            << lines[0];
        EXPECT_TRUE(lines[1].starts_with("certificate: renamed " + stage.KeyPath)) << lines[1];
    }
    // A second failure in the same second keeps the first files aside too.
    Spit(dir / "key.pem", mismatch.Pkcs8);
    const std::string kept = stage.CertPEM;
    stage.CertPEM.clear();
    stage.KeyPEM.clear();
    ASSERT_TRUE(stage.LoadOrCreateCertificates().Ok());
    EXPECT_EQ(Slurp(dir / "cert.pem.20251215T164334Z.1"), kept);
    EXPECT_EQ(Slurp(dir / "key.pem.20251215T164334Z.1"), mismatch.Pkcs8);
}

TEST_F(Files, KeepsACreatedPairForTheNextStartAndLeavesFilesAloneWithoutBothPaths) {
    ASSERT_TRUE(stage.LoadOrCreateCertificates().Ok());
    const std::string cert = stage.CertPEM;
    // The files go; the next start writes the pair it holds instead of making another.
    fs::remove(dir / "cert.pem");
    fs::remove(dir / "key.pem");
    ASSERT_TRUE(stage.LoadOrCreateCertificates().Ok());
    EXPECT_EQ(Slurp(dir / "cert.pem"), cert);

    // Only one path: the files are neither read nor written.
    service::EndpointLoadCertificate memory = stage;
    memory.CertPath = (dir / "mem-cert.pem").string();
    memory.KeyPath.clear();
    memory.CertPEM.clear();
    memory.KeyPEM.clear();
    ASSERT_TRUE(memory.LoadOrCreateCertificates().Ok());
    EXPECT_FALSE(memory.CertPEM.empty());
    EXPECT_FALSE(fs::exists(dir / "mem-cert.pem"));
}

TEST_F(Files, AMissingFolderFailsTheWritingOfTheCertificateAndEndsTheBranch) {
    stage.CertPath = (dir / "cert" / "cert.pem").string();
    stage.KeyPath = (dir / "cert" / "key.pem").string();
    auto ep = std::make_shared<endpoint::Endpoint>(ui::NetAddr{"tcp", "127.0.0.1:0"}, "");
    auto after = std::make_shared<stages_testing::Fake>();
    stage.Service = after;
    ui::Context ctx;
    auto r = stage.Run(ctx, {}, nullptr, nullptr, ep, nullptr);
    EXPECT_EQ(r.Err.Message(), "open " + stage.CertPath + ": No such file or directory");
    EXPECT_EQ(after->Runs(), 0);
    EXPECT_TRUE(ep->Certificate().Chain.empty());
    EXPECT_FALSE(fs::exists(dir / "cert"));
}

}  // namespace
}  // namespace velmora
