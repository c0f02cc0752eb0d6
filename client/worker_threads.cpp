/*
 * Runs each body on its own thread and keeps that thread in a list until it is joined. The thread
 * sets a done event after its body returns, which reapFinished uses to choose the workers it can
 * join without a long wait. The mutex guards the list and is released before joining.
 */
#include "client/worker_threads.h"

#include <system_error>
#include <utility>

namespace brisel {

std::optional<WorkerThreads::Handle> WorkerThreads::start(std::function<void()> body) {
    reapFinished();
    // Manual reset lets waitFor see the event without using up the signal that reapFinished looks
    // for.
    auto done = std::make_shared<Event>(Event::Reset::Manual);
    std::thread thread;
    try {
        thread = std::thread([body = std::move(body), done] {
            body();
            done->set();
        });
    } catch (const std::system_error&) {
        return std::nullopt;
    }
    std::lock_guard lock(mutex_);
    workers_.push_back(Worker{std::move(thread), done});
    return Handle{std::move(done)};
}

bool WorkerThreads::waitFor(const Handle& worker, Clock& clock, std::uint32_t ms) {
    if (!worker.done) return true;
    return clock.waitFor(*worker.done, ms);
}

void WorkerThreads::reapFinished() {
    std::list<Worker> finished;
    {
        std::lock_guard lock(mutex_);
        for (auto it = workers_.begin(); it != workers_.end();) {
            // The next position is taken first because splice moves this node into the other list.
            auto next = std::next(it);
            if (it->done->isSet()) finished.splice(finished.end(), workers_, it);
            it = next;
        }
    }
    // A finished body has returned; join only waits for the thread's last instructions.
    for (Worker& w : finished) w.thread.join();
}

void WorkerThreads::joinAll() {
    for (;;) {
        std::list<Worker> all;
        {
            std::lock_guard lock(mutex_);
            if (workers_.empty()) return;
            all.swap(workers_);
        }
        for (Worker& w : all) w.thread.join();
    }
}

std::size_t WorkerThreads::size() const {
    std::lock_guard lock(mutex_);
    return workers_.size();
}

}  // namespace brisel
