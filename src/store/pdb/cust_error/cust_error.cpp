/*
 * Builds the store's fixed errors through PrjError: the macro defines one function per code, each
 * returning a reference to a single shared value.
 */
#include "store/pdb/cust_error/cust_error.h"

namespace velmora::pdb::cust_error {

// Goes through ToError so that the text is the same as that of the error value.
std::string PrjError::Error() const { return ToError().Message(); }

::velmora::Error PrjError::ToError() const { return ::velmora::Error::Program(Code, Context, Err); }

// Each value is made once, so that its copies share its identity and `Is` finds it.
#define VELMORA_PRJ_ERROR(name, code, message)                                      \
    const ::velmora::Error& name() {                                                \
        static const ::velmora::Error e = PrjError{code, "", message}.ToError();    \
        return e;                                                                   \
    }

// Expands to a function whose static is built on the first call, and only once even when threads
// call together.
VELMORA_PRJ_ERROR(IncorrectBaseName, 10000, "incorrect base name")
VELMORA_PRJ_ERROR(IncorrectBaseNotOpened, 10001, "project not opened")
VELMORA_PRJ_ERROR(FolderNotFound, 20000, "folder not found")
VELMORA_PRJ_ERROR(SelectIsClosed, 30000, "select is closed")
VELMORA_PRJ_ERROR(PatternTooLarge, 30001, "regular expression too large")
VELMORA_PRJ_ERROR(SelectTimeLimit, 30002, "select time limit exceeded")
VELMORA_PRJ_ERROR(SelectCancelled, 30003, "select cancelled")
VELMORA_PRJ_ERROR(FieldsNotFound, 60000, "fields not found")

#undef VELMORA_PRJ_ERROR

}  // namespace velmora::pdb::cust_error
