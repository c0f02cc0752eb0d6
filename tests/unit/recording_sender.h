// A DatagramSender for tests: keeps every datagram it is asked to send.
#pragma once

#include <cstdint>
#include <vector>

#include "common/wire/datagram_sender.h"

namespace brisel::test {

struct SentDatagram {
    std::uint32_t addressNet;
    std::uint16_t port;
    std::vector<std::uint8_t> bytes;
};

class RecordingSender : public DatagramSender {
public:
    void sendTo(std::uint32_t addressNet, std::uint16_t port, Bytes datagram) override {
        sent.push_back({addressNet, port, {datagram.begin(), datagram.end()}});
    }
    std::vector<SentDatagram> sent;
};

}  // namespace brisel::test
