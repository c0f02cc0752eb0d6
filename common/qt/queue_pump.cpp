#include "common/qt/queue_pump.h"

#include <QMetaObject>
#include <atomic>
#include <mutex>

namespace brisel {

// What the wake handler, called on worker threads, shares with the pump: the pump while it
// lives, and whether a call of pump() is already on its way to the event loop.
struct QueuePump::Link {
    std::mutex mutex;
    QueuePump* pump = nullptr;
    std::atomic<bool> scheduled{false};
};

QueuePump::QueuePump(MessageQueue& queue, QObject* parent)
    : QObject(parent), queue_(queue), link_(std::make_shared<Link>()) {
    link_->pump = this;
    std::weak_ptr<Link> weak = link_;
    queue_.setWakeHandler([weak] {
        const std::shared_ptr<Link> link = weak.lock();
        if (!link) return;
        std::lock_guard lock(link->mutex);
        if (link->pump == nullptr || link->scheduled.exchange(true)) return;
        // Posting to an object of the GUI thread is safe from any thread; the pump cannot go
        // away meanwhile, its destructor waits for the lock.
        QueuePump* pump = link->pump;
        QMetaObject::invokeMethod(
            pump, [pump] { pump->pump(); }, Qt::QueuedConnection);
    });
    // Messages queued before the pump existed.
    if (queue_.pendingCount() > 0) {
        link_->scheduled = true;
        QMetaObject::invokeMethod(
            this, [this] { pump(); }, Qt::QueuedConnection);
    }
}

QueuePump::~QueuePump() {
    {
        std::lock_guard lock(link_->mutex);
        link_->pump = nullptr;
    }
    queue_.setWakeHandler({});
}

std::size_t QueuePump::pump() {
    // Cleared first: a message that arrives while these are handled schedules another round.
    link_->scheduled = false;
    return queue_.dispatchPending();
}

}  // namespace brisel
