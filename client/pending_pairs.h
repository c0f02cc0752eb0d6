// The channel pairs of a route being built: up to eight (transmit channel, receive channel)
// pairs. A drag from the TX channel list stages a transmit channel; the drop on a receive row
// completes the pair.
#pragma once

#include <array>
#include <cstdint>

namespace brisel {

class PendingPairs {
public:
    static constexpr std::uint8_t kMaxPairs = 8;

    enum class DragStart { Started, Full };

    // Sets all sixteen channel bytes and the count to zero.
    void clear();

    // A drag of transmit channel `txChannel` begins: with no pair pending the lists are
    // cleared first; with eight pending the drag is refused. Otherwise the channel is staged
    // as the transmit side of the next pair.
    DragStart beginDrag(std::uint8_t txChannel);

    // A drop on receive channel `rxChannel` (1-based). It completes the staged pair and
    // returns true. It changes nothing and returns false when rxChannel is 0, when eight
    // pairs are pending, or when no drag from the TX channel list staged a channel (text
    // dropped from elsewhere).
    bool drop(std::uint8_t rxChannel);

    // "Set Route" sends the pairs and then forgets them: the count goes to 0, the channel
    // bytes stay until the next clear.
    void resetCount() {
        count_ = 0;
        staged_ = false;
    }

    std::uint8_t count() const { return count_; }
    const std::array<std::uint8_t, 8>& txChannels() const { return tx_; }
    const std::array<std::uint8_t, 8>& rxChannels() const { return rx_; }

private:
    std::array<std::uint8_t, 8> tx_{};
    std::array<std::uint8_t, 8> rx_{};
    std::uint8_t count_ = 0;
    bool staged_ = false;
};

}  // namespace brisel
