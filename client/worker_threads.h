// The link engine's short-lived worker threads (login, connect and responder threads): every one
// is kept until it has been joined, so none is ever left running or detached. A finished worker
// is joined the next time one is started; joinAll() ends the set.
#pragma once

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "common/platform/clock.h"
#include "common/platform/event.h"

namespace brisel {

class WorkerThreads {
public:
    // Identifies one worker: its "done" event is set when its body has returned.
    struct Handle {
        std::shared_ptr<Event> done;
    };

    WorkerThreads() = default;
    ~WorkerThreads() { joinAll(); }
    WorkerThreads(const WorkerThreads&) = delete;
    WorkerThreads& operator=(const WorkerThreads&) = delete;

    // Starts body on a new thread; nullopt when no thread could be created (nothing runs then).
    // Joins the workers that have finished first.
    std::optional<Handle> start(std::function<void()> body);

    // Waits up to ms of clock for the worker to finish; true when it has.
    static bool waitFor(const Handle& worker, Clock& clock, std::uint32_t ms);

    // Joins every worker, also those started while it runs. The bodies must be able to end on
    // their own (their owner wakes them first).
    void joinAll();

    // Number of workers not yet joined.
    std::size_t size() const;

private:
    struct Worker {
        std::thread thread;
        std::shared_ptr<Event> done;
    };
    void reapFinished();

    mutable std::mutex mutex_;
    std::list<Worker> workers_;
};

}  // namespace brisel
