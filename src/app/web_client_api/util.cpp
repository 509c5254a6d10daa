/*
 * Turns a reply packet into JSON and writes an error into its code and description.
 */
#include "app/web_client_api/util.h"

#include "app/cust_error.h"
#include "store/pdb/encoders/json.h"

namespace velmora::web_client_api {

namespace web_api_types {

std::expected<std::string, Error> OutPacketT::Json() const {
    pdb::encoders::Record r{{"cmd", Command},
                            {"id", Id},
                            {"p", Param},
                            {"code", static_cast<double>(Code)},
                            {"desc", Description}};
    return pdb::encoders::Json.Marshal(r);
}

}  // namespace web_api_types

namespace util {

// Without an error the reply stays untouched. A program error brings its own code, so 17002 gives
// a description starting "#17002 "; another error gets defaultCode and its bare message.
void FillError(web_api_types::OutPacketT& reply, const Error& err, int64_t defaultCode) {
    if (!err) return;
    if (const Error::ProgramError* own = cust_error::Own(err)) {
        reply.Code = own->Code;
        reply.Description = "#" + std::to_string(own->Code) + " " + own->Message;
        return;
    }
    reply.Code = defaultCode;
    reply.Description = err.Message();
}

}  // namespace util

}  // namespace velmora::web_client_api
