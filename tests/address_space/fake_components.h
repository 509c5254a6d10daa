/*
 * Fakes that share one log are handed to the object under test; after it shuts down, the log tells
 * the test which parts were closed and in what order. FakeClosable adds the constructor and Close
 * to whatever interface it is given, and the concrete fakes fill in the remaining operations with
 * empty or neutral answers. For the history, QuietHistory sits between the interface and
 * FakeClosable and gives those answers there. An error text passed at construction turns one
 * component's Close into a failure, so a test can check what the owner does with the error.
 */
#pragma once
// Components of an application object that record when they are closed and fail on
// demand.
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "address_space/quiet_endpoint.h"
#include "address_space/ui/application.h"
#include "address_space/ui/endpoint.h"
#include "address_space/ui/history_database.h"
#include "address_space/ui/sessions.h"
#include "address_space/ui/subscriptions.h"
#include "stack/ui/connection.h"

namespace velmora::testing {

// The names of the components in the order they were closed.
using CloseLog = std::shared_ptr<std::vector<std::string>>;

// Base must be default-constructible, since the constructor does not name it, and its Close must
// be virtual. Other pure virtual methods of Base stay open here, so an instantiation is usable
// only if Base or a further derived class defines them.
template <class Base>
class FakeClosable : public Base {
public:
    // An empty failure, the default, means success, so a failure without text cannot be asked for.
    // The log must not be null, because Close dereferences it unchecked.
    FakeClosable(CloseLog log, std::string name, std::string failure = {})
        : log_(std::move(log)), name_(std::move(name)), failure_(std::move(failure)) {}
    // Records the name before choosing the result, so a failing Close shows in the log too. A
    // repeated Close adds the name again, which lets a test notice double closing. With name
    // "history" and failure "disk", the log gains "history" and the caller gets an error reading
    // "disk".
    velmora::Error Close() override {
        log_->push_back(name_);
        return failure_.empty() ? velmora::Error{} : velmora::Error::Text(failure_);
    }

private:
    // Shared ownership lets the test read the log after the components are gone.
    CloseLog log_;
    std::string name_;
    std::string failure_;
};

// A history database whose serving operations answer nothing and whose Init and Open
// succeed; fakes derive from it and define Close and whatever they record.
class QuietHistory : public ui::HistoryDatabase {
public:
    tns::HistoryUpdateResult DeleteRawModified(const ui::RequestContext&, const ui::ApplicationRef&,
                                               const tns::HistoryUpdateRequest&,
                                               const tns::DeleteRawModifiedDetails&) override {
        return {};
    }
    velmora::Error Init(std::stop_token, const ui::ApplicationRef&) override { return {}; }
    velmora::Error Open(std::stop_token) override { return {}; }
    tns::HistoryReadResponse ReadAnnotationData(const ui::RequestContext&, const ui::ApplicationRef&,
                                                const tns::HistoryReadRequest&,
                                                const tns::ReadAnnotationDataDetails&) override {
        return {};
    }
    tns::HistoryReadResponse ReadAtTime(const ui::RequestContext&, const ui::ApplicationRef&,
                                        const tns::HistoryReadRequest&,
                                        const tns::ReadAtTimeDetails&) override {
        return {};
    }
    tns::HistoryReadResponse ReadEvent(const ui::RequestContext&, const ui::ApplicationRef&,
                                       const tns::HistoryReadRequest&,
                                       const tns::ReadEventDetails&) override {
        return {};
    }
    tns::HistoryReadResponse ReadProcessed(const ui::RequestContext&, const ui::ApplicationRef&,
                                           const tns::HistoryReadRequest&,
                                           const tns::ReadProcessedDetails&) override {
        return {};
    }
    tns::HistoryReadResponse ReadRawModified(const ui::RequestContext&, const ui::ApplicationRef&,
                                             const tns::HistoryReadRequest&,
                                             const tns::ReadRawModifiedDetails&) override {
        return {};
    }
    tns::HistoryUpdateResult UpdateData(const ui::RequestContext&, const ui::ApplicationRef&,
                                        const tns::HistoryUpdateRequest&,
                                        const tns::UpdateDataDetails&) override {
        return {};
    }
};

// Only Close is ever called on it by the application object.
class FakeHistory final : public FakeClosable<QuietHistory> {
public:
    using FakeClosable::FakeClosable;
};

// Only Close is ever called on it by the address space.
class FakeSessions final : public FakeClosable<ui::Sessions> {
public:
    using FakeClosable::FakeClosable;
    // The session is dropped, so Len stays 0 and later lookups still find nothing.
    void Add(const ua::NodeId&, std::shared_ptr<ui::Session>) override {}
    std::shared_ptr<ui::Session> Delete(const ua::NodeId&) override { return nullptr; }
    bool Remove(const std::shared_ptr<ui::Session>&) override { return false; }
    std::shared_ptr<ui::Session> DeleteOldestNotActivated() override { return nullptr; }
    uint32_t Len() const override { return 0; }
    std::expected<std::shared_ptr<ui::Session>, velmora::Error> SessionByAuthenticationToken(
        const ua::NodeId&) override {
        return std::unexpected(velmora::Error::Text("no sessions"));
    }
    velmora::Error Run() override { return {}; }
    void SetExpiryHook(ExpiryHook) override {}
    // There is no clock to hand out; a caller must not dereference the result.
    std::shared_ptr<ui::Clock> Clock() const override { return nullptr; }
};
using FakeSubscriptions = FakeClosable<ui::Subscriptions>;

// Only Close and the address operations are ever called on it by the address space.
class FakeEndpoint final : public FakeClosable<endpoint_testing::QuietEndpoint> {
public:
    using FakeClosable::FakeClosable;
    // Aborts the test process instead of inventing a value. The return type needs its ui:: prefix
    // because the method name hides the type inside the class.
    ui::Acknowledge Acknowledge() const override { std::abort(); }
    ui::Certificate Certificate() const override { return {}; }
    void SetAcknowledge(const ui::Acknowledge&) override {}
    // The certificate is discarded, so Certificate still returns a default one afterwards.
    void SetCertificate(const ui::Certificate&) override {}
};

}  // namespace velmora::testing
