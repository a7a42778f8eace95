/*
 * Simulates two devices in range of each other without a radio. A request is recorded first, then
 * checked against the power state and the join under the client's mutex, and its outcome goes to
 * the delegate through post(), on the client's queue. Where the joined client is concerned, the
 * request also changes that client's state or posts to its queue. Each client guards its own data
 * with its own mutex, and one client's mutex is released before the other's is taken, so two
 * clients acting on each other at once cannot deadlock.
 */
#include "platform/fendrasil.h"

#include <algorithm>
#include <utility>

#include "platform/format.h"

namespace svx::platform {

namespace {

// Failures share one domain and code; the text alone tells them apart.
Error notReady(const char* what) {
    return Error::withDescription(kHxqLurvaneErrorDomain, kHxqLurvaneErrorNotReady, what);
}

}  // namespace

HxqLurvane::HxqLurvane(std::weak_ptr<HxqLurvaneDelegate> delegate, Queue& queue)
    : m_queue(queue), m_delegate(std::move(delegate)) {}

std::int32_t HxqLurvane::state() const {
    std::lock_guard lock(m_mutex);
    return m_state;
}

std::string HxqLurvane::description() const {
    return format("<HxqLurvane %p state %d>", static_cast<const void*>(this), state());
}

std::shared_ptr<HxqLurvaneDelegate> HxqLurvane::delegateNow() const {
    std::lock_guard lock(m_mutex);
    return m_delegate.lock();
}

// The queued call holds the client weakly and looks up the delegate only when it runs, so a call
// whose client or delegate has gone by then is dropped silently. The client must be owned by a
// shared_ptr, or weak_from_this() is empty and nothing is ever reported. No mutex is held during
// the call, so a delegate may call back into the client.
void HxqLurvane::post(std::function<void(HxqLurvaneDelegate&, HxqLurvane&)> call) {
    m_queue.async([weak = weak_from_this(), call = std::move(call)] {
        auto self = weak.lock();
        if (!self)
            return;
        if (auto delegate = self->delegateNow())
            call(*delegate, *self);
    });
}

void HxqLurvane::record(std::string call) {
    std::lock_guard lock(m_mutex);
    m_calls.push_back(std::move(call));
}

// The pointer leads into m_join, so it must not be used after m_mutex is released.
HxqLurvane::Join* HxqLurvane::joinedPeer(const UUID& peer) {
    return m_join && m_join->otherIdentifier == peer ? &*m_join : nullptr;
}

void HxqLurvane::join(const std::shared_ptr<HxqLurvane>& a, const UUID& aIdentifier,
                      const std::shared_ptr<HxqLurvane>& b, const UUID& bIdentifier) {
    {
        std::lock_guard lock(a->m_mutex);
        // The identifiers cross over: with join(a, A, b, B), a stores B as the other's name and A
        // as its own, and b stores the reverse. Both sides start unconnected, and joining reports
        // nothing.
        a->m_join = Join{b, bIdentifier, aIdentifier, false};
    }
    std::lock_guard lock(b->m_mutex);
    b->m_join = Join{a, aIdentifier, bIdentifier, false};
}

void HxqLurvane::tellOther(const std::shared_ptr<HxqLurvane>& other, bool connected) {
    UUID self;
    {
        std::lock_guard lock(other->m_mutex);
        // A side already in the wanted state is not told again. When both sides disconnect at the
        // same moment, for example, each finds the other's flag already cleared and no second
        // report follows.
        if (!other->m_join || other->m_join->connected == connected)
            return;
        other->m_join->connected = connected;
        // The name under which the told side knows the caller, which is what its delegate expects.
        self = other->m_join->otherIdentifier;
    }
    if (connected)
        other->post([self](HxqLurvaneDelegate& d, HxqLurvane& l) {
            d.lurvaneDidConnectToPeer(l, self, std::nullopt);
        });
    else
        other->post([self](HxqLurvaneDelegate& d, HxqLurvane& l) {
            d.lurvaneDidDisconnectFromPeer(l, self, std::nullopt);
        });
}

void HxqLurvane::setState(std::int32_t state) {
    std::shared_ptr<HxqLurvane> dropped;
    {
        std::lock_guard lock(m_mutex);
        m_state = state;
        // Only a connected join is dropped. The client's own delegate hears of the state change
        // alone; the disconnection is reported to the other side.
        if (state != kHxqLurvaneStatePoweredOn && m_join && m_join->connected) {
            m_join->connected = false;
            dropped = m_join->other.lock();
        }
    }
    post([](HxqLurvaneDelegate& d, HxqLurvane& l) { d.lurvaneDidUpdateState(l); });
    if (dropped)
        tellOther(dropped, false);
}

// Checks the state and stores the entry under one lock, so a power change cannot fall between the
// two. The join is handed out as a copy because callers use it after the lock is gone; it stays
// empty when there is none.
template <class Entries, class Entry>
bool HxqLurvane::enterIfPoweredOn(Entries& entries, std::int32_t type, Entry entry,
                                  std::optional<Join>& join) {
    std::lock_guard lock(m_mutex);
    if (m_state != kHxqLurvaneStatePoweredOn)
        return false;
    // One entry per type: starting type 3 twice with different data leaves only the second.
    std::erase_if(entries, [type](const auto& e) { return e.first == type; });
    entries.emplace_back(type, std::move(entry));
    join = m_join;
    return true;
}

void HxqLurvane::startAdvertisingOfType(std::int32_t type, const Value::Data& data) {
    // Recorded before the power check, so calls() also lists refused requests.
    record(format("startAdvertising %d", type));
    std::optional<Join> join;
    if (!enterIfPoweredOn(m_advertising, type, data, join)) {
        post([type](HxqLurvaneDelegate& d, HxqLurvane& l) {
            d.lurvaneDidFailToStartAdvertisingOfType(l, type, notReady("not powered on"));
        });
        return;
    }
    post([type](HxqLurvaneDelegate& d, HxqLurvane& l) { d.lurvaneDidStartAdvertisingOfType(l, type); });
    // The start report is posted first; then the other side gets the chance to discover the
    // advertisement, under the name it knows this client by.
    if (auto other = join ? join->other.lock() : nullptr)
        other->discoverIfScanning(type, data, join->ownIdentifier);
}

void HxqLurvane::stopAdvertisingOfType(std::int32_t type) {
    record(format("stopAdvertising %d", type));
    {
        std::lock_guard lock(m_mutex);
        std::erase_if(m_advertising, [type](const auto& entry) { return entry.first == type; });
    }
    // Reported whether or not the type was being advertised.
    post([type](HxqLurvaneDelegate& d, HxqLurvane& l) { d.lurvaneDidStopAdvertisingOfType(l, type); });
}

void HxqLurvane::startScanningForType(std::int32_t type, const Value::Data&,
                                      const std::optional<std::vector<UUID>>& peers) {
    std::string call = format("startScanning %d", type);
    // No list and an empty list are recorded alike, although they scan differently: the first
    // accepts any peer, the second none.
    for (const auto& peer : peers.value_or(std::vector<UUID>{}))
        call += " " + peer.string();
    record(std::move(call));
    std::optional<Join> join;
    if (!enterIfPoweredOn(m_scanning, type, peers, join)) {
        post([type](HxqLurvaneDelegate& d, HxqLurvane& l) {
            d.lurvaneDidFailToStartScanningForType(l, type, notReady("not powered on"));
        });
        return;
    }
    post([type](HxqLurvaneDelegate& d, HxqLurvane& l) { d.lurvaneDidStartScanningForType(l, type); });
    auto other = join ? join->other.lock() : nullptr;
    if (!other)
        return;
    const UUID otherIdentifier = join->otherIdentifier;
    std::optional<Value::Data> advertised;
    {
        // Covers an advertisement that began before this scan. The data is copied out so that the
        // other's mutex is free before this client's is taken again below.
        std::lock_guard lock(other->m_mutex);
        for (const auto& [advertisedType, data] : other->m_advertising)
            if (advertisedType == type)
                advertised = data;
    }
    // Goes through the same filter as a later advertisement, so the peer list given to this scan
    // applies here too.
    if (advertised)
        discoverIfScanning(type, *advertised, otherIdentifier);
}

void HxqLurvane::stopScanningForType(std::int32_t type) {
    record(format("stopScanning %d", type));
    {
        std::lock_guard lock(m_mutex);
        std::erase_if(m_scanning, [type](const auto& entry) { return entry.first == type; });
    }
    post([type](HxqLurvaneDelegate& d, HxqLurvane& l) { d.lurvaneDidStopScanningForType(l, type); });
}

void HxqLurvane::discoverIfScanning(std::int32_t type, const Value::Data& data, const UUID& advertiser) {
    {
        std::lock_guard lock(m_mutex);
        // An unsuitable advertisement is dropped without a report: power is off, the type is not
        // scanned for, or the peer list leaves the advertiser out.
        if (m_state != kHxqLurvaneStatePoweredOn)
            return;
        const auto scan = std::find_if(m_scanning.begin(), m_scanning.end(),
                                       [type](const auto& entry) { return entry.first == type; });
        if (scan == m_scanning.end())
            return;
        if (scan->second &&
            std::find(scan->second->begin(), scan->second->end(), advertiser) == scan->second->end())
            return;
    }
    post([type, data, advertiser](HxqLurvaneDelegate& d, HxqLurvane& l) {
        d.lurvaneDidDiscoverType(l, type, data, advertiser);
    });
}

void HxqLurvane::connectToPeer(const UUID& peer) {
    record("connect " + peer.string());
    std::shared_ptr<HxqLurvane> other;
    bool on;
    {
        std::lock_guard lock(m_mutex);
        if (!joinedPeer(peer))
            return;  // not in range: pending until reported
        other = m_join->other.lock();
        on = m_state == kHxqLurvaneStatePoweredOn;
    }
    // The other's state() locks its mutex, which is why this client's lock was released above. A
    // joined peer that is gone or not powered on fails at once instead of staying pending.
    if (!other || !on || other->state() != kHxqLurvaneStatePoweredOn) {
        post([peer](HxqLurvaneDelegate& d, HxqLurvane& l) {
            d.lurvaneDidConnectToPeer(l, peer, notReady("peer not reachable"));
        });
        return;
    }
    {
        std::lock_guard lock(m_mutex);
        if (m_join)
            m_join->connected = true;
    }
    // Connecting again while connected reports success here once more, but tellOther() stays
    // silent because the other's flag is already set.
    post([peer](HxqLurvaneDelegate& d, HxqLurvane& l) { d.lurvaneDidConnectToPeer(l, peer, std::nullopt); });
    tellOther(other, true);
}

void HxqLurvane::disconnectFromPeer(const UUID& peer) {
    record("disconnect " + peer.string());
    std::shared_ptr<HxqLurvane> other;
    {
        std::lock_guard lock(m_mutex);
        Join* join = joinedPeer(peer);
        // Nothing is reported unless a connection existed, though the request is still recorded.
        if (!join || !join->connected)
            return;
        join->connected = false;
        other = join->other.lock();
    }
    post([peer](HxqLurvaneDelegate& d, HxqLurvane& l) {
        d.lurvaneDidDisconnectFromPeer(l, peer, std::nullopt);
    });
    // The local report does not depend on the peer being alive; only the notice to it does.
    if (other)
        tellOther(other, false);
}

void HxqLurvane::sendData(const std::uint8_t* bytes, std::size_t length, const UUID& toPeer) {
    Value::Data data(bytes, bytes + length);
    std::shared_ptr<HxqLurvane> other;
    UUID ownIdentifier;
    bool joined;
    {
        std::lock_guard lock(m_mutex);
        // Kept whatever becomes of the item, so sentData() includes failed and pending sends.
        m_sent.emplace_back(toPeer, data);
        Join* join = joinedPeer(toPeer);
        joined = join != nullptr;
        if (join && join->connected) {
            other = join->other.lock();
            ownIdentifier = join->ownIdentifier;
        }
    }
    if (!joined)
        return;  // pending until reported
    // Empty both when the join is not connected and when the other client no longer exists; either
    // way the send fails.
    if (!other) {
        post([data, toPeer](HxqLurvaneDelegate& d, HxqLurvane& l) {
            d.lurvaneDidSendData(l, data, toPeer, notReady("peer not connected"));
        });
        return;
    }
    // The receiver sees the sender under the name it was joined with. The success report below
    // means that the item was queued for the peer, not that its delegate has handled it.
    other->post([data, ownIdentifier](HxqLurvaneDelegate& d, HxqLurvane& l) {
        d.lurvaneDidReceiveData(l, data, ownIdentifier);
    });
    post([data, toPeer](HxqLurvaneDelegate& d, HxqLurvane& l) {
        d.lurvaneDidSendData(l, data, toPeer, std::nullopt);
    });
}

// The report calls only post to this client's delegate; they change neither the join nor the other
// side. After reportConnection() for a peer that is not joined, sendData() to it still waits for
// reportSendResult().
void HxqLurvane::reportConnection(const UUID& peer, const std::optional<Error>& error) {
    post([peer, error](HxqLurvaneDelegate& d, HxqLurvane& l) { d.lurvaneDidConnectToPeer(l, peer, error); });
}

void HxqLurvane::reportDisconnection(const UUID& peer, const std::optional<Error>& error) {
    post([peer, error](HxqLurvaneDelegate& d, HxqLurvane& l) {
        d.lurvaneDidDisconnectFromPeer(l, peer, error);
    });
}

void HxqLurvane::reportSendResult(const Value::Data& data, const UUID& peer,
                                  const std::optional<Error>& error) {
    post([data, peer, error](HxqLurvaneDelegate& d, HxqLurvane& l) {
        d.lurvaneDidSendData(l, data, peer, error);
    });
}

void HxqLurvane::reportReceivedData(const Value::Data& data, const UUID& peer) {
    post([data, peer](HxqLurvaneDelegate& d, HxqLurvane& l) { d.lurvaneDidReceiveData(l, data, peer); });
}

// Bypasses the scan list, so the delegate hears of it even when nothing scans for the type.
void HxqLurvane::reportDiscovery(std::int32_t type, const Value::Data& data, const UUID& peer) {
    post([type, data, peer](HxqLurvaneDelegate& d, HxqLurvane& l) {
        d.lurvaneDidDiscoverType(l, type, data, peer);
    });
}

std::vector<std::string> HxqLurvane::calls() const {
    std::lock_guard lock(m_mutex);
    return m_calls;
}

std::vector<std::pair<UUID, Value::Data>> HxqLurvane::sentData() const {
    std::lock_guard lock(m_mutex);
    return m_sent;
}

Fendrasil& Fendrasil::shared() {
    static auto* const fendrasil = new Fendrasil();
    return *fendrasil;
}

std::shared_ptr<HxqLurvane> Fendrasil::createLurvane(std::weak_ptr<HxqLurvaneDelegate> delegate,
                                                     Queue& queue) {
    auto lurvane = std::make_shared<HxqLurvane>(std::move(delegate), queue);
    std::lock_guard lock(m_mutex);
    // Held weakly, so the factory does not keep a client alive; lastLurvane() returns null once
    // its owners let go.
    m_last = lurvane;
    return lurvane;
}

std::shared_ptr<HxqLurvane> Fendrasil::lastLurvane() const {
    std::lock_guard lock(m_mutex);
    return m_last.lock();
}

}  // namespace svx::platform
