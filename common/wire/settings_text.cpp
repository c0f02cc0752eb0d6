/*
 * Converts between the text of the two-line settings file and its values. Reading takes lines off
 * the front of a shrinking view, so the order of the calls decides which line becomes which field;
 * writing produces the same layout.
 */
#include "common/wire/settings_text.h"

#include <climits>
#include <cstdio>
#include <optional>

namespace brisel {

namespace {

bool isCSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The next line of `rest` without its line end; advances `rest` past the LF. nullopt when
// nothing is left.
std::optional<std::string_view> takeLine(std::string_view& rest) {
    if (rest.empty()) return std::nullopt;
    std::size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    rest = lf == std::string_view::npos ? std::string_view{} : rest.substr(lf + 1);
    // Only a CR that stood before an LF goes; a last line without LF keeps its CR.
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

}  // namespace

int atoiValue(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && isCSpace(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    long long value = 0;
    // The magnitude of INT_MIN is one more than INT_MAX, so it is formed in long long.
    const long long limit = negative ? -static_cast<long long>(INT_MIN) : INT_MAX;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        // Testing after each digit keeps the next multiplication within long long; "9999999999"
        // stops at 2147483647.
        if (value > limit) {
            value = limit;
            break;
        }
    }
    return static_cast<int>(negative ? -value : value);
}

ServerSettings parseSettings(std::string_view contents) {
    ServerSettings settings;
    std::string_view rest = contents;
    settings.publicAddressText = std::string(takeLine(rest).value_or(std::string_view{}));
    settings.servicePort =
        static_cast<std::uint32_t>(atoiValue(takeLine(rest).value_or(std::string_view{})));
    return settings;
}

std::string formatSettings(std::string_view publicAddressText, std::uint32_t servicePort) {
    char port[16];
    // A port of 4294967295 is written as "-1", which parseSettings reads back as the same value.
    std::snprintf(port, sizeof port, "%d\r\n", static_cast<int>(servicePort));
    std::string out(publicAddressText);
    out += "\r\n";
    out += port;
    return out;
}

}  // namespace brisel
