#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "client/server_address_file.h"

namespace brisel {
namespace {

class ClientSettingsFile : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("brisel_client_settings_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
        path_ = dir_ / "server.txt";
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    void writeRaw(const std::string& bytes) { std::ofstream(path_, std::ios::binary) << bytes; }
    std::string readRaw() {
        std::ifstream in(path_, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    std::filesystem::path dir_;
    std::filesystem::path path_;
};

TEST_F(ClientSettingsFile, MissingFileGivesZeroAndZero) {
    EXPECT_EQ(readSavedServerAddress(path_), (SavedServerAddress{0, 0}));
}

TEST_F(ClientSettingsFile, ReadsTheTwoLinesAsTheySay) {
    struct Case {
        const char* bytes;
        std::uint32_t address;
        std::uint32_t port;
    } cases[] = {
        {"203.0.113.7\r\n7002\r\n", 0xCB007107u, 7002},
        {"203.0.113.7\n7002\n", 0xCB007107u, 7002},         // LF alone ends a line too
        {"203.0.113.7\r\n", 0xCB007107u, 0},                // one line: port 0
        {"203.0.113.7", 0xCB007107u, 0},                    // no line end at all
        {"not an address\r\n7002\r\n", 0xFFFFFFFFu, 7002},  // failed conversion
        {"", 0xFFFFFFFFu, 0},                               // empty file: empty line 1
        {"10.0.0.1\r\n  12x\r\n", 0x0A000001u, 12},         // atol: blanks, leading digits
        {"10.0.0.1\r\n-5\r\n", 0x0A000001u, 0xFFFFFFFBu},   // as written for a huge port
        {"10.0.0.1\r\nabc\r\n", 0x0A000001u, 0},
        {"10.0.0.1\r\n7002\r\n9.9.9.9\r\n1\r\n", 0x0A000001u, 7002},  // line 3 on: unread
        {"\r\n7002\r\n", 0xFFFFFFFFu, 7002},                          // empty address line
        {" 10.0.0.1\r\n7002\r\n", 0xFFFFFFFFu, 7002},                 // a blank before it
    };
    for (const Case& c : cases) {
        writeRaw(c.bytes);
        SavedServerAddress s = readSavedServerAddress(path_);
        EXPECT_EQ(s.addressHost, c.address) << c.bytes;
        EXPECT_EQ(s.port, c.port) << c.bytes;
    }
}

TEST_F(ClientSettingsFile, WritesTwoCrLfLinesAndReadsThemBack) {
    ASSERT_TRUE(writeSavedServerAddress(path_, {0xC0A8010Au, 7002}));
    EXPECT_EQ(readRaw(), "192.168.1.10\r\n7002\r\n");
    EXPECT_EQ(readSavedServerAddress(path_), (SavedServerAddress{0xC0A8010Au, 7002}));

    // A port above the 32-bit signed range is written as %d and reads back unchanged.
    ASSERT_TRUE(writeSavedServerAddress(path_, {0, 4294967291u}));
    EXPECT_EQ(readRaw(), "0.0.0.0\r\n-5\r\n");
    EXPECT_EQ(readSavedServerAddress(path_), (SavedServerAddress{0, 4294967291u}));
}

TEST_F(ClientSettingsFile, AFileThatCannotBeCreatedIsPassedOver) {
    EXPECT_FALSE(writeSavedServerAddress(dir_ / "missing" / "server.txt", {1, 2}));
}

}  // namespace
}  // namespace brisel
