// The service socket's datagrams between the thread that reads the socket and the thread that
// handles them: one bounded queue per source (address and port), served in rounds.
//
// The reader pushes every datagram it takes, in arrival order, into its source's queue; a
// source whose queue is full (perSource datagrams), or any source while all slots are taken
// (total), loses the datagram. A round takes up to `budget` datagrams from every source that
// has any, oldest first, and gives them back in arrival order. So while no source has more
// than `budget` waiting, every datagram is handled in the order it arrived, as from one queue;
// a source that sends faster than the handler works only waits behind its own datagrams, and
// its excess is what gets dropped, not the datagrams of the other sources.
//
// The queues cost a copy and a hand-over between two threads, which is worth it only while the
// socket has a backlog. So the socket is read by turns (next(), startQueueing(),
// waitForQueueing(), handBack()): while the handler keeps up, it reads the socket itself and
// handles each read as one round, with nothing queued; a read that comes back full (more was
// waiting), or in which one source has more than its budget (overBudget()), is pushed here and
// reading passes to the reader thread, which reads into the queues until a read drains the
// socket while little waits; the handler then serves what waits and reads again. Only one of
// the two reads at a time, and the handler reads only when nothing waits, so every source's
// datagrams are still handled in the order they arrived.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_map>
#include <vector>

#include "common/wire/bytes.h"

namespace brisel {

class SourceQueues {
public:
    struct Limits {
        std::size_t perSource = 128;  // datagrams waiting from one source
        std::size_t total = 2048;     // datagrams waiting from all sources (the slots)
        std::size_t slotSize = 1024;  // bytes kept of one datagram
        std::size_t budget = 16;      // datagrams of one source in one round
    };

    struct Datagram {
        Bytes bytes;
        std::uint32_t sourceAddressNet = 0;  // network order
        std::uint16_t sourcePort = 0;        // host order
    };

    // A round taken with take(): the datagrams in arrival order, valid until the next take().
    class Round {
    public:
        std::size_t size() const { return datagrams_.size(); }
        const Datagram& operator[](std::size_t i) const { return datagrams_[i]; }
        std::span<const Datagram> datagrams() const { return datagrams_; }

    private:
        friend class SourceQueues;
        std::vector<std::uint8_t> storage_;
        std::vector<Datagram> datagrams_;
    };

    explicit SourceQueues(Limits limits);
    SourceQueues(const SourceQueues&) = delete;
    SourceQueues& operator=(const SourceQueues&) = delete;

    // One datagram (at most slotSize bytes) from sourceNet:sourcePort; false when it was
    // dropped (its source's queue is full, or every slot is taken, or the queues are closed).
    // Wakes a waiting take() or next().
    bool push(Bytes datagram, std::uint32_t sourceAddressNet, std::uint16_t sourcePort);
    // Several at once, under one lock, in the order given; returns how many were kept.
    std::size_t push(const std::vector<Datagram>& datagrams);

    // Waits until something is queued (or the queues are closed), then fills `round` with up
    // to `budget` datagrams from every source that has any, in arrival order. false (and an
    // empty round) once closed.
    bool take(Round& round);
    // Ends every take() and next(), and every waitForQueueing(), now and later; what is
    // queued is discarded.
    void close();

    // Whether a source has more than `budget` of `datagrams` (only the first 256 are looked
    // at): a read that would not be one round of the queues.
    bool overBudget(std::span<const Datagram> datagrams) const;

    // Reading by turns (see above). The handler starts as the reader.
    enum class Next { Round, Read, Closed };
    // The handler, after pushing a read that came back full or over the budget: the reader
    // thread reads from now on (wakes its waitForQueueing()).
    void startQueueing();
    // The handler: as take(), but when nothing waits and reading has been handed back to it,
    // returns Read (the round empty): read the socket now.
    Next next(Round& round);
    // The reader thread: waits until reading is handed to it (true) or the queues are closed
    // (false).
    bool waitForQueueing();
    // The reader thread, after a read that drained the socket: hands reading back to the
    // handler when at most `atMost` datagrams wait (true); false, and it reads on, otherwise.
    bool handBack(std::size_t atMost);
    // The reader thread, before a read of up to `slots` datagrams: waits until that many slots
    // are free (true; at most `total` are asked for) or the queues are closed (false). So
    // while every slot is taken, what arrives waits in the socket instead of being read and
    // dropped here: the queues' bound stays, and a backlog from many sources costs their
    // datagrams nothing while the socket's own buffer holds it. A source over its own bound
    // (perSource) still loses its excess as it is read.
    bool waitForRoom(std::size_t slots);

    // Datagrams waiting, and dropped since the start (any thread).
    std::size_t waiting() const;
    std::size_t dropped() const;

private:
    struct Entry {
        std::uint64_t sequence = 0;
        std::uint32_t slot = 0;
        std::uint16_t size = 0;
    };
    // A source's waiting datagrams: a list through the slots (slotNext_), oldest first, so
    // that queueing a datagram allocates nothing beyond the source's entry in sources_.
    struct Source {
        std::uint32_t head = 0;
        std::uint32_t tail = 0;
        std::size_t count = 0;
    };
    static constexpr std::uint32_t kNoSlot = 0xFFFFFFFFu;

    struct Taken {
        Entry entry;
        std::uint64_t key;
    };

    bool pushLocked(Bytes datagram, std::uint32_t sourceAddressNet, std::uint16_t sourcePort);
    // Fills `round` from what waits (waiting_ > 0), with the lock held by `guard`; releases it.
    void takeLocked(std::unique_lock<std::mutex>& guard, Round& round);

    const Limits limits_;
    mutable std::mutex lock_;
    std::condition_variable ready_;        // something waits, reading was handed back, closed
    std::condition_variable readerWake_;   // reading was handed to the reader thread, closed
    std::unique_ptr<std::uint8_t[]> slots_;  // total x slotSize, touched only as used
    // Per slot, while it holds a datagram: its arrival number, its size and the next slot of
    // its source (kNoSlot at the tail).
    std::unique_ptr<std::uint64_t[]> slotSequence_;
    std::unique_ptr<std::uint16_t[]> slotBytes_;
    std::unique_ptr<std::uint32_t[]> slotNext_;
    std::vector<std::uint32_t> freeSlots_;  // a stack of free slot numbers
    // The sources with something waiting, by (address << 16 | port).
    std::unordered_map<std::uint64_t, Source> sources_;
    std::uint64_t nextSequence_ = 0;
    std::size_t waiting_ = 0;
    std::size_t dropped_ = 0;
    bool closed_ = false;
    bool queueing_ = false;        // the reader thread reads the socket (else the handler)
    bool handlerWaiting_ = false;  // a take() or next() waits on ready_
    std::size_t roomWanted_ = 0;   // a waitForRoom() waits on room_ for this many free slots
    std::condition_variable room_;  // slots were freed (when roomWanted_), closed
    std::vector<Taken> taken_;     // take()'s work list, kept for its capacity
};

}  // namespace brisel
