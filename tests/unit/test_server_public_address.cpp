// The public address query: STUN Binding Requests from the dialog socket and the answers that
// set the public address and write server.txt. A local responder plays the STUN server; so
// does coturn where it is installed.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "common/wire/stun.h"
#include "server_test_support.h"
#include "tests/skip_or_fail.h"

// Drives the dialog's public address query end to end over loopback UDP. The fixture points the
// dialog's STUN port at a local responder; a test presses the button through ask(), forges an
// answer from the captured request with answer(), sends it to the dialog socket with reply(), then
// pumps the dialog until the address field changes. Forged answers need the request's own bytes,
// so ask() has to come before reply(). The last test replaces the responder with a spawned coturn
// process and checks the same field and settings file.
extern char** environ;

namespace brisel {
namespace {

using namespace brisel::test;

// Binary mode keeps the "\r\n" line ends that the tests compare. A file that cannot be opened
// reads as an empty string.
std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A Binding Success Response to `request` whose first address attribute is
// XOR-MAPPED-ADDRESS for the given address.
std::vector<std::uint8_t> answer(const std::vector<std::uint8_t>& request, std::uint32_t mapped) {
    // The 20-byte header is copied so that the magic cookie and the transaction id (bytes 8 to 19)
    // match the request; only the type and the length are then overwritten. A shorter request
    // would be read past its end, so callers check the size first.
    std::vector<std::uint8_t> a(request.begin(), request.begin() + 20);
    a[0] = 0x01;
    a[1] = 0x01;
    // The length leaves out the header: 4 bytes of attribute header plus 8 of value make 12, hence
    // 32 bytes in all.
    putU16Be(a, 2, 12);
    a.resize(32);
    putU16Be(a, 20, kStunXorMappedAddress);
    putU16Be(a, 22, 8);
    a[25] = 1;  // IPv4
    // The port is XORed with the upper 16 bits of the cookie.
    putU16Be(a, 26, 40000 ^ 0x2112);
    std::uint8_t octets[4];
    putIpv4(octets, 0, mapped);
    const std::uint8_t cookie[4] = {0x21, 0x12, 0xA4, 0x42};
    for (int i = 0; i < 4; ++i) a[28 + i] = octets[i] ^ cookie[i];
    return a;
}

class PublicAddress : public ::testing::Test {
protected:
    PublicAddress()
        : responder_(loopback(1)),
          bed_([this](ServerDialogOptions& o) { o.stunPort = responder_.port(); }) {}

    void SetUp() override {
        ASSERT_TRUE(bed_.dialog->OnInitDialog());
        bed_.dialog->setStunServerText("127.0.0.1");
    }

    // Presses "Get Public IP" and takes the request at the responder.
    std::vector<std::uint8_t> ask() {
        // On a missing request this returns an empty vector after recording the failure, so the
        // caller must still check the size before using the bytes.
        bed_.dialog->onGetPublicIp();
        const std::optional<Datagram> request = responder_.receive();
        if (!request) {
            ADD_FAILURE() << "no request";
            return {};
        }
        EXPECT_EQ(request->bytes.size(), 20u);
        // The request has to leave from the dialog socket, because reply() sends the answers to
        // that port.
        EXPECT_EQ(request->port, bed_.dialog->dialogSocket().localPort());
        return request->bytes;
    }
    void reply(const std::vector<std::uint8_t>& bytes) {
        responder_.sendTo(loopback(1), bed_.dialog->dialogSocket().localPort(), bytes);
    }

