// The records a device decodes from its register file: the three stream descriptors of a slot,
// their channel code field, and the forwarding filter. Decoders answer exactly when the record
// is long enough, never report more than eight channels or a channel outside 1..64, and what
// the writers build decodes back to what they were given.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/wire/forwarding_filter.h"
#include "common/wire/ipv4_address.h"
#include "common/wire/register_frame.h"
#include "common/wire/stream_descriptor.h"
#include "fuzz/fuzz_check.h"

using namespace brisel;

namespace {

void checkChannels(const ChannelNumbers& list) {
    FUZZ_CHECK(list.count <= kMaxStreamChannels);
    for (std::uint8_t n : list.view()) FUZZ_CHECK(n >= 1 && n <= 64);
    // Codes packed from a decoded list decode to the same list.
    FUZZ_CHECK(unpackChannelCodes(packChannelCodes(list.view())) == list);
}

bool allZero(Bytes b) {
    return std::all_of(b.begin(), b.end(), [](std::uint8_t x) { return x == 0; });
}

// The channel a number becomes on the wire: its code keeps six bits of n - 1.
std::uint8_t wireChannel(std::uint8_t n) {
    return static_cast<std::uint8_t>(((n - 1) & 0x3F) + 1);
}

void decodeRecords(Bytes d) {
    checkChannels(unpackChannelCodes(d));

    const auto tx = decodeTransmitDescriptor(d);
    FUZZ_CHECK(tx.has_value() == (d.size() >= kTransmitDescriptorSize));
    if (tx) {
        FUZZ_CHECK(tx->isZero == allZero(d.first(kTransmitDescriptorSize)));
        checkChannels(tx->channels);
        if (!tx->isZero) FUZZ_CHECK(tx->channelCount == d[59]);
    }
    const auto rx = decodeReceiveDescriptor(d);
    FUZZ_CHECK(rx.has_value() == (d.size() >= kReceiveDescriptorSize));
    if (rx) {
        FUZZ_CHECK(rx->isZero == allZero(d.first(kReceiveDescriptorSize)));
        checkChannels(rx->channels);
        FUZZ_CHECK(rx->clockMode <= 3);
    }
    const auto binding = decodeReceiveBinding(d);
    FUZZ_CHECK(binding.has_value() == (d.size() >= kReceiveBindingSize));
    if (binding) FUZZ_CHECK(binding->isZero == allZero(d.first(kReceiveBindingSize)));
}

// The input as a writer's channel list (its first nine bytes) and addresses.
void buildRecords(Bytes d) {
    const Bytes channels = d.first(std::min<std::size_t>(d.size(), kMaxStreamChannels + 1));
    const std::size_t c = std::min(channels.size(), kMaxStreamChannels);
    std::vector<std::uint8_t> expected;
    for (std::size_t i = 0; i < c; ++i) expected.push_back(wireChannel(channels[i]));

    TransmitDescriptorParams tp;
    tp.deviceAddressNet = ipv4FromOctets(192, 168, 1, 50);
    tp.destinationAddressNet = ipv4FromOctets(203, 0, 113, 7);
    tp.sourcePort = 14350;
    tp.destinationPort = 14367;
    for (DescriptorWriter writer : {DescriptorWriter::Client, DescriptorWriter::Server}) {
        const auto record = buildTransmitDescriptor(tp, channels, writer);
        const auto t = decodeTransmitDescriptor(record);
        FUZZ_CHECK(t && !t->isZero && t->channelCount == c);
        FUZZ_CHECK(std::equal(expected.begin(), expected.end(), t->channels.view().begin(),
                              t->channels.view().end()));
        FUZZ_CHECK(t->ipv4TotalLength == streamIpv4TotalLength(c));
        FUZZ_CHECK(t->udpLength == streamUdpLength(c));
        FUZZ_CHECK(t->sourcePort == tp.sourcePort && t->destinationPort == tp.destinationPort);
    }

    ReceiveStreamParams rp;
    rp.deviceAddressNet = ipv4FromOctets(10, 0, 7, 60);
    rp.sourceAddressNet = ipv4FromOctets(203, 0, 113, 7);
    rp.localPort = d.size() >= 2 ? getU16Be(d, 0) : 0;
    rp.clockWord = d.size() >= 4 ? getU16Be(d, 2) : 0;
    rp.slot = d.size() >= 5 ? d[4] : 0;
    const auto r = decodeReceiveDescriptor(buildReceiveDescriptor(rp, channels));
    FUZZ_CHECK(r && !r->isZero && r->localPort == rp.localPort && r->clockWord == rp.clockWord);
    FUZZ_CHECK(std::equal(expected.begin(), expected.end(), r->channels.view().begin(),
                          r->channels.view().end()));
    const auto b = decodeReceiveBinding(buildReceiveBinding(rp, channels));
    FUZZ_CHECK(b && !b->isZero && b->channelCount == c && b->slot == rp.slot &&
               b->localPort == rp.localPort && b->sourceAddressNet == rp.sourceAddressNet);
}

// The input as a register file (big-endian words), and the two ways the filter is written.
void forwardingFilter(Bytes d) {
    std::vector<std::uint16_t> registers(d.size() / 2);
    for (std::size_t i = 0; i < registers.size(); ++i) registers[i] = getU16Be(d, 2 * i);
    const ForwardingFilter f = decodeForwardingFilter(registers);
    std::array<std::uint8_t, kForwardingFilterBlock> block{};
    for (std::size_t i = 0; i < kForwardingFilterRegisters; ++i) {
        const std::size_t r = kForwardingFilterRegister + i;
        if (r < registers.size()) putU16Be(block, 2 * i, registers[r]);
    }
    FUZZ_CHECK(std::equal(f.pcMac.begin(), f.pcMac.end(), block.begin()));
    FUZZ_CHECK(f.pcAddressNet == getIpv4(block, 6));
    FUZZ_CHECK(f.match[0] == block[10] && f.match[1] == block[11]);

    MacAddress mac{};
    std::copy_n(d.begin(), std::min<std::size_t>(d.size(), mac.size()), mac.begin());
    const std::uint32_t address = d.size() >= 10 ? getIpv4(d, 6) : 0;

    // The client's block write, stored the way a device stores it.
    std::array<std::uint16_t, 0x24> file{};
    const auto written = buildForwardingFilterBlock(mac, address);
    for (std::size_t i = 0; i < kForwardingFilterRegisters; ++i)
        file[kForwardingFilterRegister + i] = getU16Be(written, 2 * i);
    const ForwardingFilter client = decodeForwardingFilter(file);
    FUZZ_CHECK(client.pcMac == mac && client.pcAddressNet == address &&
               client.match == kForwardMatch);

    // The server's relay set-up frame: eight word writes.
    std::array<std::uint16_t, 0x24> relay{};
    const auto frame = buildRelaySetupFrame(mac, address);
    const auto commands = parseRegisterFrame(frame);
    FUZZ_CHECK(commands && commands->size() == kRelaySetupWrites);
    for (const RegisterCommand& c : *commands) {
        FUZZ_CHECK(c.reg < relay.size());
        relay[c.reg] = getU16Be(c.data, 0);
    }
    const ForwardingFilter server = decodeForwardingFilter(relay);
    FUZZ_CHECK(server.pcMac == mac && server.pcAddressNet == address);
    FUZZ_CHECK(relay[kRelayModeRegister] == kRelayModeValue);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Bytes d(data, size);
    decodeRecords(d);
    buildRecords(d);
    forwardingFilter(d);
    return 0;
}
