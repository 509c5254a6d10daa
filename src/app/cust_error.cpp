#include "app/cust_error.h"

namespace velmora::cust_error {

// Each value is made once, on first use; copies share its identity, which is what Error::Is
// compares.
#define VELMORA_DEFINE_PRJ_ERROR(name, code, message)                 \
    const Error& name() {                                            \
        static const Error e = Error::Program(code, "", message);    \
        return e;                                                    \
    }
VELMORA_PRJ_ERRORS(VELMORA_DEFINE_PRJ_ERROR)
#undef VELMORA_DEFINE_PRJ_ERROR

const Error::ProgramError* Own(const Error& e) {
#define VELMORA_MATCH_PRJ_ERROR(name, code, message) \
    if (e.SameAs(name())) return e.AsProgram();
    VELMORA_PRJ_ERRORS(VELMORA_MATCH_PRJ_ERROR)
#undef VELMORA_MATCH_PRJ_ERROR
    return nullptr;
}

}  // namespace velmora::cust_error