    // Declared before bed_, whose options callback reads this site's port during construction.
    Site responder_;
    DialogBed bed_;
};

TEST_F(PublicAddress, AMatchingAnswerSetsTheAddressAndWritesTheSettingsFile) {
    const std::vector<std::uint8_t> request = ask();
    ASSERT_EQ(request.size(), 20u);
    EXPECT_EQ(request[0], 0x00);
    EXPECT_EQ(request[1], 0x01);
    EXPECT_EQ(getU32Be(request, 4), kStunMagicCookie);

    std::vector<std::uint8_t> wrongId = answer(request, ipv4FromOctets(198, 51, 100, 1));
    wrongId[19] ^= 0xFF;
    reply(wrongId);
    reply(answer(request, ipv4FromOctets(203, 0, 113, 77)));
    ASSERT_TRUE(bed_.pumpUntil([&] { return !bed_.dialog->publicAddressText().empty(); }));
    EXPECT_EQ(bed_.dialog->publicAddressText(), "203.0.113.77");
    EXPECT_EQ(slurp(bed_.settingsFile()), "203.0.113.77\r\n7002\r\n");

    // The same address again neither rewrites the file nor touches the field.
    std::filesystem::remove(bed_.settingsFile());
    reply(answer(request, ipv4FromOctets(203, 0, 113, 77)));
    // The condition is never true, so the dialog gets the full wait in which to react wrongly.
    bed_.pumpUntil([] { return false; }, 200ms);
    EXPECT_FALSE(std::filesystem::exists(bed_.settingsFile()));

    // An answer to an earlier press counts no more.
    const std::vector<std::uint8_t> second = ask();
    reply(answer(request, ipv4FromOctets(198, 51, 100, 2)));
    bed_.pumpUntil([] { return false; }, 200ms);
    EXPECT_EQ(bed_.dialog->publicAddressText(), "203.0.113.77");
    reply(answer(second, ipv4FromOctets(203, 0, 113, 78)));
    ASSERT_TRUE(bed_.pumpUntil([&] { return bed_.dialog->publicAddressText() == "203.0.113.78"; }));
    EXPECT_EQ(slurp(bed_.settingsFile()), "203.0.113.78\r\n7002\r\n");
}

TEST_F(PublicAddress, AnUnresolvableNameIsReportedAndNothingIsSent) {
    bed_.dialog->setStunServerText("");
    bed_.dialog->onGetPublicIp();
    EXPECT_EQ(bed_.view.boxes(), std::vector<std::string>{"Invalid URL:"});
    EXPECT_TRUE(responder_.quiet());
}

// coturn on loopback as the STUN server: the answer gives the address it saw, 127.0.0.1.
TEST(PublicAddressCoturn, AnswerFromARealStunServer) {
    if (::access("/usr/sbin/turnserver", X_OK) != 0 && ::access("/usr/bin/turnserver", X_OK) != 0) {
        BRISEL_SKIP_OR_FAIL("coturn is not installed (./run deps installs it)");
    }
    const std::uint16_t port = freePortRange(2);  // coturn also takes the port after it
    DialogBed bed([&](ServerDialogOptions& o) { o.stunPort = port; });
    const std::string portText = "--listening-port=" + std::to_string(port);
    const std::string pidFile = "--pidfile=" + (bed.dir() / "turnserver.pid").string();
    const std::string logFile = "--log-file=" + (bed.dir() / "turnserver.log").string();
    std::vector<std::string> args = {"turnserver",
                                     "-n",
                                     "--no-cli",
                                     "--no-tls",
                                     "--no-dtls",
                                     "--listening-ip=127.0.0.1",
                                     "--relay-ip=127.0.0.1",
                                     portText,
                                     "--stun-only",
                                     "--no-multicast-peers",
                                     pidFile,
                                     logFile,
                                     "--simple-log"};
    // The pointers refer to the strings in args, which must stay unchanged until the spawn; the
    // list ends with a null pointer.
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawnp(&pid, "turnserver", nullptr, nullptr, argv.data(), environ), 0);
    // As a local object it ends coturn on every way out, including a failed ASSERT that returns
    // early. It is declared after bed, so the process is reaped before bed, whose directory holds
    // its pid and log files, is destroyed.
    struct Reaper {
        pid_t pid;
        ~Reaper() {
            ::kill(pid, SIGTERM);
            for (int i = 0; i < 300; ++i) {  // at most 3 s, then for sure
                if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
                ::usleep(10000);
            }
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    } reaper{pid};

    // Wait (bounded) until coturn answers.
    Site probe(loopback(1));
    bool ready = false;
    for (int i = 0; i < 100 && !ready; ++i) {
        // A datagram sent before coturn listens is lost, so each round sends a new request; 100
        // rounds of 100 ms bound the wait to about 10 s.
        probe.sendTo(loopback(1), port, buildBindingRequest(newTransactionId()));
        ready = probe.receive(100ms).has_value();
    }
    ASSERT_TRUE(ready) << "coturn did not answer";

    ASSERT_TRUE(bed.dialog->OnInitDialog());
    bed.dialog->setStunServerText("127.0.0.1");
    bed.dialog->onGetPublicIp();
    ASSERT_TRUE(bed.pumpUntil([&] { return !bed.dialog->publicAddressText().empty(); }));
    EXPECT_EQ(bed.dialog->publicAddressText(), "127.0.0.1");
    EXPECT_EQ(slurp(bed.settingsFile()), "127.0.0.1\r\n7002\r\n");
}

}  // namespace
}  // namespace brisel
