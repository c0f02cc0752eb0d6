#include "common/wire/field_text.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace brisel {

std::optional<std::uint32_t> parseUnsigned32(std::string_view text) {
    const std::size_t begin = text.find_first_not_of(' ');
    if (begin == std::string_view::npos) return std::nullopt;
    const std::string_view digits = text.substr(begin, text.find_last_not_of(' ') - begin + 1);
    if (digits.size() > 10) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (value > 0xFFFFFFFFu) return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

bool sortsBefore(std::string_view a, std::string_view b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) <
               std::tolower(static_cast<unsigned char>(y));
    });
}

std::string macText(const MacAddress& mac) {
    char text[18];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2],
                  mac[3], mac[4], mac[5]);
    return text;
}

namespace {

// The length of the valid UTF-8 sequence of two or more bytes that starts `text` and whose
// code point may be shown as it is; 0 when there is none (an invalid, overlong or cut
// sequence, a surrogate, beyond U+10FFFF, or a code point that is escaped, see shownText).
std::size_t shownSequenceLength(std::string_view text) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    std::uint32_t point = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        point = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        point = lead & 0x0Fu;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        point = lead & 0x07u;
    } else {
        return 0;  // ASCII, a continuation byte, C0/C1 (overlong two-byte leads), F5-FF
    }
    if (text.size() < length) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0u) != 0x80u) return 0;
        point = (point << 6) | (byte(i) & 0x3Fu);
    }
    const std::uint32_t smallest = length == 2 ? 0x80u : length == 3 ? 0x800u : 0x10000u;
    if (point < smallest || point > 0x10FFFFu) return 0;  // overlong, or beyond Unicode
    if (point >= 0xD800u && point <= 0xDFFFu) return 0;   // a surrogate
    const bool steers = (point >= 0x80u && point <= 0x9Fu) ||      // C1 controls
                        point == 0x061Cu ||                        // Arabic letter mark
                        (point >= 0x200Bu && point <= 0x200Fu) ||  // zero width, LRM, RLM
                        point == 0x2028u || point == 0x2029u ||    // line, paragraph separator
                        (point >= 0x202Au && point <= 0x202Eu) ||  // embeddings, overrides
                        (point >= 0x2060u && point <= 0x206Fu) ||  // invisibles, isolates
                        point == 0xFEFFu;                          // byte order mark
    return steers ? 0 : length;
}

}  // namespace

std::string shownText(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string shown;
    shown.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\\') {
            shown += "\\\\";
            ++i;
        } else if (c >= 0x20 && c < 0x7F) {
            shown += static_cast<char>(c);
            ++i;
        } else if (const std::size_t length = c >= 0x80 ? shownSequenceLength(text.substr(i)) : 0;
                   length != 0) {
            shown.append(text.substr(i, length));
            i += length;
        } else {
            shown += "\\x";
            shown += kHex[c >> 4];
            shown += kHex[c & 0x0F];
            ++i;
        }
    }
    return shown;
}

std::string ipv4HostText(std::uint32_t host) {
    return std::to_string(host >> 24) + "." + std::to_string((host >> 16) & 0xFF) + "." +
           std::to_string((host >> 8) & 0xFF) + "." + std::to_string(host & 0xFF);
}

}  // namespace brisel
