/*
 * Runs outside programs and uses them to make RSA keys for tests, beside small helpers for files,
 * hexadecimal text and repeatable bytes. Most failures are recorded with ADD_FAILURE and an empty
 * value is returned, so the calling test goes on. Keys sit in one store for the whole process: a
 * request works out which are missing, has openssl write them from worker threads, then loads the
 * PEM files on the calling thread. The store has no lock, so requests for keys must come from one
 * thread at a time.
 */
#include "stack/uapolicy_tools.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <thread>

extern char** environ;

namespace velmora::uapolicy::testing {

// mkdtemp overwrites the six X characters in place, so the template must be a writable string and
// path_ is taken only after the call.
TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "velmora-uapolicy-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    path_ = tmpl;
}

// The error_code overload keeps a failed removal from throwing out of the destructor.
TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

// Needs at least one element in argv, and returns only after the child has ended. If no pipe can
// be made, Status stays -1 and Output is empty; if the program cannot start, Output holds the
// reason.
RunResult Run(const std::vector<std::string>& argv, std::string_view input) {
    RunResult r;
    int out[2], in[2];
    if (pipe(out) != 0) return r;
    if (pipe(in) != 0) {
        close(out[0]);
        close(out[1]);
        return r;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, out[1], 2);
    // The child performs these actions in the order they were added, so the closes must follow the
    // dup2 calls. A child that kept in[1] open would hold its own input open and never see its
    // end.
    for (int fd : {in[0], in[1], out[0], out[1]}) posix_spawn_file_actions_addclose(&fa, fd);
    std::vector<char*> args;
    // The pointers refer to the strings in argv, which outlive the call; posix_spawnp merely asks
    // for non-const pointers and a null at the end.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent drops the child's two ends. With out[1] still open here, the read loop below
    // would never reach end of file.
    close(in[0]);
    close(out[1]);
    // posix_spawnp returns its error number, so the message comes from rc and not from errno.
    if (rc != 0) {
        close(in[1]);
        close(out[0]);
        r.Output = std::string("cannot start ") + argv[0] + ": " + std::strerror(rc);
        return r;
    }
    // The input is written by a thread of its own so that a child that answers before
    // reading everything cannot block both ends.
    std::thread writer([fd = in[1], input] {
        size_t off = 0;
        while (off < input.size()) {
            // A pipe may accept only part of the data, so off moves on by what was taken.
            ssize_t n = write(fd, input.data() + off, input.size() - off);
            if (n <= 0) break;
            off += static_cast<size_t>(n);
        }
        // Closing the last write end is what tells the child that its input is over.
        close(fd);
    });
    char buf[4096];
    for (;;) {
        ssize_t n = read(out[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        r.Output.append(buf, static_cast<size_t>(n));
    }
    close(out[0]);
    // The thread reads through a view of the caller's input, so it has to finish before this
    // function returns.
    writer.join();
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A program that exits with 3 gives 3; one killed by a signal gives -1.
    r.Status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// The output is returned even after a failure.
std::string RunOk(const std::vector<std::string>& argv, std::string_view input) {
    RunResult r = Run(argv, input);
    if (r.Status != 0) {
        std::string cmd;
        for (const auto& a : argv) cmd += a + " ";
        ADD_FAILURE() << "command failed (" << r.Status << "): " << cmd << "\n" << r.Output;
    }
    return r.Output;
}

void WriteFile(const std::filesystem::path& p, const Bytes& data) {
    std::ofstream f(p, std::ios::binary);
    f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    if (!f) ADD_FAILURE() << "cannot write " << p;
}

// A file that cannot be opened records a failure and yields no bytes.
Bytes ReadFile(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    if (!f) ADD_FAILURE() << "cannot read " << p;
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Writes the high half of each byte first: 0xAF becomes "af".
std::string ToHex(const Bytes& b) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (uint8_t c : b) {
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    return s;
}

// Accepts both cases, so "0aFF" gives the bytes 10 and 255. One bad digit discards everything
// decoded so far.
Bytes FromHex(std::string_view hex) {
    Bytes b;
    auto val = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        int hi = val(hex[i]), lo = val(hex[i + 1]);
        if (hi < 0 || lo < 0) {
            ADD_FAILURE() << "not hexadecimal: " << hex;
            return {};
        }
        b.push_back(static_cast<uint8_t>(hi * 16 + lo));
    }
    return b;
}

// The standard fixes the output of mt19937, so a seed gives the same bytes on every platform.
Bytes RandomTestBytes(size_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    Bytes b(n);
    for (auto& c : b) c = static_cast<uint8_t>(gen());
    return b;
}

namespace {

RsaKey LoadPEM(const std::filesystem::path& p, bool isPrivate) {
    FILE* f = std::fopen(p.c_str(), "r");
    if (!f) {
        ADD_FAILURE() << "cannot open " << p;
        return {};
    }
    EVP_PKEY* k = isPrivate ? PEM_read_PrivateKey(f, nullptr, nullptr, nullptr)
                            : PEM_read_PUBKEY(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    auto key = RsaKey::FromEVP(k);
    // The local handle is released whether or not the conversion worked; EVP_PKEY_free accepts
    // null, which is what a failed PEM read leaves.
    EVP_PKEY_free(k);
    if (!key) {
        ADD_FAILURE() << "cannot load " << p << ": " << key.error().Message();
        return {};
    }
    return *key;
}

// Keys by (bits, instance); the folder lives until the process ends.
struct KeyStore {
    TempDir dir;
    std::map<std::pair<int, int>, std::unique_ptr<TestKey>> keys;

    void Prepare(const std::vector<std::pair<int, int>>& wanted) {
        std::vector<std::pair<std::pair<int, int>, std::unique_ptr<TestKey>>> made;
        std::vector<std::thread> workers;
        for (auto w : wanted) {
            if (keys.count(w)) continue;
            auto k = std::make_unique<TestKey>();
            k->Bits = w.first;
            std::string stem = "key" + std::to_string(w.first) + "_" + std::to_string(w.second);
            k->PrivatePEM = dir / (stem + ".pem");
            k->PublicPEM = dir / (stem + ".pub.pem");
            made.emplace_back(w, std::move(k));
        }
        // Each key is made by a process of its own; the slowest one sets the pace.
        std::vector<RunResult> results(made.size());
        // made and results have their final size before the first thread starts, and each worker
        // touches only its own index, so no lock is needed.
        for (size_t i = 0; i < made.size(); ++i) {
            workers.emplace_back([&, i] {
                const TestKey& k = *made[i].second;
                results[i] = Run({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt",
                                  "rsa_keygen_bits:" + std::to_string(k.Bits), "-out", k.PrivatePEM.string()});
                // The public half is exported only once the private key exists; otherwise the
                // first command's output stays for the failure message.
                if (results[i].Status == 0)
                    results[i] = Run({"openssl", "pkey", "-in", k.PrivatePEM.string(), "-pubout", "-out",
                                      k.PublicPEM.string()});
            });
        }
        for (auto& t : workers) t.join();
        for (size_t i = 0; i < made.size(); ++i) {
            auto& k = *made[i].second;
            // A failed key is not stored, so the next request for it tries again.
            if (results[i].Status != 0) {
                ADD_FAILURE() << "openssl genpkey " << k.Bits << ": " << results[i].Output;
                continue;
            }
            k.Private = LoadPEM(k.PrivatePEM, true);
            k.Public = LoadPEM(k.PublicPEM, false);
            keys.emplace(made[i].first, std::move(made[i].second));
        }
    }

    // A stored key costs only a lookup. If making it failed, the caller gets a shared empty
    // TestKey with Bits 0 instead of a dangling reference.
    const TestKey& Get(int bits, int instance) {
        Prepare({{bits, instance}});
        static const TestKey missing;
        auto it = keys.find({bits, instance});
        return it == keys.end() ? missing : *it->second;
    }
};

KeyStore& Store() {
    static KeyStore store;
    return store;
}

}  // namespace

const TestKey& Key(int bits) { return Store().Get(bits, 0); }
const TestKey& OtherKey(int bits) { return Store().Get(bits, 1); }

// Covers instance 0 only. PrepareKeys({2048, 4096}) makes both sizes side by side, and later Key
// calls just find them; OtherKey still makes its key on first use.
void PrepareKeys(std::initializer_list<int> bits) {
    std::vector<std::pair<int, int>> wanted;
    for (int b : bits) wanted.emplace_back(b, 0);
    Store().Prepare(wanted);
}

}  // namespace velmora::uapolicy::testing
