// The relay device's state file: its text, reading it back whatever is found at its path, and
// the atomic write.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "server/relay_choice_file.h"
#include "server_test_support.h"

namespace brisel {
namespace {

using namespace brisel::test;

// Tests the relay device's state file on two levels: the text alone, formatted and parsed in
// memory, and the file on disk, with what reading reports and what writing leaves behind. The text
// tests need no folder. The disk tests run in this fixture, which gives each test an empty folder
// of its own: they plant bytes, folders or links at the state file's path, call the read or write
// function, and then look at the status, the contents and any other names left in the folder.
class RelayChoiceDir : public ::testing::Test {
protected:
    void SetUp() override {
        // The process ID keeps two runs of the test program at the same time apart. Tests within
        // one process share this path, so each depends on SetUp having emptied it.
        dir_ = std::filesystem::temp_directory_path() /
               ("brisel-relay-choice-" + std::to_string(::getpid()));
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override {
        // The error_code overload does not throw, so a folder that cannot be removed does not fail
        // a test that has already finished.
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    std::filesystem::path file() const { return dir_ / kRelayChoiceFileName; }
    void put(const std::string& bytes) const {
        // Truncation makes each call replace what an earlier one left. The stream closes when the
        // function returns, so the bytes are in the file before the test reads it.
        std::ofstream out(file(), std::ios::binary | std::ios::trunc);
        out << bytes;
    }
    std::string contents() const {
        // A file that cannot be opened gives an empty string, the same as an empty file.
        std::ifstream in(file(), std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    // Everything in the folder but the state file itself.
    std::vector<std::string> strays() const {
        std::vector<std::string> names;
        // The iteration order is unspecified, so a test expecting more than one stray name would
        // have to sort them first. Subfolders are not entered.
        for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
            if (entry.path() != file()) names.push_back(entry.path().filename().string());
        }
        return names;
    }

    std::filesystem::path dir_;
};

TEST(RelayChoiceText, IsTheIdInHexAndTheMac) {
    // Two lower-case digits per byte: "ID-Relay" is 49 44 2d 52 65 6c 61 79.
    EXPECT_EQ(formatRelayChoice(RelayChoice{"ID-Relay", kRelayMac}),
              "id 49442d52656c6179\nmac 02:00:5e:10:02:64\n");
    EXPECT_EQ(relayChoicePathBeside("/var/lib/brisel-server/server.txt"),
              std::filesystem::path("/var/lib/brisel-server/relay_device.txt"));
    // A bare file name has no folder part, and the result gets none either, so it stays relative
    // to the working directory.
    EXPECT_EQ(relayChoicePathBeside("server.txt"), std::filesystem::path("relay_device.txt"));
}

TEST(RelayChoiceText, EveryDeviceIdAnAnnouncementCanCarryComesBack) {
    // Hex is what makes these safe to store on one line: the line ends and the "mac 00" inside the
    // third ID become digits and cannot start a line of their own.
    const RelayChoice cases[] = {
        {"ID-Relay", kRelayMac},
        {"", MacAddress{}},                                  // an empty ID
        {"a b\nmac 00\r\n", kGatewayMac},                     // line ends and a key inside it
        {std::string(18, '\xff'), MacAddress{0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},  // full room
    };
    for (const RelayChoice& choice : cases) {
        // A failed parse gives nullopt, which is not equal to any choice, so it fails here too.
        EXPECT_EQ(parseRelayChoice(formatRelayChoice(choice)), choice) << choice.deviceId;
    }
}

TEST(RelayChoiceText, WrittenByHandItIsReadAsLongAsItIsExact) {
    const RelayChoice relay{"ID-Relay", kRelayMac};
    // Apart from the empty text, each refused row departs from the accepted form in a single way,
    // so a row that starts to pass points at the rule that was loosened.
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

// Builds a slot whose line the parser accepts: the two relay channels match the route's channel
// count of 2. The route's own channels, 5/6 and 1/2, differ from the relay's 3/4, so mixing them
// up shows in a comparison. Slots made here all share 3/4; the parser takes them together and does
// not compare channels between slots.
StoredRelaySlot storedSlot(std::size_t slot, std::uint16_t openedPort) {
    StoredRelaySlot s;
    s.slot = slot;
    s.aux = 0x5a;
    s.request.role = kRouteRoleRelayRequest;
    s.request.txAddress = ipv4FromOctets(198, 51, 100, 2);
    s.request.txPort = 14350;
    s.request.txChannelCount = 2;
    s.request.txChannels = {5, 6};
    s.request.rxAddress = ipv4FromOctets(198, 51, 100, 3);
    s.request.rxPort = 14351;
    s.request.rxChannelCount = 2;
    s.request.rxChannels = {1, 2};
    s.request.txName = SiteName("alpha");
    s.request.rxName = SiteName("beta");
    s.relayChannels = {3, 4};
    s.openedPort = openedPort;
    return s;
}

TEST(RelayStateText, TheSlotsComeBackWithTheChoice) {
    // Slots 0 and 31 are the two ends of the range, and the opened port of 0 has to survive the
    // round trip as well.
    const RelayState state{RelayChoice{"ID-Relay", kRelayMac},
                           {storedSlot(0, 40123), storedSlot(31, 0)}};
    const std::string text = formatRelayState(state);
    // The choice takes 42 characters: "id " with 16 digits and a line end is 20, "mac " with 17
    // characters and a line end is 22.
    EXPECT_EQ(text.substr(0, 42), "id 49442d52656c6179\nmac 02:00:5e:10:02:64\n");
    // Only the start of the route's hex is compared here; the rest is covered by parsing the text
    // back below.
    EXPECT_EQ(text.substr(42, 50), "slot 0 aux 5a channels 3/4 opened 40123 route 0200");
    EXPECT_EQ(parseRelayState(text), state);
    // The choice parser accepts slot lines after the choice, though it refuses lines with an
    // unknown key.
    EXPECT_EQ(parseRelayChoice(text), state.choice);
    // A file without slot lines, as written before slots were kept: the choice, no slots.
    EXPECT_EQ(parseRelayState(formatRelayChoice(state.choice)),
              (RelayState{state.choice, {}}));
}

TEST(RelayStateText, ASlotLineNotExactlyAsWrittenMakesTheFileMalformed) {
    const std::string head = formatRelayChoice(RelayChoice{"ID-Relay", kRelayMac});
    // Formats a state with an empty choice and cuts off exactly that choice's text, leaving the
    // bare slot line. Both calls must use the same choice or the cut falls in the wrong place.
    const std::string good = formatRelayState(RelayState{{"", MacAddress{}}, {storedSlot(3, 7)}})
                                 .substr(formatRelayChoice({"", MacAddress{}}).size());
    // Keeps the blank before "route", so the rows below can append it directly after the opened
    // port.
    const std::string route = good.substr(good.find(" route "));  // with its LF
    // The control: if the unchanged line were refused, every row below would pass for the wrong
    // reason.
    ASSERT_TRUE(parseRelayState(head + good));
    const struct {
        const char* what;
        std::string line;
    } cases[] = {
        {"slot 32", "slot 32 aux 5a channels 3/4 opened 7" + route},
        {"slot number twice", good + good},
        {"fewer channels than the route's count", "slot 3 aux 5a channels 3 opened 7" + route},
        {"channel 0", "slot 3 aux 5a channels 0/4 opened 7" + route},
        {"channel 33", "slot 3 aux 5a channels 3/33 opened 7" + route},
        {"a trailing slash", "slot 3 aux 5a channels 3/4/ opened 7" + route},
        {"port 65536", "slot 3 aux 5a channels 3/4 opened 65536" + route},
        {"a leading zero", "slot 03 aux 5a channels 3/4 opened 7" + route},
        {"aux of one digit", "slot 3 aux a channels 3/4 opened 7" + route},
        {"route one byte short", good.substr(0, good.size() - 3) + "\n"},
        {"a word more", good.substr(0, good.size() - 1) + " x\n"},
        {"another key", "slab 3 aux 5a channels 3/4 opened 7" + route},
        {"keys out of order", "slot 3 channels 3/4 aux 5a opened 7" + route},
        {"an empty line between", "\n" + good},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parseRelayState(head + c.line), std::nullopt) << c.what;
    }
}

TEST_F(RelayChoiceDir, ReadingSaysWhyThereIsNoChoice) {
    // Must come before the first put(), while the folder is still empty.
    EXPECT_EQ(readRelayChoiceFile(file()).status, RelayChoiceFileStatus::Missing);

    put("id 49442d52656c6179\nmac 02:00:5e:10:02:64\n");
    const RelayChoiceFileResult read = readRelayChoiceFile(file());
    EXPECT_EQ(read.status, RelayChoiceFileStatus::Read);
    EXPECT_EQ(read.choice, (RelayChoice{"ID-Relay", kRelayMac}));

    // The parser accepts a few empty lines after the choice, so in the last case it is the length,
    // over a million bytes, that makes the file malformed.
    for (const std::string& bytes :
         {std::string("garbage"),
          // A good choice with a broken slot line: nothing of it is taken.
          std::string("id 49442d52656c6179\nmac 02:00:5e:10:02:64\nslot 3 aux 5a\n"),
          // A valid file followed by a long run of empty lines: not read to its end.
          "id 49442d52656c6179\nmac 02:00:5e:10:02:64\n" + std::string(1 << 20, '\n')}) {
        put(bytes);
        const RelayChoiceFileResult r = readRelayChoiceFile(file());
        EXPECT_EQ(r.status, RelayChoiceFileStatus::Malformed);
        EXPECT_EQ(r.choice, std::nullopt);
    }

    // The last put() left a regular file at this path, and a folder cannot be created over it.
    std::filesystem::remove(file());
    std::filesystem::create_directory(file());  // opens, but cannot be read
    const RelayChoiceFileResult unreadable = readRelayChoiceFile(file());
    EXPECT_EQ(unreadable.status, RelayChoiceFileStatus::Unreadable);
    EXPECT_EQ(unreadable.choice, std::nullopt);
}

TEST_F(RelayChoiceDir, WritesReplaceTheFileWholeAndLeaveNothingBehind) {
    ASSERT_TRUE(writeRelayChoiceFile(file(), RelayChoice{"ID-Relay", kRelayMac}));
    // Shorter than the first write, so bytes left over from the longer text would show in the
    // contents.
    ASSERT_TRUE(writeRelayChoiceFile(file(), RelayChoice{"B", kGatewayMac}));
    EXPECT_EQ(contents(), "id 42\nmac 02:aa:bb:cc:dd:ee\n");
    EXPECT_EQ(readRelayChoiceFile(file()).choice, (RelayChoice{"B", kGatewayMac}));
    EXPECT_EQ(strays(), std::vector<std::string>{});

    // Slot 7 before slot 2: the slots have to come back in the order given, not sorted.
    const RelayState state{RelayChoice{"B", kGatewayMac}, {storedSlot(7, 1), storedSlot(2, 0)}};
    ASSERT_TRUE(writeRelayStateFile(file(), state));
    const RelayChoiceFileResult read = readRelayChoiceFile(file());
    EXPECT_EQ(read.status, RelayChoiceFileStatus::Read);
    EXPECT_EQ(read.choice, state.choice);
    EXPECT_EQ(read.relaySlots, state.relaySlots);
    EXPECT_EQ(strays(), std::vector<std::string>{});

    // The rename cannot take the place of a folder with something in it: the write fails,
    // the folder stays and the temporary file is gone.
    std::filesystem::remove(file());
    // Makes the state file's own path a folder. strays() skips that path, so the empty list below
    // speaks for the temporary file alone.
    std::filesystem::create_directories(file() / "inside");
    EXPECT_FALSE(writeRelayChoiceFile(file(), RelayChoice{"C", kRelayMac}));
    EXPECT_TRUE(std::filesystem::is_directory(file() / "inside"));
    EXPECT_EQ(strays(), std::vector<std::string>{});

    // No folder to write into.
    EXPECT_FALSE(writeRelayChoiceFile(dir_ / "missing" / kRelayChoiceFileName,
                                      RelayChoice{"C", kRelayMac}));
}

// The state file is the owner's alone, whatever the umask; a symbolic link planted where it
// goes is not read, and a write replaces the link instead of writing through it; a link
// planted at the temporary file's name is not written through either.
TEST_F(RelayChoiceDir, WrittenForItsOwnerAloneAndNeverThroughALink) {
    namespace fs = std::filesystem;
    const auto ownerOnly = fs::perms::owner_read | fs::perms::owner_write;
    const RelayState state{RelayChoice{"B", kGatewayMac}, {storedSlot(7, 1)}};
    // With a umask of 0 no permission bits are masked out, so the mode seen below is the one the
    // writer itself set.
    const mode_t umaskBefore = ::umask(0);
    // Kept in a variable because a failing ASSERT returns at once, which would leave the whole
    // process with the changed umask.
    const bool written = writeRelayStateFile(file(), state);
    ::umask(umaskBefore);
    ASSERT_TRUE(written);
    EXPECT_EQ(fs::status(file()).permissions(), ownerOnly);

    const fs::path victim = dir_ / "victim";
    // The unnamed stream closes at the end of this statement, so "keep" is on disk before the link
    // is made.
    std::ofstream(victim) << "keep";
    fs::remove(file());
    fs::create_symlink(victim, file());
    // The link's target exists and can be read, so this status comes from the link itself.
    EXPECT_EQ(readRelayChoiceFile(file()).status, RelayChoiceFileStatus::Unreadable);
    ASSERT_TRUE(writeRelayStateFile(file(), state));
    EXPECT_FALSE(fs::is_symlink(file()));
    // status() follows links, so this describes the state file only because the line above has
    // shown that it is no longer one.
    EXPECT_EQ(fs::status(file()).permissions(), ownerOnly);
    EXPECT_EQ(readRelayChoiceFile(file()).relaySlots, state.relaySlots);

    fs::path temporary = file();
    // Appends to the file name; the / operator would name an entry below it instead. This has to
    // be the name the writer uses: otherwise the planted link would stay and appear among the
    // strays below.
    temporary += ".tmp";
    fs::create_symlink(victim, temporary);
    ASSERT_TRUE(writeRelayChoiceFile(file(), RelayChoice{"C", kRelayMac}));
    EXPECT_EQ(readRelayChoiceFile(file()).choice, (RelayChoice{"C", kRelayMac}));
    // Read after all the writes, so it covers both the link at the state file and the one at the
    // temporary name.
    std::ifstream in(victim);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()),
              "keep");
    EXPECT_EQ(strays(), std::vector<std::string>{"victim"});
}

}  // namespace
}  // namespace brisel
