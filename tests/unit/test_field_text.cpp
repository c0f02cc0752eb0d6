// The shared field texts: the port field's number, the sorted list box's order, MAC and
// host-order IPv4 text, and the shown form of text from the network.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/wire/field_text.h"

namespace brisel {
namespace {

TEST(FieldText, PortFieldNumbers) {
    struct Case {
        const char* text;
        std::optional<std::uint32_t> value;
    };
    const Case cases[] = {
        {"7002", 7002u},       {"0", 0u},           {"4294967295", 4294967295u},
        {" 7002 ", 7002u},     {"007", 7u},         {"", std::nullopt},
        {"   ", std::nullopt}, {"4294967296", std::nullopt},
        {"99999999999", std::nullopt},              {"70 02", std::nullopt},
        {"-1", std::nullopt},  {"+1", std::nullopt}, {"12a", std::nullopt},
        {"\t1", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(parseUnsigned32(c.text), c.value) << '"' << c.text << '"';
}

TEST(FieldText, SortedListBoxIgnoresCaseAndKeepsEqualItemsInArrivalOrder) {
    std::vector<std::string> list;
    for (const char* item : {"site-b", "Site-A", "SITE-B", "site-a", "alpha", "Zulu"}) {
        list.insert(std::upper_bound(list.begin(), list.end(), std::string(item),
                                     [](const std::string& a, const std::string& b) {
                                         return sortsBefore(a, b);
                                     }),
                    item);
    }
    EXPECT_EQ(list, (std::vector<std::string>{"alpha", "Site-A", "site-a", "site-b", "SITE-B",
                                              "Zulu"}));
}

TEST(FieldText, MacAndHostOrderAddressTexts) {
    EXPECT_EQ(macText(MacAddress{0x02, 0x42, 0xAC, 0x11, 0x00, 0x14}), "02:42:ac:11:00:14");
    EXPECT_EQ(macText(MacAddress{}), "00:00:00:00:00:00");
    EXPECT_EQ(ipv4HostText(0xC0A80701u), "192.168.7.1");
    EXPECT_EQ(ipv4HostText(0), "0.0.0.0");
    EXPECT_EQ(ipv4HostText(0xFFFFFFFFu), "255.255.255.255");
}

TEST(FieldText, NetworkTextIsShownWithControlsAndInvalidUtf8Escaped) {
    using namespace std::string_literals;
    struct Case {
        std::string text;
        std::string shown;
    };
    const Case cases[] = {
        // Plain names look exactly as they are.
        {"alpha", "alpha"},
        {"Site B-2 (studio) #1", "Site B-2 (studio) #1"},
        {"", ""},
        {" ~!@$%^&*_+=[]{};:'\",.<>/?|`", " ~!@$%^&*_+=[]{};:'\",.<>/?|`"},
        {"M\xc3\xbcnchen \xe6\x9d\xb1\xe4\xba\xac \xf0\x9f\x8e\xb5",
         "M\xc3\xbcnchen \xe6\x9d\xb1\xe4\xba\xac \xf0\x9f\x8e\xb5"},
        // Controls: CR, LF, ESC (an ANSI clear-screen), NUL, TAB, DEL.
        {"a\r\nstats: sites=0 relay=0/32", "a\\x0d\\x0astats: sites=0 relay=0/32"},
        {"\x1b[2J\x1b[H", "\\x1b[2J\\x1b[H"},
        {"\x1b]0;title\x07", "\\x1b]0;title\\x07"},
        {"a\0b"s, "a\\x00b"},
        {"a\tb\x7f", "a\\x09b\\x7f"},
        {"\x01\x1f", "\\x01\\x1f"},
        // The backslash is escaped, so an escape cannot be forged.
        {"\\", "\\\\"},
        {"a\\x1bb", "a\\\\x1bb"},
        // Invalid UTF-8: lone continuation bytes, cut sequences, bytes that never occur.
        {"\x80", "\\x80"},
        {"\xbf\xbf", "\\xbf\\xbf"},
        {"\xc3", "\\xc3"},
        {"\xc3x", "\\xc3x"},
        {"\xe6\x9d", "\\xe6\\x9d"},
        {"\xf0\x9f\x8e", "\\xf0\\x9f\\x8e"},
        {"\xfe\xff", "\\xfe\\xff"},
        {"\xf5\x80\x80\x80", "\\xf5\\x80\\x80\\x80"},
        {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},  // beyond U+10FFFF
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},           // a surrogate
        // Overlong encodings: of '/', of ESC, of NUL, of U+07FF, of U+FFFF.
        {"\xc0\xaf", "\\xc0\\xaf"},
        {"\xc0\x9b", "\\xc0\\x9b"},
        {"\xc0\x80", "\\xc0\\x80"},
        {"\xe0\x9f\xbf", "\\xe0\\x9f\\xbf"},
        {"\xf0\x8f\xbf\xbf", "\\xf0\\x8f\\xbf\\xbf"},
        // Valid UTF-8 that steers a terminal or hides text: the C1 CSI, a direction override,
        // a zero-width space, the line separator, the byte order mark.
        {"\xc2\x9b" "2J", "\\xc2\\x9b" "2J"},
        {"abc\xe2\x80\xae" "fed", "abc\\xe2\\x80\\xae" "fed"},
        {"a\xe2\x80\x8b" "b", "a\\xe2\\x80\\x8b" "b"},
        {"a\xe2\x80\xa8" "b", "a\\xe2\\x80\\xa8" "b"},
        {"\xef\xbb\xbf" "a", "\\xef\\xbb\\xbf" "a"},
        {"\xd8\x9c" "a", "\\xd8\\x9c" "a"},
        // Just outside the escaped ranges: shown as they are.
        {"\xc2\xa0\xe2\x80\x90\xe2\x80\xaf", "\xc2\xa0\xe2\x80\x90\xe2\x80\xaf"},
    };
    for (const Case& c : cases) {
        const std::string shown = shownText(c.text);
        EXPECT_EQ(shown, c.shown) << '"' << c.shown << '"';
        for (const char ch : shown) {
            const auto b = static_cast<unsigned char>(ch);
            EXPECT_TRUE(b >= 0x20 && b != 0x7F) << '"' << c.shown << '"';
        }
    }
    // Two texts that differ are shown differently: the form cannot be forged.
    EXPECT_NE(shownText("\x1b"), shownText("\\x1b"));
}

}  // namespace
}  // namespace brisel
