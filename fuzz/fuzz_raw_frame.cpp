// Raw frames as a device reads them from a block written to register 0x0EFF, and the builder
// the client uses. Every view the parser gives lies inside the block; an IPv4 UDP datagram it
// finds is built again from its fields and parses back to the same fields; any payload the
// builder takes parses back unchanged.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

#include "common/wire/ipv4_address.h"
#include "common/wire/raw_frame.h"
#include "fuzz/fuzz_check.h"

using namespace brisel;

namespace {

// Compares the decoded fields, not the frames' bytes, so two frames that differ elsewhere in their
// headers still match. A view that is not IPv4 UDP never matches, not even itself. The
// four-iterator std::equal also compares the payload lengths.
bool sameDatagram(const RawFrameView& a, const RawFrameView& b) {
    return a.isIpv4Udp && b.isIpv4Udp && a.destinationMac == b.destinationMac &&
           a.sourceMac == b.sourceMac && a.sourceAddressNet == b.sourceAddressNet &&
           a.destinationAddressNet == b.destinationAddressNet && a.sourcePort == b.sourcePort &&
           a.destinationPort == b.destinationPort &&
           std::equal(a.udpPayload.begin(), a.udpPayload.end(), b.udpPayload.begin(),
                      b.udpPayload.end());
}

// Turns a parsed view back into builder input: the frame's destination MAC becomes the gateway's
// and its source MAC the device's. Addresses and ports are copied without any byte swap.
RawFrameParams paramsOf(const RawFrameView& v) {
    RawFrameParams p;
    p.gatewayMac = v.destinationMac;
    p.deviceMac = v.sourceMac;
    p.deviceAddressNet = v.sourceAddressNet;
    p.destinationAddressNet = v.destinationAddressNet;
    p.enginePort = v.sourcePort;
    p.destinationPort = v.destinationPort;
    return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Bytes d(data, size);

    const auto view = parseRawFrame(d);
    // With fewer than two bytes there is no length to read; 0 stands in and fails the minimum
    // below.
    const std::size_t announced = size >= 2 ? getU16Be(d, 0) : 0;
    // The parser must accept exactly these blocks. `size >= 2` comes first because `size - 2`
    // would wrap around otherwise. Bytes after the announced frame are allowed: a 20-byte block
    // may announce 14 to 18 bytes, but not 19.
    FUZZ_CHECK(view.has_value() ==
               (size >= 2 && announced >= kEthernetHeader && size - 2 >= announced));
    if (view) {
        FUZZ_CHECK(view->ethernetFrame.data() == data + 2);
        FUZZ_CHECK(view->ethernetFrame.size() == announced);
        FUZZ_CHECK(
            std::equal(view->destinationMac.begin(), view->destinationMac.end(), d.begin() + 2));
        FUZZ_CHECK(std::equal(view->sourceMac.begin(), view->sourceMac.end(), d.begin() + 8));
        // Offset 14 is the 2-byte length plus two 6-byte MAC addresses.
        FUZZ_CHECK(view->etherType == getU16Be(d, 14));
        if (view->isIpv4Udp) {
            FUZZ_CHECK(view->etherType == 0x0800);
            FUZZ_CHECK(fuzz::inside(view->udpPayload, view->ethernetFrame));
            // An upper bound, not an equality, since the frame may also hold IPv4 options or
            // padding.
            FUZZ_CHECK(view->udpPayload.size() + kEthernetHeader + kIpv4Header + kUdpHeader <=
                       view->ethernetFrame.size());
            // The builder returns 0 for a longer payload, so only one that fits can make the round
            // trip.
            if (view->udpPayload.size() <= kMaxRawPayload) {
                std::array<std::uint8_t, kRawFrameBuffer> again{};
                const std::size_t n = buildRawFrame(paramsOf(*view), view->udpPayload, again);
                FUZZ_CHECK(n == view->udpPayload.size() + kRawFrameOverhead);
                const auto back = parseRawFrame(Bytes(again.data(), n));
                FUZZ_CHECK(back && sameDatagram(*back, *view));
            }
        }
    }

    // The input as a payload the client sends through its device.
    RawFrameParams params;
    params.gatewayMac = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    params.deviceMac = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};
    params.deviceAddressNet = ipv4FromOctets(192, 168, 1, 50);
    params.destinationAddressNet = ipv4FromOctets(203, 0, 113, 7);
    params.enginePort = 14350;
    params.destinationPort = 7002;
    std::array<std::uint8_t, kRawFrameBuffer> frame{};
    // Runs for every input, whether or not it parsed as a raw frame above.
    const std::size_t n = buildRawFrame(params, d, frame);
    if (size > kMaxRawPayload) {
        FUZZ_CHECK(n == 0);
        return 0;
    }
    FUZZ_CHECK(n == size + kRawFrameOverhead);
    const auto sent = parseRawFrame(Bytes(frame.data(), n));
    FUZZ_CHECK(sent && sent->isIpv4Udp);
    // `n` counts the 2-byte length prefix, which the Ethernet frame excludes.
    FUZZ_CHECK(sent->ethernetFrame.size() == n - 2);
    // The size check must come first: this std::equal reads `size` bytes from the parsed payload
    // without knowing its end.
    FUZZ_CHECK(sent->udpPayload.size() == size &&
               std::equal(d.begin(), d.end(), sent->udpPayload.begin()));
    FUZZ_CHECK(sent->sourcePort == params.enginePort &&
               sent->destinationPort == params.destinationPort);
    FUZZ_CHECK(sent->sourceAddressNet == params.deviceAddressNet &&
               sent->destinationAddressNet == params.destinationAddressNet);
    return 0;
}
