#pragma once
// A handler run the way the dispatcher runs it: through its row (the early refusal, the
// channel check, the session the row needs), with a set state that the test holds.
#include <gtest/gtest.h>

#include <memory>
#include <type_traits>

#include "services/service/adapters.h"
#include "services/service/receive_service_set.h"

namespace velmora::service_test {

// The row whose handler is `h`; a failure of the test when no row has it.
template <class H>
const service::ServiceRow& RowOf(H h) {
    static const service::ServiceRow none{};
    for (const service::ServiceRow& row : service::ServiceRows()) {
        if constexpr (std::is_same_v<H, service::Handler>) {
            if (row.Serve == h) return row;
        } else {
            static_assert(std::is_same_v<H, service::SessionHandler>, "a handler of a row");
            if (row.ServeOnSession == h) return row;
        }
    }
    ADD_FAILURE() << "no row serves this handler";
    return none;
}

inline std::shared_ptr<ui::Message> ServeRow(const service::ServiceRow& row, service::ServiceSetState& state,
                                             ui::Context& ctx, const ui::Buffer& buf,
                                             const std::shared_ptr<ui::Message>& msg,
                                             const std::shared_ptr<ui::SecureChannel>& ch,
                                             const std::shared_ptr<ui::Endpoint>& ep,
                                             const std::shared_ptr<ui::Application>& app) {
    return service::Serve(service::Request{ctx, buf, msg, ch, ep, app, row, state});
}

}  // namespace velmora::service_test
