/*
 * Threads append entries to one deque under a mutex, and the owner takes them from the front
 * through dispatch(). A send adds a pointer to state on the sender's stack and blocks until
 * dispatch() or shutdown() completes that state, or until the sender withdraws the entry after a
 * cancel. Timers are another producer: a thread started by the first setTimer() appends entries to
 * the same deque and sleeps on the queue's clock in between. The handler and the wake callback run
 * without the mutex, so they may call back into the queue.
 */
#include "common/platform/message_queue.h"

#include <algorithm>
#include <atomic>
#include <utility>

namespace brisel {

// Lives on the sender's stack; the queue completes it before the sender may return.
struct MessageQueue::SendState {
    Event* cancel = nullptr;
    bool started = false;  // the owner has taken the message
    // Guarded by the queue's mutex, as `started` and `result` are; doneFlag repeats it for the
    // cancellable wait, which does not hold that mutex.
    bool done = false;
    std::atomic<bool> doneFlag{false};  // read by a sender waiting on its cancel event
    std::optional<std::intptr_t> result;
};

MessageQueue::MessageQueue(Clock& clock) : clock_(clock), owner_(std::this_thread::get_id()) {}

MessageQueue::~MessageQueue() {
    shutdown();
    // Still needed after shutdown(): an earlier call made on the timer thread, from the wake
    // callback for instance, could not join itself.
    if (timerThread_.joinable()) timerThread_.join();
}

void MessageQueue::setHandler(MessageHandler handler) {
    // Shared, so that a call in progress keeps its handler alive while another one is installed.
    auto h = std::make_shared<const MessageHandler>(std::move(handler));
    std::lock_guard lock(mutex_);
    handler_ = std::move(h);
}

void MessageQueue::setWakeHandler(std::function<void()> wake) {
    auto w = std::make_shared<const std::function<void()>>(std::move(wake));
    std::lock_guard lock(mutex_);
    wake_ = std::move(w);
}

void MessageQueue::callWake() {
    std::shared_ptr<const std::function<void()>> wake;
    {
        std::lock_guard lock(mutex_);
        wake = wake_;
    }
    if (wake && *wake) (*wake)();
}

bool MessageQueue::post(std::uint32_t id, std::intptr_t wParam, std::intptr_t lParam,
                        std::any payload) {
    {
        std::lock_guard lock(mutex_);
        if (shutDown_) return false;
        entries_.push_back(
            Entry{Message{id, wParam, lParam, std::move(payload)}, nullptr, std::nullopt});
        queued_.notify_one();
    }
    callWake();
    return true;
}

std::optional<std::intptr_t> MessageQueue::send(std::uint32_t id, std::intptr_t wParam,
                                                std::intptr_t lParam, Event* cancel) {
    std::unique_lock lock(mutex_);
    if (shutDown_) return std::nullopt;
    // Only the owner takes entries, so waiting here for its own message would deadlock. The direct
    // call runs ahead of whatever is already queued.
    if (std::this_thread::get_id() == owner_) {
        auto handler = handler_;
        lock.unlock();
        Message m{id, wParam, lParam, {}};
        return handler && *handler ? (*handler)(m) : 0;
    }
    if (cancel && cancel->isSet()) return std::nullopt;

    SendState state;
    state.cancel = cancel;
    entries_.push_back(Entry{Message{id, wParam, lParam, {}}, &state, std::nullopt});
    queued_.notify_one();
    lock.unlock();
    callWake();

    if (cancel) {
        // Wakes when the message is done (the queue then pokes the event) or when the
        // cancel event is signalled; the event's signal is left for its other waiters.
        cancel->waitUnless([&state] { return state.doneFlag.load(); }, /*consume=*/false);
    }
    lock.lock();
    // Once started, the message may not be abandoned, because the handler may be using pointers
    // into the sender's memory. Before that, the entry has to leave the queue, as it points to
    // `state` in this stack frame.
    if (cancel && !state.done && !state.started) {
        // Cancelled before the owner took it: withdraw it.
        auto it = std::find_if(entries_.begin(), entries_.end(),
                               [&state](const Entry& e) { return e.send == &state; });
        if (it != entries_.end()) entries_.erase(it);
        return std::nullopt;
    }
    sendDone_.wait(lock, [&state] { return state.done; });
    return state.result;
}

// Needs mutex_ held. The sender must take that lock again before send() returns, so `s` stays
// valid to the end of this function even though `done` is already set.
void MessageQueue::completeLocked(SendState& s, std::optional<std::intptr_t> result) {
    s.result = result;
    s.done = true;
    s.doneFlag.store(true);
    sendDone_.notify_all();
    // Lock order: the queue's lock, then the event's; the sender holds only the event's lock
    // while it reads doneFlag.
    if (s.cancel) s.cancel->wakeWaiters();
}

// Entered with the lock held and at least one entry queued; the lock is released while the handler
// runs and held again on return, also when the handler throws.
void MessageQueue::dispatch(std::unique_lock<std::mutex>& lock) {
    Entry e = std::move(entries_.front());
    entries_.pop_front();
    // Set before the lock is released, so that a sender cancelled from now on waits for the
    // result.
    if (e.send) e.send->started = true;
    if (e.timerId) {
        // Cleared before the handler runs, so the timer can queue its next message during a slow
        // handler.
        if (auto t = timers_.find(*e.timerId); t != timers_.end()) t->second.pending = false;
    }
    auto handler = handler_;
    lock.unlock();
    std::optional<std::intptr_t> result;
    try {
        result = handler && *handler ? (*handler)(e.message) : 0;
    } catch (...) {
        lock.lock();
        // The sender is released with nullopt before the exception goes on to the caller of run()
        // or dispatchPending().
        if (e.send) completeLocked(*e.send, std::nullopt);
        throw;
    }
    lock.lock();
    if (e.send) completeLocked(*e.send, result);
}

void MessageQueue::run() {
    std::unique_lock lock(mutex_);
    owner_ = std::this_thread::get_id();
    for (;;) {
        queued_.wait(lock, [this] { return shutDown_ || !entries_.empty(); });
        if (shutDown_) return;
        dispatch(lock);
    }
}

std::size_t MessageQueue::dispatchPending() {
    std::unique_lock lock(mutex_);
    owner_ = std::this_thread::get_id();
    // Bounds the call even when handlers post more: with 3 entries queued and the first handler
    // posting another, 3 are handled and the new one stays. The queue can also shrink meanwhile
    // through cancelled sends or killed timers, hence the test for empty.
    std::size_t budget = entries_.size();
    std::size_t handled = 0;
    while (handled < budget && !shutDown_ && !entries_.empty()) {
        dispatch(lock);
        ++handled;
    }
    return handled;
}

void MessageQueue::shutdown() {
    std::deque<Entry> dropped;  // payloads are destroyed after the lock is released
    {
        std::lock_guard lock(mutex_);
        if (shutDown_) return;
        shutDown_ = true;
        for (Entry& e : entries_) {
            // A message being handled has already left entries_, so its sender is completed by
            // dispatch() instead.
            if (e.send) completeLocked(*e.send, std::nullopt);
        }
        dropped.swap(entries_);
        timers_.clear();
        queued_.notify_all();
    }
    // Set and joined after the lock is released, because the timer thread needs mutex_ to see
    // shutDown_ and return.
    timerWake_.set();
    if (timerThread_.joinable() && timerThread_.get_id() != std::this_thread::get_id())
        timerThread_.join();
}

bool MessageQueue::isShutDown() const {
    std::lock_guard lock(mutex_);
    return shutDown_;
}

bool MessageQueue::isOwnerThread() const {
    std::lock_guard lock(mutex_);
    return owner_ == std::this_thread::get_id();
}

std::size_t MessageQueue::pendingCount() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

void MessageQueue::setTimer(std::uintptr_t timerId, std::uint32_t periodMs,
                            std::uint32_t messageId) {
    const Tick now = clock_.tickMs();
    {
        std::lock_guard lock(mutex_);
        if (shutDown_) return;
        // The minimum of 1 keeps the timer thread from spinning: a period of 0 would be due on
        // every pass with a wait of 0.
        timers_[timerId] = Timer{std::max<std::uint32_t>(periodMs, 1), messageId, now, false};
        if (!timerThread_.joinable()) {
            // A new timer thread sees the timer on its first pass.
            timerThread_ = std::thread([this] { timerLoop(); });
            return;
        }
    }
    timerWake_.set();  // the running timer thread recomputes its wait
}

bool MessageQueue::killTimer(std::uintptr_t timerId) {
    std::lock_guard lock(mutex_);
    if (timers_.erase(timerId) == 0) return false;
    // Entries not raised by a timer hold no id and never compare equal, so posted and sent
    // messages stay.
    std::erase_if(entries_, [timerId](const Entry& e) { return e.timerId == timerId; });
    return true;
}

void MessageQueue::timerLoop() {
    for (;;) {
        const Tick now = clock_.tickMs();
        // Without timers this value stands, and the thread sleeps until setTimer() or shutdown()
        // sets timerWake_.
        std::uint32_t waitMs = kWaitForever;
        bool posted = false;
        {
            std::lock_guard lock(mutex_);
            if (shutDown_) return;
            for (auto& [id, t] : timers_) {
                std::uint32_t elapsed = ticksSince(now, t.base);
                if (elapsed >= t.periodMs) {
                    // If the last message is still queued, the period passes without adding
                    // another.
                    if (!t.pending) {
                        entries_.push_back(
                            Entry{Message{t.messageId, static_cast<std::intptr_t>(id), 0, {}},
                                  nullptr, id});
                        t.pending = true;
                        posted = true;
                    }
                    // Keep to the timer's own rhythm; after a long stall start afresh.
                    t.base = elapsed >= 2 * std::uint64_t{t.periodMs} ? now : t.base + t.periodMs;
                    // With period 100 and base 1000, tick 1130 moves the base to 1100 and leaves a
                    // wait of 70; tick 1250 instead is two periods or more late, so the base
                    // becomes 1250 and the wait 100.
                    elapsed = ticksSince(now, t.base);
                }
                waitMs = std::min(waitMs, t.periodMs - elapsed);
            }
            if (posted) queued_.notify_one();
        }
        if (posted) callWake();
        // A set() that comes after the lock was released stays signalled, so this wait returns at
        // once and the change is not missed.
        clock_.waitFor(timerWake_, waitMs);
    }
}

}  // namespace brisel
