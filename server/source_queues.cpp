/*
 * Keeps datagrams in a fixed pool of slots and hands them out in rounds, with the shared state
 * guarded by one mutex. A slot number travels in a circle: pushLocked pops it from the free stack
 * and links it into its source's chain; takeLocked unlinks it, copies the bytes into the caller's
 * round and pushes the number back. Sequence numbers given at push restore arrival order across
 * sources. Separate condition variables serve the waits for data, for the reader's turn and for
 * free slots. Nothing here clears closed_, so closing is final.
 */
#include "server/source_queues.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace brisel {

namespace {

// Packs address and port into one 48-bit map key with the port in the low 16 bits; takeLocked
// splits it again. Address 0x01020304 with port 7002 (0x1B5A) gives 0x010203041B5A.
std::uint64_t keyOf(std::uint32_t addressNet, std::uint16_t port) {
    return (static_cast<std::uint64_t>(addressNet) << 16) | port;
}

}  // namespace

SourceQueues::SourceQueues(Limits limits)
    : limits_(limits),
      slots_(new std::uint8_t[limits.total * limits.slotSize]),
      slotSequence_(new std::uint64_t[limits.total]),
      slotBytes_(new std::uint16_t[limits.total]),
      slotNext_(new std::uint32_t[limits.total]) {
    sources_.reserve(limits_.total);
    freeSlots_.reserve(limits_.total);
    // Pushed from the highest number down, so that the stack hands out slot 0 first: with total 4
    // it holds 3, 2, 1, 0.
    for (std::size_t i = limits_.total; i > 0; --i) {
        freeSlots_.push_back(static_cast<std::uint32_t>(i - 1));
    }
}

bool SourceQueues::pushLocked(Bytes datagram, std::uint32_t sourceAddressNet,
                              std::uint16_t sourcePort) {
    // Tested before sources_ is indexed, because indexing creates an entry: a datagram refused
    // here must not leave an empty source behind.
    if (closed_ || freeSlots_.empty() || datagram.size() > limits_.slotSize) {
        ++dropped_;
        return false;
    }
    Source& source = sources_[keyOf(sourceAddressNet, sourcePort)];
    if (source.count >= limits_.perSource) {
        ++dropped_;
        return false;
    }
    const std::uint32_t slot = freeSlots_.back();
    freeSlots_.pop_back();
    std::memcpy(slots_.get() + std::size_t{slot} * limits_.slotSize, datagram.data(),
                datagram.size());
    slotSequence_[slot] = nextSequence_++;
    slotBytes_[slot] = static_cast<std::uint16_t>(datagram.size());
    slotNext_[slot] = kNoSlot;
    if (source.count == 0) {
        source.head = slot;
    } else {
        slotNext_[source.tail] = slot;
    }
    source.tail = slot;
    ++source.count;
    ++waiting_;
    return true;
}

bool SourceQueues::push(Bytes datagram, std::uint32_t sourceAddressNet, std::uint16_t sourcePort) {
    bool wake = false;
    bool kept = false;
    {
        std::lock_guard guard(lock_);
        kept = pushLocked(datagram, sourceAddressNet, sourcePort);
        // Read under the mutex, so either the handler already sleeps and is notified, or it finds
        // the datagram when it tests its condition.
        wake = kept && handlerWaiting_;
    }
    if (wake) ready_.notify_one();
    return kept;
}

std::size_t SourceQueues::push(const std::vector<Datagram>& datagrams) {
    bool wake = false;
    std::size_t kept = 0;
    {
        std::lock_guard guard(lock_);
        for (const Datagram& d : datagrams) {
            if (pushLocked(d.bytes, d.sourceAddressNet, d.sourcePort)) ++kept;
        }
        wake = kept > 0 && handlerWaiting_;
    }
    // Only a handler that sleeps is woken: one that works takes what waits with its next round.
    if (wake) ready_.notify_one();
    return kept;
}

bool SourceQueues::take(Round& round) {
    round.datagrams_.clear();
    std::unique_lock guard(lock_);
    handlerWaiting_ = true;
    ready_.wait(guard, [this] { return closed_ || waiting_ > 0; });
    handlerWaiting_ = false;
    if (closed_) return false;
    takeLocked(guard, round);
    return true;
}

SourceQueues::Next SourceQueues::next(Round& round) {
    round.datagrams_.clear();
    std::unique_lock guard(lock_);
    handlerWaiting_ = true;
    // Ended by data, by a hand-back or by closing. queueing_ starts false, so a first call with
    // nothing queued returns Read without sleeping.
    ready_.wait(guard, [this] { return closed_ || waiting_ > 0 || !queueing_; });
    handlerWaiting_ = false;
    if (closed_) return Next::Closed;
    if (waiting_ == 0) return Next::Read;
    takeLocked(guard, round);
    return Next::Round;
}

