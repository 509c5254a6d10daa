/*
 * Supplies a user check that keeps no state and answers each login with an error, so concurrent
 * calls need no lock.
 */
#include "services/ui/authenticator.h"

namespace velmora::ui {
namespace {

class RefuseAll final : public Authenticator {
public:
    velmora::Error Authenticate(std::string_view, std::string_view) const override {
        return velmora::Error::Text("no user accounts are configured");
    }
};

}  // namespace

std::shared_ptr<const Authenticator> NewRefuseAllAuthenticator() { return std::make_shared<RefuseAll>(); }

}  // namespace velmora::ui
