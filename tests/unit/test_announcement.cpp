/*
 * Checks the 88-byte announcement datagram in both directions: fields are built into bytes and
 * compared at fixed offsets, and bytes are parsed back into fields. Most tests start from one set
 * of sample fields, then cut, lengthen or corrupt the built bytes to show what the parser accepts.
 * The last test covers the text form of the two version bytes on its own.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/wire/announcement.h"

namespace brisel {
namespace {

// The two channel counts differ so that swapping them would show, and both texts are shorter than
// their room so that the padding after them can be checked.
AnnouncementFields sampleFields() {
    AnnouncementFields f;
    f.mac = {0x00, 0x1B, 0x21, 0x3C, 0x4D, 0x5E};
    f.fpgaVersion = {0x12, 0x05};
    f.txChannelCount = 8;
    f.rxChannelCount = 16;
    f.deviceId = "SN-000123";
    f.name = "Stage Left";
    return f;
}

TEST(Announcement, BuildLaysOutEveryField) {
    const auto a = buildAnnouncement(sampleFields());
    static_assert(sizeof a == kAnnouncementSize);
    const std::uint8_t head[] = {0xAB, 0x10, 0xF0, 0x01, 0x00, 0x52,  // signature
                                 0x00, 0x1B, 0x21, 0x3C, 0x4D, 0x5E,  // MAC
                                 0,    0,    0,    0,                 // not read
                                 0x12, 0x05, 8,    16,   9};          // version, counts, n
    for (std::size_t i = 0; i < sizeof head; ++i) EXPECT_EQ(a[i], head[i]) << "byte " << i;
    EXPECT_EQ(std::string(a.begin() + 21, a.begin() + 30), "SN-000123");
    // The id has room for 18 bytes (21 to 38); the 9 that "SN-000123" leaves over must be zero.
    for (std::size_t i = 30; i < 39; ++i) EXPECT_EQ(a[i], 0) << "byte " << i;
    EXPECT_EQ(a[39], 10);
    EXPECT_EQ(std::string(a.begin() + 40, a.begin() + 50), "Stage Left");
    for (std::size_t i = 50; i < kAnnouncementSize; ++i) EXPECT_EQ(a[i], 0) << "byte " << i;
}

TEST(Announcement, BuildCutsTextsToTheirRoom) {
    AnnouncementFields f = sampleFields();
    f.deviceId = std::string(30, 'I');
    f.name = std::string(60, 'N');
    const auto a = buildAnnouncement(f);
    // The length byte holds the cut length, 18, not the 30 characters asked for.
    EXPECT_EQ(a[20], 18);
    EXPECT_EQ(std::string(a.begin() + 21, a.begin() + 39), std::string(18, 'I'));
    EXPECT_EQ(a[39], 48);
    EXPECT_EQ(std::string(a.begin() + 40, a.end()), std::string(48, 'N'));
    const auto parsed = parseAnnouncement(a);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->deviceId, std::string(18, 'I'));
    EXPECT_EQ(parsed->name, std::string(48, 'N'));
}

TEST(Announcement, ParseGivesBackWhatWasBuilt) {
    for (AnnouncementFields f : {sampleFields(), AnnouncementFields{}}) {
        const auto a = buildAnnouncement(f);
        const auto parsed = parseAnnouncement(a);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(*parsed, f);
    }
}

TEST(Announcement, ParseRejectsOtherLengthsAndSignatures) {
    const auto good = buildAnnouncement(sampleFields());
    EXPECT_FALSE(parseAnnouncement(Bytes(good.data(), 87)));
    // The extra byte follows a complete valid announcement, so only the length can be the reason
    // to reject it.
    std::array<std::uint8_t, 89> longer{};
    std::copy(good.begin(), good.end(), longer.begin());
    EXPECT_FALSE(parseAnnouncement(longer));
    EXPECT_FALSE(parseAnnouncement(Bytes{}));
    for (std::size_t i = 0; i < kAnnouncementSignature.size(); ++i) {
        auto bad = good;
        bad[i] ^= 0x01;
        EXPECT_FALSE(parseAnnouncement(bad)) << "signature byte " << i;
    }
}

TEST(Announcement, TextsEndAtAnInnerNulAndLengthBytesStayInTheirRoom) {
    auto a = buildAnnouncement(sampleFields());
    a[20] = 255;  // would run into the name's length byte and the name
    a[39] = 255;  // would run past the end of the datagram
    // The fill runs across byte 39, so the name's length byte has to be kept at 255 here.
    for (std::size_t i = 21; i < kAnnouncementSize; ++i) a[i] = (i == 39) ? 255 : 'x';
    auto parsed = parseAnnouncement(a);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->deviceId, std::string(18, 'x'));
    EXPECT_EQ(parsed->name, std::string(48, 'x'));

    // The length byte still says 255, so the NUL alone ends the name.
    a[40 + 2] = 0;  // "xx\0xx..." ends after two characters
    parsed = parseAnnouncement(a);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->name, "xx");
}

TEST(Announcement, FpgaVersionTextShowsNibblesFromDigitZero) {
    struct Case {
        std::uint8_t b16, b17;
        const char* text;
    };
    // Each nibble is added to '0', high one first, so values above 9 run on into the characters
    // after '9': 0x1A gives "1:" and 0x0F gives "0?".
    for (const Case& c :
         {Case{0x12, 0x05, "1205"}, Case{0x1A, 0x0F, "1:0?"}, Case{0x00, 0x99, "0099"},
          Case{0xFF, 0xBC, "??;<"}, Case{0xDE, 0x00, "=>00"}}) {
        EXPECT_EQ(fpgaVersionText(c.b16, c.b17), c.text);
    }
}

}  // namespace
}  // namespace brisel
