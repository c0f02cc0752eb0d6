/*
 * Builds and reads stream payloads: a 12-byte head followed by fixed-size channel blocks.
 * buildPatternBlock() and readPatternBlock() both compute samples with patternSample(), so a
 * receiver can check a block from its own origin fields. Offsets here must agree between the
 * building and reading functions.
 */
#include "device/stream_payload.h"

#include <algorithm>

namespace brisel {

namespace {

constexpr std::uint8_t kTag[4] = {'b', 'r', 'c', 'h'};
constexpr std::size_t kSamples = 64;
// (144 - 64) / 2 = 40 samples.
constexpr std::size_t kSampleCount = (kChannelBlockSize - kSamples) / 2;

std::uint16_t patternSample(std::uint8_t channel, std::uint32_t sequence, std::size_t index) {
    // Numbers samples continuously across blocks: channel 2, sequence 3, index 5 gives position
    // 125, times 195 is 24375. Only the low 16 bits are kept, so the samples repeat after 8192
    // sequence numbers (8192 * 40 is a multiple of 65536).
    const std::uint32_t position = sequence * kSampleCount + static_cast<std::uint32_t>(index);
    return static_cast<std::uint16_t>(position * (97u * channel + 1u));
}

}  // namespace

ChannelBlock buildPatternBlock(std::uint32_t originAddress, std::string_view originName,
                               std::uint8_t originChannel, std::uint32_t sequence) {
    // Zeroing the block supplies the padding after the name and bytes 62 and 63.
    ChannelBlock block{};
    std::copy(std::begin(kTag), std::end(kTag), block.begin());
    putIpv4(block, 4, originAddress);
    block[8] = originChannel;
    const std::size_t nameLength = std::min(originName.size(), kMaxOriginNameLength);
    block[9] = static_cast<std::uint8_t>(nameLength);
    putU32Be(block, 10, sequence);
    std::copy_n(originName.begin(), nameLength, block.begin() + 14);
    for (std::size_t i = 0; i < kSampleCount; ++i) {
        putU16Be(block, kSamples + 2 * i, patternSample(originChannel, sequence, i));
    }
    return block;
}

std::optional<BlockOrigin> readPatternBlock(const ChannelBlock& block) {
    if (!std::equal(std::begin(kTag), std::end(kTag), block.begin())) return std::nullopt;
    BlockOrigin origin;
    origin.address = getIpv4(block, 4);
    origin.channel = block[8];
    // The length byte comes from the received block; capping it at 48 ends the name at byte 62,
    // before the samples.
    const std::size_t nameLength = std::min<std::size_t>(block[9], kMaxOriginNameLength);
    origin.sequence = getU32Be(block, 10);
    origin.name.assign(block.begin() + 14, block.begin() + 14 + nameLength);
    // A wrong sample only clears this flag; the origin fields are still returned.
    origin.samplesIntact = true;
    for (std::size_t i = 0; i < kSampleCount; ++i) {
        if (getU16Be(block, kSamples + 2 * i) !=
            patternSample(origin.channel, origin.sequence, i)) {
            origin.samplesIntact = false;
            break;
        }
    }
    return origin;
}

std::vector<std::uint8_t> buildStreamPayload(std::span<const std::uint8_t, 6> descriptorTail,
                                             std::uint32_t packetSequence, std::uint8_t slot,
                                             std::span<const ChannelBlock> blocks) {
    // Two blocks make 12 + 288 = 300 bytes. The vector starts zeroed, which leaves byte 11 at
    // zero.
    std::vector<std::uint8_t> payload(kStreamPayloadHeaderSize + blocks.size() * kChannelBlockSize);
    std::copy(descriptorTail.begin(), descriptorTail.end(), payload.begin());
    putU32Be(payload, 6, packetSequence);
    payload[10] = slot;
    for (std::size_t k = 0; k < blocks.size(); ++k) {
        std::copy(blocks[k].begin(), blocks[k].end(),
                  payload.begin() + kStreamPayloadHeaderSize + k * kChannelBlockSize);
    }
    return payload;
}

std::size_t streamBlockCount(Bytes payload) {
    if (payload.size() < kStreamPayloadHeaderSize) return 0;
    // Division drops an incomplete last block: 312 bytes hold 300 after the head, so 2 blocks.
    return (payload.size() - kStreamPayloadHeaderSize) / kChannelBlockSize;
}

ChannelBlock streamBlock(Bytes payload, std::size_t k) {
    ChannelBlock block;
    // k must be below streamBlockCount(payload); it is not checked here.
    std::copy_n(payload.begin() + kStreamPayloadHeaderSize + k * kChannelBlockSize,
                kChannelBlockSize, block.begin());
    return block;
}

std::uint32_t streamPacketSequence(Bytes payload) {
    // Needs a payload of at least 10 bytes.
    return getU32Be(payload, 6);
}

}  // namespace brisel
