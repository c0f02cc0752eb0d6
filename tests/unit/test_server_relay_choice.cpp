// The relay device's state file: its text, reading it back whatever is found at its path, and
// the atomic write.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "server/relay_choice_file.h"
#include "server_test_support.h"

namespace brisel {
namespace {

using namespace brisel::test;

class RelayChoiceDir : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("brisel-relay-choice-" + std::to_string(::getpid()));
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    std::filesystem::path file() const { return dir_ / kRelayChoiceFileName; }
    void put(const std::string& bytes) const {
        std::ofstream out(file(), std::ios::binary | std::ios::trunc);
        out << bytes;
    }
    std::string contents() const {
        std::ifstream in(file(), std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    // Everything in the folder but the state file itself.
    std::vector<std::string> strays() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
            if (entry.path() != file()) names.push_back(entry.path().filename().string());
        }
        return names;
    }

    std::filesystem::path dir_;
};

TEST(RelayChoiceText, IsTheIdInHexAndTheMac) {
    EXPECT_EQ(formatRelayChoice(RelayChoice{"ID-Relay", kRelayMac}),
              "id 49442d52656c6179\nmac 02:00:5e:10:02:64\n");
    EXPECT_EQ(relayChoicePathBeside("/var/lib/brisel-server/server.txt"),
              std::filesystem::path("/var/lib/brisel-server/relay_device.txt"));
    EXPECT_EQ(relayChoicePathBeside("server.txt"), std::filesystem::path("relay_device.txt"));
}

TEST(RelayChoiceText, EveryDeviceIdAnAnnouncementCanCarryComesBack) {
    const RelayChoice cases[] = {
        {"ID-Relay", kRelayMac},
        {"", MacAddress{}},                                  // an empty ID
        {"a b\nmac 00\r\n", kGatewayMac},                     // line ends and a key inside it
        {std::string(18, '\xff'), MacAddress{0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},  // full room
    };
    for (const RelayChoice& choice : cases) {
        EXPECT_EQ(parseRelayChoice(formatRelayChoice(choice)), choice) << choice.deviceId;
    }
}

TEST(RelayChoiceText, WrittenByHandItIsReadAsLongAsItIsExact) {
    const RelayChoice relay{"ID-Relay", kRelayMac};
    const struct {
        const char* text;
        bool read;
    } cases[] = {
        {"id 49442d52656c6179\nmac 02:00:5e:10:02:64\n", true},
        {"id 49442D52656C6179\r\nmac 02:00:5E:10:02:64\r\n", true},  // upper case, CR LF
        {"id 49442d52656c6179\nmac 02:00:5e:10:02:64\n\n\r\n", true},  // empty lines after
        {"", false},
        {"id 49442d52656c6179\n", false},                            // no MAC
        {"mac 02:00:5e:10:02:64\nid 49442d52656c6179\n", false},     // order
        {"id 49442d52656c6179\nmac 02:00:5e:10:02:64", false},       // last line not ended
        {"id 49442d52656c617\nmac 02:00:5e:10:02:64\n", false},      // odd number of digits
        {"id 49442g52656c6179\nmac 02:00:5e:10:02:64\n", false},     // not hex
        {"id  49442d52656c6179\nmac 02:00:5e:10:02:64\n", false},    // two blanks
        {"id 4900\nmac 02:00:5e:10:02:64\n", false},                 // NUL in the ID
        {"id 41414141414141414141414141414141414141\nmac 02:00:5e:10:02:64\n", false},  // 19
        {"id 49442d52656c6179\nmac 02:00:5e:10:02\n", false},        // five bytes
        {"id 49442d52656c6179\nmac 02-00-5e-10-02-64\n", false},     // other separator
        {"id 49442d52656c6179\nmac 02:00:5e:10:02:64:\n", false},    // one character more
        {"id 49442d52656c6179\nmac 02:00:5e:10:02:64\nip 10.0.0.1\n", false},  // more lines
        {"ID 49442d52656c6179\nmac 02:00:5e:10:02:64\n", false},     // key case
    };
    for (const auto& c : cases) {
        const std::optional<RelayChoice> parsed = parseRelayChoice(c.text);
        if (c.read) {
            EXPECT_EQ(parsed, relay) << c.text;
        } else {
            EXPECT_EQ(parsed, std::nullopt) << c.text;
        }
    }
}

TEST_F(RelayChoiceDir, ReadingSaysWhyThereIsNoChoice) {
    EXPECT_EQ(readRelayChoiceFile(file()).status, RelayChoiceFileStatus::Missing);

    put("id 49442d52656c6179\nmac 02:00:5e:10:02:64\n");
    const RelayChoiceFileResult read = readRelayChoiceFile(file());
    EXPECT_EQ(read.status, RelayChoiceFileStatus::Read);
    EXPECT_EQ(read.choice, (RelayChoice{"ID-Relay", kRelayMac}));

    for (const std::string& bytes :
         {std::string("garbage"),
          // A valid file followed by a long run of empty lines: not read to its end.
          "id 49442d52656c6179\nmac 02:00:5e:10:02:64\n" + std::string(1 << 20, '\n')}) {
        put(bytes);
        const RelayChoiceFileResult r = readRelayChoiceFile(file());
        EXPECT_EQ(r.status, RelayChoiceFileStatus::Malformed);
        EXPECT_EQ(r.choice, std::nullopt);
    }

    std::filesystem::remove(file());
    std::filesystem::create_directory(file());  // opens, but cannot be read
    const RelayChoiceFileResult unreadable = readRelayChoiceFile(file());
    EXPECT_EQ(unreadable.status, RelayChoiceFileStatus::Unreadable);
    EXPECT_EQ(unreadable.choice, std::nullopt);
}

TEST_F(RelayChoiceDir, WritesReplaceTheFileWholeAndLeaveNothingBehind) {
    ASSERT_TRUE(writeRelayChoiceFile(file(), RelayChoice{"ID-Relay", kRelayMac}));
    ASSERT_TRUE(writeRelayChoiceFile(file(), RelayChoice{"B", kGatewayMac}));
    EXPECT_EQ(contents(), "id 42\nmac 02:aa:bb:cc:dd:ee\n");
    EXPECT_EQ(readRelayChoiceFile(file()).choice, (RelayChoice{"B", kGatewayMac}));
    EXPECT_EQ(strays(), std::vector<std::string>{});

    // The rename cannot take the place of a folder with something in it: the write fails,
    // the folder stays and the temporary file is gone.
    std::filesystem::remove(file());
    std::filesystem::create_directories(file() / "inside");
    EXPECT_FALSE(writeRelayChoiceFile(file(), RelayChoice{"C", kRelayMac}));
    EXPECT_TRUE(std::filesystem::is_directory(file() / "inside"));
    EXPECT_EQ(strays(), std::vector<std::string>{});

    // No folder to write into.
    EXPECT_FALSE(writeRelayChoiceFile(dir_ / "missing" / kRelayChoiceFileName,
                                      RelayChoice{"C", kRelayMac}));
}

}  // namespace
}  // namespace brisel
