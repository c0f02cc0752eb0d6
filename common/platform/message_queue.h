// The message queue of a dialog: worker threads hand their notices to the thread that owns the
// dialog, either posted (the worker goes on at once) or sent (the worker waits until the owner
// has handled the message and gets the handler's result).
#pragma once

#include <any>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "common/platform/clock.h"
#include "common/platform/event.h"

namespace brisel {

// One message. The numbers are the owners' named constants. A sent message may carry in
// wParam/lParam a pointer into the sender's memory, valid only while it is being handled; a
// posted message hands records over in `payload`, which the message owns.
struct Message {
    std::uint32_t id = 0;
    std::intptr_t wParam = 0;
    std::intptr_t lParam = 0;
    std::any payload;
};

// Handles one message on the owner's thread; the result is what send() returns.
using MessageHandler = std::function<std::intptr_t(Message&)>;

class MessageQueue {
public:
    // `clock` times the timers (setTimer).
    explicit MessageQueue(Clock& clock = systemClock());
    // Shuts the queue down and joins its timer thread.
    ~MessageQueue();
    MessageQueue(const MessageQueue&) = delete;
    MessageQueue& operator=(const MessageQueue&) = delete;

    // The owner's handler. Set it before messages arrive; messages handled without a handler
    // give 0.
    void setHandler(MessageHandler handler);
    // Called (on the posting or sending thread, without locks held) after every post() and
    // every send() that queued a message, so that a GUI event loop can schedule
    // dispatchPending() on its own thread.
    void setWakeHandler(std::function<void()> wake);

    // Queues a message and returns at once; false (and the message is dropped) once the queue
    // is shut down.
    bool post(std::uint32_t id, std::intptr_t wParam = 0, std::intptr_t lParam = 0,
              std::any payload = {});

    // Hands a message to the owner and waits until its handler has returned; gives the
    // handler's result. Called on the owner's thread, it runs the handler directly.
    // Gives nullopt without the handler having run when the queue is, or is being, shut down,
    // or when `cancel` is signalled before the owner has started on the message (so a worker
    // that a stop request wakes is never stuck in a send to an owner that waits for it).
    // Once the handler has started, send() waits for it to return.
    std::optional<std::intptr_t> send(std::uint32_t id, std::intptr_t wParam = 0,
                                      std::intptr_t lParam = 0, Event* cancel = nullptr);

    // Runs the queue on the calling thread, which becomes the owner, until shutdown().
    void run();
    // Handles the messages that are queued at the time of the call on the calling thread,
    // which becomes the owner; returns how many it handled. For GUI event loops.
    std::size_t dispatchPending();

    // No message is handled after this: queued messages are dropped, every waiting sender
    // returns nullopt at once (except one whose message is being handled right now: it gets
    // the result when the handler returns), run() returns, timers stop, and later posts and
    // sends fail at once. Idempotent; callable from any thread.
    void shutdown();
    bool isShutDown() const;

    // The owner is the thread that constructed the queue until a thread calls run() or
    // dispatchPending().
    bool isOwnerThread() const;
    std::size_t pendingCount() const;

    // Posts message `messageId` with wParam = timerId every periodMs milliseconds of the
    // queue's clock (at least 1), starting one period from now. Setting an existing timerId
    // restarts it with the new values. Like a window timer, at most one message of a timer
    // waits in the queue at a time.
    void setTimer(std::uintptr_t timerId, std::uint32_t periodMs, std::uint32_t messageId);
    // Stops the timer and drops its waiting message; false when there was no such timer.
    bool killTimer(std::uintptr_t timerId);

    Clock& clock() const { return clock_; }

private:
    struct SendState;
    struct Entry {
        Message message;
        SendState* send = nullptr;              // the sender waits for it
        std::optional<std::uintptr_t> timerId;  // raised by this timer
    };
    struct Timer {
        std::uint32_t periodMs;
        std::uint32_t messageId;
        Tick base;     // the tick the current period started at
        bool pending;  // its message waits in the queue
    };

    void dispatch(std::unique_lock<std::mutex>& lock);  // handles the front entry
    void completeLocked(SendState& s, std::optional<std::intptr_t> result);
    void callWake();
    void timerLoop();

    Clock& clock_;
    mutable std::mutex mutex_;
    std::condition_variable queued_;    // an entry arrived, or shutdown
    std::condition_variable sendDone_;  // a send completed
    std::deque<Entry> entries_;
    bool shutDown_ = false;
    std::thread::id owner_;
    std::shared_ptr<const MessageHandler> handler_;
    std::shared_ptr<const std::function<void()>> wake_;

    std::map<std::uintptr_t, Timer> timers_;
    Event timerWake_{Event::Reset::Auto};
    std::thread timerThread_;
};

}  // namespace brisel
