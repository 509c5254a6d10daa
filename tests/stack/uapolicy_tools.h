#pragma once
// Helpers of the security-policy tests: a temporary folder, running the openssl and
// python3 command lines as outside oracles, and RSA keys made by `openssl genpkey` once
// per test process.
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "stack/uapolicy/rsa.h"

namespace velmora::uapolicy::testing {

using Bytes = std::vector<uint8_t>;

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& Path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

struct RunResult {
    int Status = -1;     // exit status; -1 when the program did not run or end normally
    std::string Output;  // standard output and standard error together
};

// Runs a program found on PATH with the given arguments and `input` on its standard input.
RunResult Run(const std::vector<std::string>& argv, std::string_view input = {});

// Runs and insists on exit status 0 (a failure names the command and shows its output).
std::string RunOk(const std::vector<std::string>& argv, std::string_view input = {});

void WriteFile(const std::filesystem::path& p, const Bytes& data);
Bytes ReadFile(const std::filesystem::path& p);

std::string ToHex(const Bytes& b);
Bytes FromHex(std::string_view hex);
Bytes RandomTestBytes(size_t n, uint32_t seed);

// One RSA key pair from `openssl genpkey`, as PEM files and loaded.
struct TestKey {
    int Bits = 0;
    std::filesystem::path PrivatePEM;
    std::filesystem::path PublicPEM;
    RsaKey Private;
    RsaKey Public;
};

// The key of each size is made once per process, the missing ones of a call in parallel.
const TestKey& Key(int bits);
void PrepareKeys(std::initializer_list<int> bits);

// The key's second instance, for tests that need two different keys of one size.
const TestKey& OtherKey(int bits);

}  // namespace velmora::uapolicy::testing
