/*
 * A staged transmit channel waits at index count_, beyond the counted pairs, until a drop writes
 * its receive channel there and raises the count.
 */
#include "client/pending_pairs.h"

namespace brisel {

void PendingPairs::clear() {
    tx_.fill(0);
    rx_.fill(0);
    count_ = 0;
    staged_ = false;
}

PendingPairs::DragStart PendingPairs::beginDrag(std::uint8_t txChannel) {
    // resetCount() leaves old channel bytes behind.
    if (count_ == 0) clear();
    if (count_ >= kMaxPairs) return DragStart::Full;
    tx_[count_] = txChannel;
    staged_ = true;
    return DragStart::Started;
}

bool PendingPairs::drop(std::uint8_t rxChannel) {
    if (rxChannel == 0 || count_ >= kMaxPairs || !staged_) return false;
    rx_[count_] = rxChannel;
    ++count_;
    staged_ = false;
    return true;
}

}  // namespace brisel
