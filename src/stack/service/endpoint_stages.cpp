/*
 * Stages that prepare the endpoint before the rest of the chain runs. The first puts its own held
 * endpoint into the chain, and the setters after it copy their configuration into whichever
 * endpoint they are handed, then run the next stage. The loading stage first obtains a key pair
 * from files, from PEM text it already holds, or by creating one, and then acts as the plain
 * certificate setter. Where both paths are set, a pair that did not come from the files is written
 * to them, after what was there has been renamed.
 */
#include "stack/service/endpoint_stages.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include "stack/ui/certificate.h"

namespace velmora::service {
namespace {

velmora::Error NoEndpoint(std::string_view stage) {
    return velmora::Error::Text(std::string(stage) + ": no endpoint");
}

velmora::Error PathError(std::string_view op, const std::string& path, int e) {
    return velmora::Error::Text(std::string(op) + " " + path + ": " + std::strerror(e));
}

// Reads until end of file rather than trusting a size taken beforehand. An interrupted read is
// repeated, and an empty file gives an empty string, not an error.
std::expected<std::string, velmora::Error> ReadWhole(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(PathError("open", path, errno));
    std::string out;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved before the close, which may overwrite errno.
            int e = errno;
            ::close(fd);
            return std::unexpected(PathError("read", path, e));
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

// The caller's `flags` decide what happens to an existing file: O_TRUNC empties it, O_EXCL refuses
// it. `mode` counts only when the open creates the file, and the umask narrows it.
velmora::Error WriteWhole(const std::string& path, std::string_view data, int flags, mode_t mode) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, mode);
    if (fd < 0) return PathError("open", path, errno);
    // A write may take fewer bytes than offered, so each round continues at `done`.
    for (size_t done = 0; done < data.size();) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int e = errno;
            ::close(fd);
            return PathError("write", path, e);
        }
        done += static_cast<size_t>(n);
    }
    // Some file systems report a failed write only at close, so this result counts too.
    if (::close(fd) != 0) return PathError("close", path, errno);
    return {};
}

// UTC, so that the names sort by time whatever the local zone: time 0 gives ".19700101T000000Z".
std::string UtcSuffix(std::chrono::system_clock::time_point t) {
    std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, ".%Y%m%dT%H%M%SZ", &tm);
    return buf;
}

}  // namespace

// The endpoint argument is ignored: the stages below get `held_`. BeginRun and EndRun bracket the
// whole chain, so EndRun sees the error with which it ended, and the caller still gets it in the
// result.
ui::RunResult Endpoint::Run(ui::Context& ctx, const ui::Buffer& buf, const std::shared_ptr<ui::Message>& m,
                            const std::shared_ptr<ui::SecureChannel>& ch, const std::shared_ptr<ui::Endpoint>&,
                            const std::shared_ptr<ui::Application>& app) {
    held_->BeginRun(ctx.StopToken());
    ui::RunResult r = RunNext(ctx, buf, m, ch, held_, app);
    held_->EndRun(r.Err);
    return r;
}

ui::RunResult EndpointSetAcknowledge::Run(ui::Context& ctx, const ui::Buffer& buf,
                                          const std::shared_ptr<ui::Message>& m,
                                          const std::shared_ptr<ui::SecureChannel>& ch,
                                          const std::shared_ptr<ui::Endpoint>& ep,
                                          const std::shared_ptr<ui::Application>& app) {
    if (!ep) return {NoEndpoint("endpoint set acknowledge")};
    // The stage is itself the Acknowledge; the cast picks that base part of it.
    ep->SetAcknowledge(static_cast<const ui::Acknowledge&>(*this));
    return RunNext(ctx, buf, m, ch, ep, app);
}

ui::RunResult EndpointSetCertificate::Run(ui::Context& ctx, const ui::Buffer& buf,
                                          const std::shared_ptr<ui::Message>& m,
                                          const std::shared_ptr<ui::SecureChannel>& ch,
                                          const std::shared_ptr<ui::Endpoint>& ep,
                                          const std::shared_ptr<ui::Application>& app) {
    if (!ep) return {NoEndpoint("endpoint set certificate")};
    ep->SetCertificate(Certificate);
    return RunNext(ctx, buf, m, ch, ep, app);
}

ui::RunResult EndpointSetEndpointDescriptions::Run(ui::Context& ctx, const ui::Buffer& buf,
                                                   const std::shared_ptr<ui::Message>& m,
                                                   const std::shared_ptr<ui::SecureChannel>& ch,
                                                   const std::shared_ptr<ui::Endpoint>& ep,
                                                   const std::shared_ptr<ui::Application>& app) {
    if (!ep) return {NoEndpoint("endpoint set endpoint descriptions")};
    ep->SetEndpointDescriptions(EndpointDescriptions);
    return RunNext(ctx, buf, m, ch, ep, app);
}