// Unlinks up to budget slots per source, sorts them by sequence, copies them and frees the slots.
// With budget 2, source A holding 0, 1, 2 and B holding 3, the round is 0, 1, 3, and 2 stays for
// the next one.
void SourceQueues::takeLocked(std::unique_lock<std::mutex>& guard, Round& round) {
    taken_.clear();
    for (auto it = sources_.begin(); it != sources_.end();) {
        Source& source = it->second;
        for (std::size_t n = 0; n < limits_.budget && source.count > 0; ++n) {
            const std::uint32_t slot = source.head;
            taken_.push_back({{slotSequence_[slot], slot, slotBytes_[slot]}, it->first});
            source.head = slotNext_[slot];
            --source.count;
        }
        it = source.count == 0 ? sources_.erase(it) : std::next(it);
    }
    std::sort(taken_.begin(), taken_.end(), [](const Taken& a, const Taken& b) {
        return a.entry.sequence < b.entry.sequence;
    });
    std::size_t bytes = 0;
    for (const Taken& t : taken_) bytes += t.entry.size;
    // Sized once, before any view is made: growing the storage inside the loop could move it and
    // leave earlier views pointing at freed memory.
    round.storage_.resize(bytes);
    std::size_t at = 0;
    for (const Taken& t : taken_) {
        std::memcpy(round.storage_.data() + at,
                    slots_.get() + std::size_t{t.entry.slot} * limits_.slotSize, t.entry.size);
        round.datagrams_.push_back({Bytes(round.storage_.data() + at, t.entry.size),
                                    static_cast<std::uint32_t>(t.key >> 16),
                                    static_cast<std::uint16_t>(t.key & 0xFFFF)});
        at += t.entry.size;
        freeSlots_.push_back(t.entry.slot);
    }
    waiting_ -= taken_.size();
    // roomWanted_ is zero while nobody waits for room. A reader that wants 64 slots is left asleep
    // at 63 and woken by the round that reaches 64.
    const bool wakeReader = roomWanted_ > 0 && freeSlots_.size() >= roomWanted_;
    guard.unlock();
    if (wakeReader) room_.notify_one();
}

bool SourceQueues::overBudget(std::span<const Datagram> datagrams) const {
    if (datagrams.size() <= limits_.budget) return false;
    // Counts per source in a small open-addressed table (twice the datagrams it may hold).
    struct Count {
        std::uint64_t key = 0;
        std::size_t n = 0;
    };
    constexpr std::size_t kTable = 512;
    std::array<Count, kTable> counts{};
    // At most 256 keys enter 512 places, so probing always meets the key or an unused place. n
    // marks a place as used, not key, since zero is also a possible key.
    const std::size_t considered = std::min(datagrams.size(), kTable / 2);
    for (std::size_t i = 0; i < considered; ++i) {
        const std::uint64_t key = keyOf(datagrams[i].sourceAddressNet, datagrams[i].sourcePort);
        std::size_t at = (key * 0x9E3779B97F4A7C15ull) >> 55;  // 9 bits: 0 .. 511
        while (counts[at].n > 0 && counts[at].key != key) at = (at + 1) % kTable;
        counts[at].key = key;
        if (++counts[at].n > limits_.budget) return true;
    }
    return false;
}

void SourceQueues::startQueueing() {
    {
        std::lock_guard guard(lock_);
        queueing_ = true;
    }
    readerWake_.notify_one();
}

bool SourceQueues::waitForQueueing() {
    std::unique_lock guard(lock_);
    readerWake_.wait(guard, [this] { return closed_ || queueing_; });
    return !closed_;
}

bool SourceQueues::waitForRoom(std::size_t slots) {
    // Zero becomes 1, and more than total becomes total, since a larger demand could never be met:
    // with 2048 slots, asking for 5000 waits for all 2048.
    const std::size_t wanted = std::clamp<std::size_t>(slots, 1, limits_.total);
    std::unique_lock guard(lock_);
    roomWanted_ = wanted;
    room_.wait(guard, [&] { return closed_ || freeSlots_.size() >= wanted; });
    roomWanted_ = 0;
    return !closed_;
}

bool SourceQueues::handBack(std::size_t atMost) {
    bool wake = false;
    {
        std::lock_guard guard(lock_);
        if (closed_ || waiting_ > atMost) return false;
        queueing_ = false;
        wake = handlerWaiting_;
    }
    if (wake) ready_.notify_one();
    return true;
}

void SourceQueues::close() {
    {
        std::lock_guard guard(lock_);
        closed_ = true;
        for (auto& [key, source] : sources_) {
            std::uint32_t slot = source.head;
            // The walk is bounded by count; its last step loads the tail's kNoSlot but does not
            // use it as an index.
            for (std::size_t n = 0; n < source.count; ++n, slot = slotNext_[slot]) {
                freeSlots_.push_back(slot);
            }
        }
        sources_.clear();
        waiting_ = 0;
    }
    ready_.notify_all();
    readerWake_.notify_all();
    room_.notify_all();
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
