/*
 * Checks the two-line text form of the server settings, an address line and a port line, first as
 * strings and then on disk. The string tests run tables of inputs through the number reader, the
 * parser and the formatter, with no file involved. The disk tests share a fixture that gives each
 * test a fresh temporary folder, and compare raw bytes, permissions and the values read back.
 * Reading reports failure as an empty optional, writing as false.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "common/platform/settings_file.h"

namespace brisel {
namespace {

namespace fs = std::filesystem;

// Leading whitespace and one sign are taken, then digits up to the first other character, so "
// 42abc" gives 42 while "- 3" gives 0, as no digit follows the sign directly. Values beyond int
// clamp to its limits, a case the C standard leaves undefined for atoi itself.
TEST(ServerSettingsFile, AtoiSemantics) {
    struct Case {
        const char* text;
        int value;
    } cases[] = {
        {"7002", 7002},
        {"  42abc", 42},
        {"+5", 5},
        {"-1", -1},
        {"abc", 0},
        {"", 0},
        {"\t\n\v\f\r 12", 12},
        {"12 34", 12},
        {"- 3", 0},
        {"0070", 70},
        {"99999999999", INT_MAX},
        {"-99999999999", INT_MIN},
        {"2147483647", INT_MAX},
        {"-2147483648", INT_MIN},
    };
    for (const Case& c : cases) EXPECT_EQ(atoiValue(c.text), c.value) << '"' << c.text << '"';
}

TEST(ServerSettingsFile, ParsesTwoLines) {
    struct Case {
        std::string contents;
        std::string address;
        std::uint32_t port;
    } cases[] = {
        {"203.0.113.7\r\n7002\r\n", "203.0.113.7", 7002},
        {"203.0.113.7\n7003\n", "203.0.113.7", 7003},  // LF alone ends a line too
        {"203.0.113.7\r\n7004", "203.0.113.7", 7004},  // last line without its end
        {"203.0.113.7\r\n", "203.0.113.7", 0},         // a single line: port 0
        {"203.0.113.7", "203.0.113.7", 0},
        {"", "", 0},
        {"\r\n7005\r\n", "", 7005},                                  // empty address line
        {"not an address\r\n 70000 \r\n", "not an address", 70000},  // kept as text
        {"a\rb\r\n5\r\n", "a\rb", 5},                                // only a CR before LF goes
        {"x\r\n-1\r\n", "x", 4294967295u},                           // atoi, stored in 32 bits
        {"x\r\nport\r\n", "x", 0},
        {"x\r\n\r\n9\r\n", "x", 0},  // line 3 is never read
    };
    for (const Case& c : cases) {
        const ServerSettings s = parseSettings(c.contents);
        EXPECT_EQ(s.publicAddressText, c.address) << c.contents;
        EXPECT_EQ(s.servicePort, c.port) << c.contents;
    }
}

// The port is printed as a signed 32-bit number, so 4294967295 becomes "-1", which the parser
// turns back into 4294967295.
TEST(ServerSettingsFile, FormatsWithCrLfAndSignedPort) {
    EXPECT_EQ(formatSettings("203.0.113.7", 7002), "203.0.113.7\r\n7002\r\n");
    EXPECT_EQ(formatSettings("", 0), "\r\n0\r\n");
    EXPECT_EQ(formatSettings("1.2.3.4", 70000), "1.2.3.4\r\n70000\r\n");
    EXPECT_EQ(formatSettings("1.2.3.4", 4294967295u), "1.2.3.4\r\n-1\r\n");
}

class ServerSettingsFileOnDisk : public ::testing::Test {
protected:
    void SetUp() override {
        // Process ID and test name keep test processes running at the same time out of each
        // other's folders.
        dir_ = fs::temp_directory_path() /
               ("brisel-settings-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    // Binary mode keeps CR and LF as stored, so line ends are compared too.
    static std::string slurp(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    fs::path dir_;
};

TEST_F(ServerSettingsFileOnDisk, RoundTripsAndTruncates) {
    const fs::path file = dir_ / kSettingsFileName;
    // The longer text goes first: without truncation its tail would remain after the second,
    // shorter write. Port 65536 would come back as 0 if it were narrowed to 16 bits on the way.
    ASSERT_TRUE(writeSettingsFile(file, "198.51.100.20 with a long tail to truncate", 7002));
    ASSERT_TRUE(writeSettingsFile(file, "198.51.100.20", 65536));
    EXPECT_EQ(slurp(file), "198.51.100.20\r\n65536\r\n");
    const std::optional<ServerSettings> back = readSettingsFile(file);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, (ServerSettings{"198.51.100.20", 65536}));
}

TEST_F(ServerSettingsFileOnDisk, MissingOrUnwritableFile) {
    EXPECT_FALSE(readSettingsFile(dir_ / "absent.txt").has_value());
    // Writing does not create a missing parent folder.
    EXPECT_FALSE(writeSettingsFile(dir_ / "no-such-dir" / kSettingsFileName, "1.2.3.4", 7002));
    EXPECT_FALSE(fs::exists(dir_ / "no-such-dir"));
}

// The file is the owner's alone, whatever the umask and whatever mode it had, and a symbolic
// link planted where it goes is neither written through nor read.
TEST_F(ServerSettingsFileOnDisk, WrittenForItsOwnerAloneAndNeverThroughALink) {
    const fs::path file = dir_ / kSettingsFileName;
    // With umask 0 the mode seen below comes from the writer alone. The umask belongs to the whole
    // process, so it is put back before the assertion, which may leave the test early.
    const mode_t umaskBefore = ::umask(0);
    const bool written = writeSettingsFile(file, "198.51.100.20", 7002);
    ::umask(umaskBefore);
    ASSERT_TRUE(written);
    EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    // A creation mode has no effect on a file that already exists, so this second write shows that
    // the permissions are narrowed again.
    fs::permissions(file, fs::perms::all);
    ASSERT_TRUE(writeSettingsFile(file, "198.51.100.21", 7002));
    EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write);

    // The regular file must go first, since a symbolic link cannot be created over an existing
    // name.
    fs::remove(file);
    const fs::path victim = dir_ / "victim";
    std::ofstream(victim) << "keep";
    fs::create_symlink(victim, file);
    EXPECT_FALSE(writeSettingsFile(file, "198.51.100.22", 7003));
    EXPECT_EQ(slurp(victim), "keep");
    // Following the link would have given a value, with "keep" as the address and port 0.
    EXPECT_FALSE(readSettingsFile(file).has_value());

    // A link to nowhere creates nothing there.
    fs::remove(file);
    fs::create_symlink(dir_ / "made", file);
    EXPECT_FALSE(writeSettingsFile(file, "198.51.100.22", 7003));
    EXPECT_FALSE(fs::exists(dir_ / "made"));
}

}  // namespace
}  // namespace brisel
