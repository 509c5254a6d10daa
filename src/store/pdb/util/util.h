#pragma once
// The store's file helpers: the modes it creates files and folders with, the existence
// test, and the system's file errors as error values.
#include <expected>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace velmora::pdb::util {

// Documents may hold sealed secrets and the names of what they guard, so files and folders
// are the owner's alone; the modes are set on what the store creates whatever the umask.
struct ConfigT {
    unsigned FileMode = 0600;    // document files, and the temporaries they are written through
    unsigned DirMode = 0700;     // folders made by an insert
    unsigned FileModeRO = 0444;  // read-only files; no operation uses it
};

inline constexpr ConfigT DefaultConfig{};
inline constexpr unsigned FileMode = DefaultConfig.FileMode;
inline constexpr unsigned DirMode = DefaultConfig.DirMode;
inline constexpr unsigned FileModeRO = DefaultConfig.FileModeRO;

// What a system call on a missing path fails with, behind any words:
// `err.Is(util::ErrNotExist())` tells a missing file or folder from other failures.
const Error& ErrNotExist();  // "no such file or directory"

// The system's error `errnum` of operation `op` on `path`, as "op path: reason"; a
// missing path wraps ErrNotExist().
Error SysError(std::string_view op, std::string_view path, int errnum);

// `path` as a text for a system call. A NUL byte would end the path early at the system
// call, which would then act on another file than the one named, so it is refused.
std::expected<std::string, Error> SysPath(std::string_view path);

// True when `path` can be examined; false without an error when it does not exist; false
// with the system's error for any other failure.
std::expected<bool, Error> IsExistsFile(std::string_view path);

// Creates the folder `path` with DirMode, whatever the umask; false without an error when
// it exists already (its mode is left alone).
std::expected<bool, Error> MakeDir(const std::string& path);

// `path` cleaned lexically: doubled separators, "." elements, and ".." elements with the
// element before them removed; "." for an empty result, "/" for an empty rooted one.
std::string CleanPath(std::string_view path);

}  // namespace velmora::pdb::util