ui::RunResult EndpointLoadCertificate::Run(ui::Context& ctx, const ui::Buffer& buf,
                                           const std::shared_ptr<ui::Message>& m,
                                           const std::shared_ptr<ui::SecureChannel>& ch,
                                           const std::shared_ptr<ui::Endpoint>& ep,
                                           const std::shared_ptr<ui::Application>& app) {
    if (auto e = LoadOrCreateCertificates()) return {e};
    // Called by its qualified name to reuse the base stage, which hands over the Certificate just
    // filled in and goes on with the chain.
    return EndpointSetCertificate::Run(ctx, buf, m, ch, ep, app);
}

velmora::Error EndpointLoadCertificate::LoadOrCreateCertificates() {
    // With just one of the two paths set, files are neither read nor written.
    const bool files = !CertPath.empty() && !KeyPath.empty();
    velmora::Error why;
    if (files) {
        auto cert = ReadWhole(CertPath);
        // The key is not read when the certificate failed, so the error kept below is the first
        // one.
        auto key = cert ? ReadWhole(KeyPath) : std::expected<std::string, velmora::Error>();
        auto pair = cert && key ? ui::LoadKeyPair(*cert, *key)
                                : std::unexpected(cert ? key.error() : cert.error());
        Certificate = pair ? *pair : ui::Certificate{};
        if (pair) return {};
        // Not returned: it becomes the reason logged when the old files are renamed.
        why = pair.error();
    }
    if (!CertPEM.empty() && !KeyPEM.empty()) {
        auto pair = ui::LoadKeyPair(CertPEM, KeyPEM);
        Certificate = pair ? *pair : ui::Certificate{};
        // The held PEM pair also goes to the files, so that the next start can load it from there.
        if (pair) return files ? WriteCertificates(why) : velmora::Error{};
    }
    if (auto e = CreateCertificates(); e || !files) return e;
    return WriteCertificates(why);
}

// Replaces the PEM fields as well as Certificate, because WriteCertificates takes its text from
// them. A failed creation leaves them empty.
velmora::Error EndpointLoadCertificate::CreateCertificates() {
    auto pem = ui::CreateCertificate(Hosts, NotBefore, NotAfter, IsCA, RSABits);
    CertPEM = pem ? pem->Cert : std::string();
    KeyPEM = pem ? pem->Key : std::string();
    if (!pem) return pem.error();
    auto pair = ui::LoadKeyPair(CertPEM, KeyPEM);
    Certificate = pair ? *pair : ui::Certificate{};
    return pair ? velmora::Error{} : pair.error();
}

velmora::Error EndpointLoadCertificate::WriteCertificates() { return WriteCertificates({}); }

velmora::Error EndpointLoadCertificate::MoveAside(const std::string& path, const velmora::Error& why) {
    struct stat st{};
    // lstat looks at the name itself, so even a dangling link is found and renamed. A missing file
    // is success: nothing needs to move.
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return {};
        return PathError("stat", path, errno);
    }
    const std::string base = path + UtcSuffix(Now ? Now() : std::chrono::system_clock::now());
    // Never replace an earlier file set aside in the same second.
    for (int n = 0;; ++n) {
        // With path "a.pem" and time 0 the tries are "a.pem.19700101T000000Z", then the same with
        // ".1", ".2" and so on.
        const std::string target = n == 0 ? base : base + "." + std::to_string(n);
        // RENAME_NOREPLACE makes the check and the rename one step; testing for the target first
        // would leave a gap in which another process could create it.
        if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
            if (Logger) {
                std::string line = "certificate: renamed " + path + " to " + target;
                if (why) line += " (" + why.Message() + ")";
                Logger->Println(line);
            }
            return {};
        }
        // Only a taken name is worth another try; the last suffix tried is ".100".
        if (errno != EEXIST || n >= 100) return PathError("rename", path, errno);
    }
}

// Both old files are moved before either new one is written, so a failed rename stops this before
// any new content reaches the paths.
velmora::Error EndpointLoadCertificate::WriteCertificates(const velmora::Error& why) {
    if (auto e = MoveAside(CertPath, why)) return e;
    if (auto e = MoveAside(KeyPath, why)) return e;
    if (auto e = WriteWhole(CertPath, CertPEM, O_TRUNC, 0666)) return e;
    // O_EXCL insists on a new file, so the key never lands in an existing one with wider
    // permissions, where 0600 would have no effect.
    return WriteWhole(KeyPath, KeyPEM, O_EXCL | O_NOFOLLOW, 0600);
}

}  // namespace velmora::service
