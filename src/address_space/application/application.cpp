/*
 * Holds the server's shared services, endpoints and status, and hands them out to concurrent
 * callers. Setters take mu_ exclusively and getters share it, returning copies of the shared
 * pointers, so a caller keeps its object alive after the lock is gone or the member is replaced.
 * The clock value has its own lock, timeMu_, so refreshing it does not wait for mu_. Code that
 * needs both locks takes mu_ first.
 */
#include "address_space/application/application.h"

#include <mutex>
#include <shared_mutex>

#include "address_space/ui/endpoint.h"
#include "address_space/ui/history_database.h"
#include "address_space/ui/sessions.h"
#include "address_space/ui/subscriptions.h"

namespace velmora::application {

std::shared_ptr<ui::AddressSpace> Application::AddressSpace() const {
    std::shared_lock lock(mu_);
    return addressSpace_;
}

// Adds to the endpoints already held and does not look for duplicates: an endpoint appended twice
// is also closed twice.
void Application::AppendEndpoints(std::vector<std::shared_ptr<ui::Endpoint>> endpoints) {
    std::lock_guard lock(mu_);
    endpoints_.insert(endpoints_.end(), std::make_move_iterator(endpoints.begin()),
                      std::make_move_iterator(endpoints.end()));
}

velmora::Error Application::Close() {
    // References are copied under the lock and closed after it is released, so a service may call
    // this object's accessors while closing.
    std::shared_ptr<ui::HistoryDatabase> history;
    std::shared_ptr<ui::Subscriptions> subscriptions;
    std::shared_ptr<ui::Sessions> sessions;
    std::vector<std::shared_ptr<ui::Endpoint>> endpoints;
    {
        std::shared_lock lock(mu_);
        history = historyDatabase_;
        subscriptions = subscriptions_;
        sessions = sessionManager_;
        endpoints = endpoints_;
    }
    // A failing service does not stop the rest: each result is collected, null entries are
    // skipped, and the joined error gets one prefix.
    std::vector<velmora::Error> errs;
    if (history) errs.push_back(history->Close());
    if (subscriptions) errs.push_back(subscriptions->Close());
    if (sessions) errs.push_back(sessions->Close());
    for (const auto& ep : endpoints)
        if (ep) errs.push_back(ep->Close());
    auto joined = velmora::Error::Join(std::move(errs));
    if (!joined) return {};
    return velmora::Error::Wrap("application close: ", std::move(joined));
}

// Also stores the time it returns, which is what later status copies report.
opc::DateTime Application::CurrentTime() {
    auto now = opc::DateTime::Now();
    std::lock_guard lock(timeMu_);
    currentTime_ = now;
    return now;
}

std::vector<std::shared_ptr<ui::Endpoint>> Application::Endpoints() const {
    std::shared_lock lock(mu_);
    return endpoints_;
}

std::shared_ptr<ui::EventManager> Application::EventManager() const {
    std::shared_lock lock(mu_);
    return eventManager_;
}

std::shared_ptr<ui::HistoryDatabase> Application::GetHistoryDatabase() const {
    std::shared_lock lock(mu_);
    return historyDatabase_;
}

// Does not read the clock: the copy's time is the last one stored by CurrentTime() or by setting
// the status.
tns::ServerStatusDataType Application::ServerStatusDataType() const {
    std::shared_lock lock(mu_);
    tns::ServerStatusDataType status = serverStatusDataType_;
    std::shared_lock timeLock(timeMu_);
    status.CurrentTime = currentTime_;
    return status;
}

std::shared_ptr<ui::Sessions> Application::Sessions() const {
    std::shared_lock lock(mu_);
    return sessionManager_;
}

void Application::SetEventManager(std::shared_ptr<ui::EventManager> manager) {
    std::lock_guard lock(mu_);
    eventManager_ = std::move(manager);
}

// Swaps the reference only; the previous database is not closed here.
void Application::SetHistoryDatabase(std::shared_ptr<ui::HistoryDatabase> database) {
    std::lock_guard lock(mu_);
    historyDatabase_ = std::move(database);
}

void Application::SetSubscriptions(std::shared_ptr<ui::Subscriptions> subscriptions) {
    std::lock_guard lock(mu_);
    subscriptions_ = std::move(subscriptions);
}

std::shared_ptr<ui::Subscriptions> Application::Subscriptions() const {
    std::shared_lock lock(mu_);
    return subscriptions_;
}

void Application::SetServerStatusDataType(tns::ServerStatusDataType status) {
    std::lock_guard lock(mu_);
    std::lock_guard timeLock(timeMu_);
    // Must come before the move below, which gives the status away.
    currentTime_ = status.CurrentTime;
    serverStatusDataType_ = std::move(status);
}

void Application::SetSessions(std::shared_ptr<ui::Sessions> sessions) {
    std::lock_guard lock(mu_);
    sessionManager_ = std::move(sessions);
}

void Application::SetAddressSpace(std::shared_ptr<ui::AddressSpace> as) {
    std::lock_guard lock(mu_);
    addressSpace_ = std::move(as);
}

std::shared_ptr<Application> New() { return std::make_shared<Application>(); }

}  // namespace velmora::application
