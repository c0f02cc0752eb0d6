// The shared field texts: the port field's number, the sorted list box's order, MAC and
// host-order IPv4 text.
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

}  // namespace
}  // namespace brisel
