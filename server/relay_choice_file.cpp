/*
 * Turns the chosen relay device and its stored slots into the text of the state file and back, and
 * reads and replaces that file. Parsing eats a string_view from the front: takeField takes a line,
 * takeWord a word, so the order of the calls is the grammar and has to match what the format
 * functions write. The first fault gives nullopt for the whole text, never a partial state. The
 * functions share no state.
 */
#include "server/relay_choice_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>

#include "common/platform/file_io.h"
#include "common/platform/settings_file.h"
#include "common/wire/announcement.h"

namespace brisel {

namespace {

// More than any well-formed file holds (the two lines and 32 slot lines of under 300 bytes);
// a longer file is not read to its end.
constexpr std::size_t kMaxFileBytes = 16384;
constexpr std::size_t kMaxSlots = 32;
constexpr unsigned kMaxRelayChannel = 32;

constexpr char kHexDigits[] = "0123456789abcdef";

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The byte of two hex digits at text[at]; nullopt when they are not two hex digits.
std::optional<std::uint8_t> hexByte(std::string_view text, std::size_t at) {
    if (at + 2 > text.size()) return std::nullopt;
    const int high = hexValue(text[at]);
    const int low = hexValue(text[at + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    return static_cast<std::uint8_t>(high * 16 + low);
}

void appendHex(std::string& out, std::uint8_t byte) {
    out += kHexDigits[byte >> 4u];
    out += kHexDigits[byte & 0x0Fu];
}

// The value of the line "<key> <value>" at the front of `rest`; advances `rest` past its LF.
std::optional<std::string_view> takeField(std::string_view& rest, std::string_view key) {
    const std::size_t lf = rest.find('\n');
    if (lf == std::string_view::npos) return std::nullopt;  // every line ends with LF
    std::string_view line = rest.substr(0, lf);
    // `rest` moves on before the key is compared, so a refused line is consumed as well; the
    // callers give up at nullopt and do not look at `rest` again.
    rest.remove_prefix(lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The size test comes first so that line[key.size()] exists. The line "mac" without a blank is
    // refused, while "id " is accepted with an empty value.
    if (line.size() <= key.size() || line.substr(0, key.size()) != key ||
        line[key.size()] != ' ') {
        return std::nullopt;
    }
    return line.substr(key.size() + 1);
}

// Two digits make one character: "4944" becomes "ID". An odd digit count, too long an ID, a
// non-digit or a zero byte refuses the whole text, and empty text gives an empty ID.
std::optional<std::string> parseDeviceId(std::string_view hex) {
    if (hex.size() % 2 != 0 || hex.size() / 2 > kAnnouncementDeviceIdRoom) return std::nullopt;
    std::string id;
    for (std::size_t at = 0; at < hex.size(); at += 2) {
        const std::optional<std::uint8_t> byte = hexByte(hex, at);
        if (!byte || *byte == 0) return std::nullopt;
        id += static_cast<char>(*byte);
    }
    return id;
}

std::optional<MacAddress> parseMac(std::string_view text) {
    MacAddress mac{};
    if (text.size() != 17) return std::nullopt;
    // Byte i starts at i * 3 and its colon stands at i * 3 + 2, so the last of the six bytes is at
    // 15 and 16. No colon is looked for after it, since index 17 is past the end.
    for (std::size_t i = 0; i < mac.size(); ++i) {
        const std::optional<std::uint8_t> byte = hexByte(text, i * 3);
        if (!byte || (i + 1 < mac.size() && text[i * 3 + 2] != ':')) return std::nullopt;
        mac[i] = *byte;
    }
    return mac;
}

// At most five digits are taken, so the sum stays at or below 99999 and cannot overflow before it
// is compared with `max`. A leading zero is refused, which leaves one spelling per number: "7"
// passes, "07" does not.
std::optional<unsigned> parseDecimal(std::string_view text, unsigned max) {
    if (text.empty() || text.size() > 5 || (text.size() > 1 && text[0] == '0')) {
        return std::nullopt;
    }
    unsigned value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > max) return std::nullopt;
    return value;
}

// The next blank-separated word of `rest` (advancing past it and one blank).
std::string_view takeWord(std::string_view& rest) {
    // Without a blank, find gives npos and the word is all that is left. Two blanks in a row give
    // an empty word, which parseSlotLine refuses wherever it turns up.
    const std::size_t blank = rest.find(' ');
    const std::string_view word = rest.substr(0, blank);
    rest.remove_prefix(blank == std::string_view::npos ? rest.size() : blank + 1);
    return word;
}

// The request is written as it came, with the site's own channels, and the relay channels stand
// apart from it, because a slot needs both again after a start.
void appendSlotLine(std::string& out, const StoredRelaySlot& s) {
    out += "slot " + std::to_string(s.slot) + " aux ";
    appendHex(out, s.aux);
    out += " channels ";
    const std::size_t n = std::min<std::size_t>(s.request.txChannelCount, s.relayChannels.size());
    for (std::size_t k = 0; k < n; ++k) {
        if (k != 0) out += '/';
        out += std::to_string(s.relayChannels[k]);
    }
    out += " opened " + std::to_string(s.openedPort) + " route ";
    std::array<std::uint8_t, kRouteInfoSize> bytes{};
    encode(s.request, MutableBytes(bytes.data(), bytes.size()));
    for (const std::uint8_t b : bytes) appendHex(out, b);
    out += '\n';
}

// "slot <n> aux <hh> channels <c/c/..> opened <port> route <hex>", the text after "slot ".
std::optional<StoredRelaySlot> parseSlotLine(std::string_view rest) {
    StoredRelaySlot s;
    const std::optional<unsigned> slot = parseDecimal(takeWord(rest), kMaxSlots - 1);
    if (!slot || takeWord(rest) != "aux") return std::nullopt;
    const std::string_view auxHex = takeWord(rest);
    // hexByte looks at two characters only, so the length is tested here; otherwise "00ff" would
    // pass as 00.
    const std::optional<std::uint8_t> aux = auxHex.size() == 2 ? hexByte(auxHex, 0) : std::nullopt;
    if (!aux || takeWord(rest) != "channels") return std::nullopt;
    std::string_view channels = takeWord(rest);
    std::size_t count = 0;
    // Bounded: every pass takes one channel number off `channels`, at most eight of them.
    while (!channels.empty()) {
        const std::size_t slash = channels.find('/');
        const std::optional<unsigned> channel =
            parseDecimal(channels.substr(0, slash), kMaxRelayChannel);
        // The count is compared before the store below, so a ninth number is refused instead of
        // written past the list. Channels start at 1, hence the test for 0.
        if (!channel || *channel == 0 || count == s.relayChannels.size()) return std::nullopt;
        s.relayChannels[count++] = static_cast<std::uint8_t>(*channel);
        if (slash == std::string_view::npos) break;
        channels.remove_prefix(slash + 1);
        if (channels.empty()) return std::nullopt;  // a trailing '/'
    }
    if (count == 0 || takeWord(rest) != "opened") return std::nullopt;
    const std::optional<unsigned> opened = parseDecimal(takeWord(rest), 65535);
    if (!opened || takeWord(rest) != "route") return std::nullopt;
    const std::string_view routeHex = takeWord(rest);
    if (routeHex.size() != 2 * kRouteInfoSize || !rest.empty()) return std::nullopt;
    std::array<std::uint8_t, kRouteInfoSize> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const std::optional<std::uint8_t> b = hexByte(routeHex, 2 * i);
        if (!b) return std::nullopt;
        bytes[i] = *b;
    }
    std::optional<CRouteInfo> request = decodeRouteInfo(Bytes(bytes.data(), bytes.size()));
    // The list has to be as long as the request's own transmit count: "5/6" with a request for
    // three channels is refused, since the third relay channel would be 0.
    if (!request || request->txChannelCount != count) return std::nullopt;
    s.slot = *slot;
    s.aux = *aux;
    s.request = *request;
    s.openedPort = static_cast<std::uint16_t>(*opened);
    return s;
}

}  // namespace

std::filesystem::path relayChoicePathBeside(const std::filesystem::path& settingsPath) {
    return settingsPath.parent_path() / kRelayChoiceFileName;
}

std::string formatRelayChoice(const RelayChoice& choice) {
    std::string out = "id ";
    for (const char c : choice.deviceId) appendHex(out, static_cast<std::uint8_t>(c));
    out += "\nmac ";
    for (std::size_t i = 0; i < choice.mac.size(); ++i) {
        if (i != 0) out += ':';
        appendHex(out, choice.mac[i]);
    }
    out += '\n';
    return out;
}

std::string formatRelayState(const RelayState& state) {
    std::string out = formatRelayChoice(state.choice);
    for (const StoredRelaySlot& s : state.relaySlots) appendSlotLine(out, s);
    return out;
}

// Runs the full parse, so a malformed slot line costs the choice too.
std::optional<RelayChoice> parseRelayChoice(std::string_view contents) {
    std::optional<RelayState> state = parseRelayState(contents);
    if (!state) return std::nullopt;
    return std::move(state->choice);
}

std::optional<RelayState> parseRelayState(std::string_view contents) {
    std::string_view rest = contents;
    const std::optional<std::string_view> idHex = takeField(rest, "id");
    const std::optional<std::string_view> macText =
        idHex ? takeField(rest, "mac") : std::nullopt;
    if (!macText) return std::nullopt;
    std::optional<std::string> id = parseDeviceId(*idHex);
    const std::optional<MacAddress> mac = parseMac(*macText);
    if (!id || !mac) return std::nullopt;
    RelayState state{RelayChoice{std::move(*id), *mac}, {}};
    // One bit per slot number: slot 3 sets 0x8, and a second line for slot 3 finds that bit set.
    // parseSlotLine lets no number above 31 through, so the shift stays within the 32 bits.
    std::uint32_t seen = 0;
    // Bounded: every pass takes one line off `rest`, and at most 32 slots are taken.
    while (rest.find_first_not_of("\r\n") != std::string_view::npos) {
        // An empty line between two slot lines fails here, because takeField finds no key in it;
        // only empty lines after the last slot end the loop. A last line without LF fails too.
        const std::optional<std::string_view> line = takeField(rest, "slot");
        if (!line || state.relaySlots.size() == kMaxSlots) return std::nullopt;
        const std::optional<StoredRelaySlot> slot = parseSlotLine(*line);
        if (!slot || ((seen >> slot->slot) & 1u) != 0) return std::nullopt;
        seen |= std::uint32_t{1} << slot->slot;
        state.relaySlots.push_back(*slot);
    }
    return state;
}

RelayChoiceFileResult readRelayChoiceFile(const std::filesystem::path& path) {
    // A symbolic link planted where the file goes is not followed: it reads as unreadable.
    const StateFileContents contents = readStateFile(path, kMaxFileBytes);
    // A file over the size limit counts as malformed, as no well-formed one is that long.
    switch (contents.status) {
        case StateFileRead::Missing: return {RelayChoiceFileStatus::Missing, std::nullopt, {}};
        case StateFileRead::Unreadable:
            return {RelayChoiceFileStatus::Unreadable, std::nullopt, {}};
        case StateFileRead::TooLarge: return {RelayChoiceFileStatus::Malformed, std::nullopt, {}};
        case StateFileRead::Read: break;
    }
    std::optional<RelayState> state = parseRelayState(contents.text);
    if (!state) return {RelayChoiceFileStatus::Malformed, std::nullopt, {}};
    return {RelayChoiceFileStatus::Read, std::move(state->choice), std::move(state->relaySlots)};
}

// Stores an empty slot list, so slot lines that the file held before are gone afterwards.
bool writeRelayChoiceFile(const std::filesystem::path& path, const RelayChoice& choice) {
    return writeRelayStateFile(path, RelayState{choice, {}});
}

bool writeRelayStateFile(const std::filesystem::path& path, const RelayState& state) {
    return replaceStateFile(path, formatRelayState(state));
}

}  // namespace brisel
