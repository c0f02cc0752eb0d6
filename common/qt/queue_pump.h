// Runs a dialog's message queue on the GUI thread. Every post or send that a worker thread makes
// wakes the Qt event loop, which then handles the queued messages on the GUI thread
// (MessageQueue::dispatchPending), also inside nested loops such as a modal message box or a
// drag, as a window's messages are handled there. The queue's timers post like any worker, so
// their messages too are handled on the GUI thread.
#pragma once

#include <QObject>
#include <memory>

#include "common/platform/message_queue.h"

namespace brisel {

class QueuePump : public QObject {
public:
    // Construct on the GUI thread, which becomes the queue's owner; the handler is the queue's
    // own (MessageQueue::setHandler), set by the caller.
    explicit QueuePump(MessageQueue& queue, QObject* parent = nullptr);
    // No further wake reaches the event loop once this returns.
    ~QueuePump() override;
    QueuePump(const QueuePump&) = delete;
    QueuePump& operator=(const QueuePump&) = delete;

    // Handles what is queued now (GUI thread); the number of messages handled.
    std::size_t pump();

private:
    struct Link;
    MessageQueue& queue_;
    std::shared_ptr<Link> link_;
};

}  // namespace brisel
