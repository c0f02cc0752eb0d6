#include "server/source_queues.h"

#include <algorithm>
#include <cstring>

namespace brisel {

namespace {

std::uint64_t keyOf(std::uint32_t addressNet, std::uint16_t port) {
    return (static_cast<std::uint64_t>(addressNet) << 16) | port;
}

}  // namespace

SourceQueues::SourceQueues(Limits limits)
    : limits_(limits), slots_(new std::uint8_t[limits.total * limits.slotSize]) {
    freeSlots_.reserve(limits_.total);
    for (std::size_t i = limits_.total; i > 0; --i) {
        freeSlots_.push_back(static_cast<std::uint32_t>(i - 1));
    }
}

bool SourceQueues::pushLocked(Bytes datagram, std::uint32_t sourceAddressNet,
                              std::uint16_t sourcePort) {
    if (closed_ || freeSlots_.empty() || datagram.size() > limits_.slotSize) {
        ++dropped_;
        return false;
    }
    Source& source = sources_[keyOf(sourceAddressNet, sourcePort)];
    if (source.size() >= limits_.perSource) {
        ++dropped_;
        return false;
    }
    const std::uint32_t slot = freeSlots_.back();
    freeSlots_.pop_back();
    std::memcpy(slots_.get() + std::size_t{slot} * limits_.slotSize, datagram.data(),
                datagram.size());
    source.push_back({nextSequence_++, slot, static_cast<std::uint16_t>(datagram.size())});
    ++waiting_;
    return true;
}

bool SourceQueues::push(Bytes datagram, std::uint32_t sourceAddressNet, std::uint16_t sourcePort) {
    bool kept = false;
    {
        std::lock_guard guard(lock_);
        kept = pushLocked(datagram, sourceAddressNet, sourcePort);
    }
    if (kept) ready_.notify_one();
    return kept;
}

std::size_t SourceQueues::push(const std::vector<Datagram>& datagrams) {
    std::size_t kept = 0;
    {
        std::lock_guard guard(lock_);
        for (const Datagram& d : datagrams) {
            if (pushLocked(d.bytes, d.sourceAddressNet, d.sourcePort)) ++kept;
        }
    }
    if (kept > 0) ready_.notify_one();
    return kept;
}

bool SourceQueues::take(Round& round) {
    round.datagrams_.clear();
    struct Taken {
        Entry entry;
        std::uint64_t key;
    };
    std::vector<Taken> taken;
    {
        std::unique_lock guard(lock_);
        ready_.wait(guard, [this] { return closed_ || waiting_ > 0; });
        if (closed_) return false;
        taken.reserve(std::min(waiting_, sources_.size() * limits_.budget));
        for (auto it = sources_.begin(); it != sources_.end();) {
            Source& source = it->second;
            for (std::size_t n = 0; n < limits_.budget && !source.empty(); ++n) {
                taken.push_back({source.front(), it->first});
                source.pop_front();
            }
            it = source.empty() ? sources_.erase(it) : std::next(it);
        }
        std::sort(taken.begin(), taken.end(), [](const Taken& a, const Taken& b) {
            return a.entry.sequence < b.entry.sequence;
        });
        std::size_t bytes = 0;
        for (const Taken& t : taken) bytes += t.entry.size;
        round.storage_.resize(bytes);
        std::size_t at = 0;
        for (const Taken& t : taken) {
            std::memcpy(round.storage_.data() + at,
                        slots_.get() + std::size_t{t.entry.slot} * limits_.slotSize, t.entry.size);
            at += t.entry.size;
            freeSlots_.push_back(t.entry.slot);
        }
        waiting_ -= taken.size();
    }
    std::size_t at = 0;
    for (const Taken& t : taken) {
        round.datagrams_.push_back({Bytes(round.storage_.data() + at, t.entry.size),
                                    static_cast<std::uint32_t>(t.key >> 16),
                                    static_cast<std::uint16_t>(t.key & 0xFFFF)});
        at += t.entry.size;
    }
    return true;
}

void SourceQueues::close() {
    {
        std::lock_guard guard(lock_);
        closed_ = true;
        for (auto& [key, source] : sources_) {
            for (const Entry& e : source) freeSlots_.push_back(e.slot);
        }
        sources_.clear();
        waiting_ = 0;
    }
    ready_.notify_all();
}

std::size_t SourceQueues::waiting() const {
    std::lock_guard guard(lock_);
    return waiting_;
}

std::size_t SourceQueues::dropped() const {
    std::lock_guard guard(lock_);
    return dropped_;
}

}  // namespace brisel
