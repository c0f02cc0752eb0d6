/*
 * Passes argument lists to parseCommandLine and checks which outcome comes back: a string that
 * describes the error, or a CommandLine, which in turn holds DeviceOptions, QueryOptions or
 * HelpRequest. The tests therefore unwrap two variants, and a std::get on the wrong alternative
 * throws and so fails the test. The parsers for FPGA versions and register ranges are also called
 * directly, at the edges of what they accept.
 */
#include <gtest/gtest.h>

#include "common/wire/ipv4_address.h"
#include "device/device_options.h"

namespace brisel {
namespace {

// Takes the vector by value so that a test can write its arguments as a braced list of literals.
std::variant<CommandLine, std::string> parse(std::vector<std::string> args) {
    return parseCommandLine(args);
}

TEST(DeviceOptions, FullCommandLine) {
    // The list mixes the two spellings, "--ip=value" and "--mac value", so both stay covered.
    const auto parsed = parse({"--interface",
                               "eth0",
                               "--ip=10.1.0.20",
                               "--mac",
                               "02:AA:bb:cc:dd:01",
                               "--name",
                               "Stage Left",
                               "--id",
                               "SN-0042",
                               "--fpga-version",
                               "1A.0F",
                               "--tx-channels",
                               "16",
                               "--rx-channels",
                               "64",
                               "--announce-interval-ms",
                               "250",
                               "--packet-rate",
                               "50",
                               "--control",
                               "/tmp/dev.sock"});
    // The message is evaluated only when the check fails. The variant then holds the string, so
    // this std::get cannot throw.
    ASSERT_TRUE(std::holds_alternative<CommandLine>(parsed)) << std::get<std::string>(parsed);
    const auto& options = std::get<DeviceOptions>(std::get<CommandLine>(parsed));
    EXPECT_EQ(options.interfaceName, "eth0");
    EXPECT_EQ(options.address, ipv4FromOctets(10, 1, 0, 20));
    EXPECT_EQ(options.mac, (MacAddress{0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0x01}));
    EXPECT_EQ(options.name, "Stage Left");
    EXPECT_EQ(options.deviceId, "SN-0042");
    // The version is read as pairs of hex digits: "1A.0F" gives the bytes 0x1a and 0x0f.
    EXPECT_EQ(options.fpgaVersion, (std::array<std::uint8_t, 2>{0x1a, 0x0f}));
    EXPECT_EQ(options.txChannelCount, 16);
    EXPECT_EQ(options.rxChannelCount, 64);
    EXPECT_EQ(options.announceIntervalMs, 250u);
    EXPECT_EQ(options.packetRate, 50u);
    EXPECT_EQ(options.controlPath, "/tmp/dev.sock");
}

TEST(DeviceOptions, Defaults) {
    // These two options are the required ones; ErrorsNameTheFault checks that leaving out either
    // is an error.
    const auto parsed = parse({"--interface", "eth0", "--ip", "10.1.0.20"});
    const auto& options = std::get<DeviceOptions>(std::get<CommandLine>(parsed));
    // The parser leaves the MAC unset when none is given, so the code that uses the options has to
    // deal with that.
    EXPECT_FALSE(options.mac.has_value());
    EXPECT_EQ(options.fpgaVersion, (std::array<std::uint8_t, 2>{0x12, 0x05}));
    EXPECT_EQ(options.txChannelCount, 8);
    EXPECT_EQ(options.rxChannelCount, 8);
    EXPECT_EQ(options.announceIntervalMs, 1000u);
    EXPECT_EQ(options.packetRate, 100u);
    EXPECT_TRUE(options.controlPath.empty());
}

TEST(DeviceOptions, ErrorsNameTheFault) {
    // A complete, valid line, so that what each case adds is the only cause of its error. The case
    // with --ip repeats an option that is already here, and its bad second value must still be
    // reported.
    const std::vector<std::string> base = {"--interface", "eth0", "--ip", "10.0.0.1"};
    struct Case {
        std::vector<std::string> extra;
        std::string mentions;
    };
    // Several values lie just past a limit: 65 channels where 64 is accepted above, a name of 49
    // bytes and an id of 19. A bare "--control" lacks its value. "--register" without "--query" is
    // refused, and so is "--query" next to device options.
    const Case cases[] = {
        {{"--bogus"}, "--bogus"},
        {{"--ip", "10.0.0.256"}, "--ip"},
        {{"--mac", "02:00:00:00:00"}, "--mac"},
        {{"--tx-channels", "0"}, "--tx-channels"},
        {{"--rx-channels", "65"}, "--rx-channels"},
        {{"--packet-rate", "0"}, "--packet-rate"},
        {{"--fpga-version", "1.2.3"}, "--fpga-version"},
        {{"--fpga-version", "12345"}, "--fpga-version"},
        {{"--name", std::string(49, 'n')}, "--name"},
        {{"--id", std::string(19, 'i')}, "--id"},
        {{"--announce-interval-ms", "-5"}, "--announce-interval-ms"},
        {{"--control"}, "--control"},
        {{"--register", "0x0400"}, "--register"},
        {{"--query", "/tmp/x"}, "--query"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = base;
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const auto parsed = parse(args);
        ASSERT_TRUE(std::holds_alternative<std::string>(parsed)) << c.mentions;
        // Only the option's name is looked for, so the wording of the messages may change freely.
        EXPECT_NE(std::get<std::string>(parsed).find(c.mentions), std::string::npos)
            << std::get<std::string>(parsed);
    }
    EXPECT_NE(std::get<std::string>(parse({"--ip", "10.0.0.1"})).find("--interface"),
              std::string::npos);
    EXPECT_NE(std::get<std::string>(parse({"--interface", "eth0"})).find("--ip"),
              std::string::npos);
}

TEST(DeviceOptions, QueryAndHelp) {
    // The two halves are read in different bases: the register as hex, the count as decimal, so 10
    // stays ten.
    const auto query = parse({"--query", "/run/dev.sock", "--register", "0x001A:10"});
    const auto& q = std::get<QueryOptions>(std::get<CommandLine>(query));
    EXPECT_EQ(q.controlPath, "/run/dev.sock");
    EXPECT_TRUE(q.registers);
    EXPECT_EQ(q.firstRegister, 0x001a);
    EXPECT_EQ(q.registerCount, 10u);
    // Help is granted even though the required --ip is missing.
    EXPECT_TRUE(std::holds_alternative<HelpRequest>(
        std::get<CommandLine>(parse({"--interface", "eth0", "--help"}))));
}

TEST(DeviceOptions, FpgaVersionAndRegisterRanges) {
    EXPECT_EQ(parseFpgaVersion("12.05"), (std::array<std::uint8_t, 2>{0x12, 0x05}));
    EXPECT_EQ(parseFpgaVersion("1205"), (std::array<std::uint8_t, 2>{0x12, 0x05}));
    // The dot may be left out, but each half needs both its digits.
    EXPECT_FALSE(parseFpgaVersion("12.5").has_value());
    EXPECT_FALSE(parseFpgaVersion("G205").has_value());

    // Without a count the range is one register. The 0x prefix is optional, and the register is
    // hex either way.
    EXPECT_EQ(parseRegisterRange("0x0EFF"), (std::pair<std::uint16_t, std::uint32_t>{0x0eff, 1}));
    EXPECT_EQ(parseRegisterRange("ffff:1"), (std::pair<std::uint16_t, std::uint32_t>{0xffff, 1}));
    // All 65536 registers are a valid range, which is why the count needs more than 16 bits.
    EXPECT_EQ(parseRegisterRange("0:65536"), (std::pair<std::uint16_t, std::uint32_t>{0, 65536}));
    // Register plus count may reach 65536 but not pass it, so "ffff:2" is one too many. The huge
    // counts guard against a sum that wraps: in 32 bits 0x0400 + 4294967295 is 0x03FF, which would
    // look like a small valid end.
    for (const char* bad : {"", "0x", "ffff:2", "0x10000", "0x0400:0", "0x0400:", "zz", "1:-1",
                            "0x0400:4294967295", "1:4294967295", "0:65537"}) {
        EXPECT_FALSE(parseRegisterRange(bad).has_value()) << bad;
    }
}

}  // namespace
}  // namespace brisel
