/*
 * Carries out server start-up as one chain of nested calls: each stage does its own step, then
 * calls the next through RunNext and hands back its result. The stages share nothing but the app
 * argument, which the first one fills in, so it has to run ahead of the others. A missing object
 * or a failed step returns at once, and no later stage runs.
 */
#include "stack/service/startup.h"

#include "address_space/ui/history_database.h"
#include "address_space/ui/subscriptions.h"

namespace velmora::service {

ui::RunResult Application::Run(ui::Context& ctx, const ui::Buffer& buf, const std::shared_ptr<ui::Message>& m,
                               const std::shared_ptr<ui::SecureChannel>& ch, const std::shared_ptr<ui::Endpoint>& ep,
                               const std::shared_ptr<ui::Application>&) {
    // Passes the held App on, not this wrapper; the caller's own application argument is unnamed
    // and dropped, so a null one does no harm.
    return RunNext(ctx, buf, m, ch, ep, App);
}

ui::RunResult HistoryDatabaseInit::Run(ui::Context& ctx, const ui::Buffer& buf, const std::shared_ptr<ui::Message>& m,
                                       const std::shared_ptr<ui::SecureChannel>& ch,
                                       const std::shared_ptr<ui::Endpoint>& ep,
                                       const std::shared_ptr<ui::Application>& app) {
    if (!app) return {velmora::Error::Text("history database init: app is nil")};
    auto hd = app->GetHistoryDatabase();
    if (!hd) return {velmora::Error::Text("history database init: hd is nil")};
    if (velmora::Error e = hd->Init(ctx.StopToken(), app)) return {e};
    return RunNext(ctx, buf, m, ch, ep, app);
}

ui::RunResult HistoryDatabaseOpen::Run(ui::Context& ctx, const ui::Buffer& buf, const std::shared_ptr<ui::Message>& m,
                                       const std::shared_ptr<ui::SecureChannel>& ch,
                                       const std::shared_ptr<ui::Endpoint>& ep,
                                       const std::shared_ptr<ui::Application>& app) {
    if (!app) return {velmora::Error::Text("history database open: app is nil")};
    auto hd = app->GetHistoryDatabase();
    if (!hd) return {velmora::Error::Text("history database open: hd is nil")};
    // Looks the database up afresh through app, so this must be the object that the Init stage
    // prepared.
    if (velmora::Error e = hd->Open(ctx.StopToken())) return {e};
    return RunNext(ctx, buf, m, ch, ep, app);
}

ui::RunResult SubscriptionsRun::Run(ui::Context& ctx, const ui::Buffer& buf, const std::shared_ptr<ui::Message>& m,
                                    const std::shared_ptr<ui::SecureChannel>& ch,
                                    const std::shared_ptr<ui::Endpoint>& ep,
                                    const std::shared_ptr<ui::Application>& app) {
    if (!app) return {velmora::Error::Text("subscriptions run: app is nil")};
    if (auto subscriptions = app->Subscriptions()) {
        // Run has to return before the next stage starts; with no manager the step is skipped and
        // the chain goes on.
        if (velmora::Error e = subscriptions->Run()) return {e};
    }
    return RunNext(ctx, buf, m, ch, ep, app);
}

}  // namespace velmora::service
