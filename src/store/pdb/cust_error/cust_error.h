#pragma once
// The store's own errors. Each is a program error with a fixed code and message and no
// context, so its text reads "#20000 folder not found"; callers recognise one with
// `err.Is(cust_error::FolderNotFound())` behind any wrapping or join.
#include <cstdint>
#include <string>

#include "platform/error.h"

namespace velmora::pdb::cust_error {

// The record behind every value below: a code, an optional context and a message.
struct PrjError {
    int64_t Code = 0;
    std::string Context;
    std::string Err;

    // "#code message", or "context: #code message" when a context is set.
    std::string Error() const;
    // The same as an error value that prints that text.
    ::velmora::Error ToError() const;
};

// Opening an empty path, or one whose last element is empty.
const ::velmora::Error& IncorrectBaseName();          // #10000 incorrect base name
// An insert, update or remove request bound to no store.
const ::velmora::Error& IncorrectBaseNotOpened();     // #10001 project not opened
// CD of a missing path; the listing of a missing folder (joined with the system's error).
const ::velmora::Error& FolderNotFound();             // #20000 folder not found
// A select bound to no store, also after its Close.
const ::velmora::Error& SelectIsClosed();             // #30000 select is closed
// A condition whose regular expression is longer, or compiles to a larger program, than
// one condition may hold, or whose patterns together are too long.
const ::velmora::Error& PatternTooLarge();            // #30001 regular expression too large
// A select that was still running at its deadline.
const ::velmora::Error& SelectTimeLimit();            // #30002 select time limit exceeded
// A select whose caller gave up on it (its connection ended).
const ::velmora::Error& SelectCancelled();            // #30003 select cancelled
// A field path of a removal whose step is missing.
const ::velmora::Error& FieldsNotFound();             // #60000 fields not found

}  // namespace velmora::pdb::cust_error
