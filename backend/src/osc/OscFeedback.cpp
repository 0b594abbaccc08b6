// OscServer's outgoing side: the 50 ms feedback cycle, subscriptions, feedback targets and the one
// sending path.

#include "osc/OscFeedback.h"

#include "core/Logging.h"
#include "core/Settings.h"
#include "director/DirectorEngine.h"
#include "osc/OscAddressSpace.h"
#include "osc/OscServer.h"

#include <Poco/Exception.h>
#include <Poco/Net/IPAddress.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <thread>

namespace lumastra {

namespace {

bool isIpv4Literal(const std::string& target) {
    const std::size_t colon = target.rfind(':');
    if (colon == std::string::npos) return false;
    Poco::Net::IPAddress address;
    return Poco::Net::IPAddress::tryParse(target.substr(0, colon), address) &&
           address.family() == Poco::Net::IPAddress::IPv4;
}

bool listed(const std::vector<Poco::Net::SocketAddress>& list, const Poco::Net::SocketAddress& address) {
    for (const auto& entry : list)
        if (entry == address) return true;
    return false;
}

// The sender's address, with the port the first argument names when it is a number from 1 to 65535.
Poco::Net::SocketAddress subscriberAddress(const OscMessage& message,
                                           const Poco::Net::SocketAddress& sender) {
    uint16_t port = sender.port();
    if (!message.arguments.empty() && message.arguments.front().kind != OscArgumentKind::String) {
        const double value = oscNumericValue(message.arguments.front());
        if (value >= 1.0 && value <= 65535.0) port = static_cast<uint16_t>(std::trunc(value));
    }
    return Poco::Net::SocketAddress(sender.host(), port);
}

// The entries of the list whose value differs from the one last sent under the same address; an
// address not sent before counts as changed. The list's order is fixed, so an entry is looked for
// at its own place first.
std::vector<OscMessage> changedEntries(const std::vector<OscMessage>* last,
                                       const std::vector<OscMessage>& now) {
    std::vector<OscMessage> changes;
    for (std::size_t i = 0; i < now.size(); ++i) {
        const OscMessage& entry = now[i];
        const OscMessage* before = nullptr;
        if (last && i < last->size() && (*last)[i].address == entry.address) {
            before = &(*last)[i];
        } else if (last) {
            for (const auto& candidate : *last) {
                if (candidate.address == entry.address) {
                    before = &candidate;
                    break;
                }
            }
        }
        if (!before || !oscArgumentsEqual(before->arguments.front(), entry.arguments.front()))
            changes.push_back(entry);
    }
    return changes;
}

}  // namespace

OscMessage makeOscMessage(std::string address, OscArgument argument) {
    OscMessage message;
    message.address = std::move(address);
    message.arguments.push_back(std::move(argument));
    return message;
}

float oscLevelValue(double levelDb) {
    if (!(levelDb > kOscLevelFloorDb)) return kOscLevelSilence;
    return static_cast<float>(levelDb);
}

std::vector<OscMessage> OscServer::stateMessages(const DirectorSnapshot& snapshot) {
    std::vector<OscMessage> list;
    list.reserve(9 + 4 * snapshot.perspectives.size());
    list.push_back(makeOscMessage("/mode", makeOscString(snapshot.mode)));
    list.push_back(makeOscMessage("/pacing", makeOscString(snapshot.pacing)));
    for (const auto& row : kOscModePacingTable) {
        const std::string& current = row.isMode ? snapshot.mode : snapshot.pacing;
        list.push_back(makeOscMessage(std::string(row.address), makeOscInt(current == row.value ? 1 : 0)));
    }
    list.push_back(makeOscMessage("/record", makeOscInt(snapshot.recording ? 1 : 0)));
    for (const auto& def : kUiSwitchDefs)
        list.push_back(
            makeOscMessage("/ui/" + std::string(def.name), makeOscInt(snapshot.ui.*(def.flag) ? 1 : 0)));
    int n = 0;
    for (const auto& view : snapshot.perspectives) {
        const std::string base = "/perspective/" + std::to_string(++n) + "/";
        list.push_back(makeOscMessage(base + "name", makeOscString(view.name)));
        list.push_back(makeOscMessage(base + "tally", makeOscInt(view.onAir ? 1 : 0)));
        list.push_back(makeOscMessage(base + "cued", makeOscInt(view.cued ? 1 : 0)));
        list.push_back(makeOscMessage(base + "speaking", makeOscInt(view.speaking ? 1 : 0)));
    }
    return list;
}

std::vector<OscMessage> OscServer::meterMessages(const DirectorSnapshot& snapshot) {
    std::vector<OscMessage> list;
    list.reserve(snapshot.perspectives.size());
    int n = 0;
    for (const auto& view : snapshot.perspectives)
        list.push_back(makeOscMessage("/perspective/" + std::to_string(++n) + "/level/db",
                                      makeOscFloat(oscLevelValue(view.levelDb))));
    return list;
}

void OscServer::sendMessage(const Poco::Net::SocketAddress& to, OscMessage message) {
    std::vector<OscMessage> list;
    list.push_back(std::move(message));
    sendMessages(to, list);
}

void OscServer::sendMessages(const Poco::Net::SocketAddress& to, const std::vector<OscMessage>& messages) {
    if (messages.empty()) return;
    sendPacked(to, packOscDatagrams(messages, kOscDatagramLimit));
}

void OscServer::sendPacked(const Poco::Net::SocketAddress& to, const std::vector<std::string>& datagrams) {
    std::vector<Outgoing> outgoing;
    outgoing.reserve(datagrams.size());
    for (const auto& datagram : datagrams)
        outgoing.push_back({&to, &datagram});
    sendDatagrams(outgoing);
}

void OscServer::sendDatagrams(const std::vector<Outgoing>& outgoing) {
    if (outgoing.empty()) return;
    std::lock_guard<std::mutex> lock(socketMutex_);
    if (!socket_) return;
    sendHeaders_.resize(outgoing.size());
    sendVectors_.resize(outgoing.size());
    for (std::size_t i = 0; i < outgoing.size(); ++i) {
        const Outgoing& one = outgoing[i];
        sendVectors_[i] = iovec{const_cast<char*>(one.datagram->data()), one.datagram->size()};
        sendHeaders_[i] = mmsghdr{};
        sendHeaders_[i].msg_hdr.msg_name = const_cast<sockaddr*>(one.to->addr());
        sendHeaders_[i].msg_hdr.msg_namelen = one.to->length();
        sendHeaders_[i].msg_hdr.msg_iov = &sendVectors_[i];
        sendHeaders_[i].msg_hdr.msg_iovlen = 1;
    }
    const int fd = socket_->impl()->sockfd();
    std::size_t next = 0;
    while (next < outgoing.size()) {
        // The kernel stops at the first datagram it cannot send (and at its batch limit): the ones
        // it took are counted, and the call is made again from where it stopped.
        const unsigned int left =
            static_cast<unsigned int>(std::min<std::size_t>(outgoing.size() - next, UIO_MAXIOV));
        const int sent = ::sendmmsg(fd, &sendHeaders_[next], left, 0);
        if (sent > 0) {
            next += static_cast<std::size_t>(sent);
            continue;
        }
        // Not even the first went: the single send tries it once more and says why it fails.
        const Outgoing& one = outgoing[next++];
        try {
            socket_->sendTo(one.datagram->data(), static_cast<int>(one.datagram->size()), *one.to);
        } catch (const Poco::Exception& e) {
            throttledWarning("OSC: sending to " + one.to->toString() +
                             " failed: " + safeLogText(e.displayText()));
        }
    }
}

void OscServer::feedbackLoop() {
    // The schedule runs on its own clock (the steady clock): a late cycle moves the grid, it never
    // makes the next cycles crowd to catch up.
    Clock::time_point deadline = scheduleNow_();
    while (running_) {
        feedbackCycle();
        deadline += kOscFeedbackPeriod;
        const Clock::time_point now = scheduleNow_();
        if (deadline < now) {
            deadline = now;
        } else {
            while (running_ && scheduleNow_() < deadline)
                sleepUntil_(deadline);
        }
    }
}

void OscServer::feedbackCycle() {
    try {
        std::vector<std::string> texts;
        bool lookUp = false;
        {
            std::lock_guard<std::mutex> lock(stateMutex_);
            if (targetsChanged_) {
                texts = targets_;
                targetsChanged_ = false;
                lookUp = true;
            }
        }
        if (lookUp) resolveFeedbackTargets(texts);
        collectTargetLookup();
        if (!director_) return;

        std::set<Poco::Net::SocketAddress> pending;
        std::vector<Poco::Net::SocketAddress> changeRecipients, meterRecipients;
        {
            std::lock_guard<std::mutex> lock(stateMutex_);
            const Clock::time_point now = now_();
            for (auto* subscribers : {&stateSubscribers_, &meterSubscribers_})
                std::erase_if(*subscribers, [&](const auto& entry) { return entry.second.expiry <= now; });
            pending.swap(pendingRefresh_);
            changeRecipients = feedbackTargets_;
            for (const auto& [key, subscriber] : stateSubscribers_)
                changeRecipients.push_back(subscriber.address);
            for (const auto& [key, subscriber] : meterSubscribers_)
                meterRecipients.push_back(subscriber.address);
        }

        // Nobody follows the state: no list to make, and none to compare with later, since whoever
        // comes next is sent the whole list first.
        const bool stateFollowed = !pending.empty() || !changeRecipients.empty();
        if (!stateFollowed) {
            std::lock_guard<std::mutex> lock(stateMutex_);
            lastSent_.reset();
        }
        if (!stateFollowed && meterRecipients.empty()) return;

        const DirectorSnapshot snapshot = director_->snapshot();
        std::shared_ptr<const std::vector<OscMessage>> state;
        std::vector<OscMessage> changes;
        if (stateFollowed) {
            state = std::make_shared<const std::vector<OscMessage>>(stateMessages(snapshot));
            std::lock_guard<std::mutex> lock(stateMutex_);
            changes = changedEntries(lastSent_.get(), *state);
            lastSent_ = state;
        }

        // Each list is packed once for all its recipients, and the whole cycle goes out in one batch.
        std::vector<std::string> stateDatagrams, changeDatagrams, meterDatagrams;
        std::vector<Outgoing> outgoing;
        const auto deliver = [&](const Poco::Net::SocketAddress& to,
                                 const std::vector<std::string>& datagrams) {
            for (const auto& datagram : datagrams)
                outgoing.push_back({&to, &datagram});
        };
        if (!pending.empty()) stateDatagrams = packOscDatagrams(*state, kOscDatagramLimit);
        for (const auto& to : pending)
            deliver(to, stateDatagrams);
        if (!changes.empty()) {
            changeDatagrams = packOscDatagrams(changes, kOscDatagramLimit);
            for (const auto& to : changeRecipients)
                if (!pending.contains(to)) deliver(to, changeDatagrams);
        }
        if (!meterRecipients.empty()) {
            meterDatagrams = packOscDatagrams(meterMessages(snapshot), kOscDatagramLimit);
            for (const auto& to : meterRecipients)
                deliver(to, meterDatagrams);
        }
        sendDatagrams(outgoing);
    } catch (const std::exception& e) {
        throttledWarning("OSC: feedback failed: " + safeExceptionText(e));
    } catch (...) {
        throttledWarning("OSC: feedback failed: unknown exception");
    }
}

OscServer::ResolvedTargets OscServer::lookUpTargets(
    const std::vector<std::string>& texts,
    const std::function<Poco::Net::SocketAddress(const std::string&)>& resolve) {
    ResolvedTargets resolved;
    for (const auto& text : texts) {
        try {
            const Poco::Net::SocketAddress address = resolve(text);
            if (address.family() == Poco::Net::SocketAddress::IPv4) {
                resolved.addresses.push_back(address);
            } else {
                resolved.warnings.push_back("OSC: feedback target " + safeLogText(text) +
                                            " is not IPv4 -- skipped");
            }
        } catch (const Poco::Exception& e) {
            resolved.warnings.push_back("OSC: feedback target " + safeLogText(text) +
                                        " not found: " + safeLogText(e.displayText()));
        }
    }
    return resolved;
}

// Numeric targets are applied at once, so a new target gets the whole state in this cycle. A list
// that names a host is looked up on a thread of its own: a lookup that hangs cannot be cut short,
// and it must not stop the cycle for everyone else. Until it ends, the last good list stays in use.
void OscServer::resolveFeedbackTargets(const std::vector<std::string>& texts) {
    bool numeric = true;
    for (const auto& text : texts)
        numeric = numeric && isIpv4Literal(text);
    if (numeric) {
        targetLookup_.reset();  // a slower lookup of an older list must not overwrite this one
        applyResolvedTargets(lookUpTargets(texts, resolveTarget_));
        return;
    }
    auto lookup = std::make_shared<TargetLookup>();
    targetLookup_ = lookup;
    // Detached: it holds only the shared record and a copy of the resolver, never the server, so a
    // stop never waits for a hanging lookup.
    std::thread([lookup, texts, resolve = resolveTarget_] {
        ResolvedTargets resolved = lookUpTargets(texts, resolve);
        std::lock_guard<std::mutex> lock(lookup->mutex);
        lookup->result = std::move(resolved);
        lookup->done = true;
    }).detach();
}

void OscServer::collectTargetLookup() {
    if (!targetLookup_) return;
    ResolvedTargets resolved;
    {
        std::lock_guard<std::mutex> lock(targetLookup_->mutex);
        if (!targetLookup_->done) return;
        resolved = std::move(targetLookup_->result);
    }
    targetLookup_.reset();
    applyResolvedTargets(resolved);
}

void OscServer::applyResolvedTargets(const ResolvedTargets& resolved) {
    for (const auto& warning : resolved.warnings)
        throttledWarning(warning);
    std::lock_guard<std::mutex> lock(stateMutex_);
    for (const auto& address : resolved.addresses)
        if (!listed(feedbackTargets_, address)) pendingRefresh_.insert(address);
    feedbackTargets_ = resolved.addresses;
}

void OscServer::subscribe(const OscMessage& message, const Poco::Net::SocketAddress& sender,
                          OscSubscriptionKind kind) {
    const Poco::Net::SocketAddress address = subscriberAddress(message, sender);
    const std::string key = address.toString();

    std::lock_guard<std::mutex> lock(stateMutex_);
    auto& subscribers = kind == OscSubscriptionKind::State ? stateSubscribers_ : meterSubscribers_;
    const Clock::time_point expiry = now_() + kOscSubscriptionLifetime;
    auto found = subscribers.find(key);
    if (found != subscribers.end()) {
        found->second.expiry = expiry;
        return;
    }
    if (subscribers.size() >= kOscSubscriberLimit) {
        throttledWarning("OSC: subscription from " + key + " refused -- " +
                         std::to_string(kOscSubscriberLimit) + " already");
        return;
    }
    subscribers.emplace(key, OscSubscriber{address, expiry});
    if (kind == OscSubscriptionKind::State) {
        pendingRefresh_.insert(address);
        logger_.information("OSC: " + key + " subscribed");
    } else {
        logger_.information("OSC: " + key + " subscribed to meters");
    }
}

void OscServer::unsubscribe(const OscMessage& message, const Poco::Net::SocketAddress& sender) {
    const std::string key = subscriberAddress(message, sender).toString();
    std::lock_guard<std::mutex> lock(stateMutex_);
    const std::size_t removed = stateSubscribers_.erase(key) + meterSubscribers_.erase(key);
    if (removed > 0) logger_.information("OSC: " + key + " unsubscribed");
}

}  // namespace lumastra
