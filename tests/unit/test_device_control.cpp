// The emulated device's control interface: the requests it answers, the ones it refuses, and
// a socket peer that misbehaves (says nothing, or never ends its line).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "device/control_socket.h"
#include "device/device_runner.h"
#include "device/device_status.h"
#include "device_test_support.h"

namespace brisel {
namespace {

using namespace std::chrono_literals;

bool startsWith(const std::string& text, const std::string& head) {
    return text.compare(0, head.size(), head) == 0;
}

TEST(DeviceControl, AnswersStatusAndRegistersAndRefusesEverythingElse) {
    test::TestDevice device(test::deviceConfig("Stage", 20));
    EXPECT_TRUE(startsWith(answerControlRequest(device.core, "status"), "{"));
    EXPECT_TRUE(startsWith(answerControlRequest(device.core, "registers 001f 1"), "001f: 7072"));
    EXPECT_TRUE(startsWith(answerControlRequest(device.core, "registers ffff 1"), "ffff: 0000"));
    // A count beyond the file reads up to its last register (and wraps nowhere).
    EXPECT_EQ(renderRegisters(device.core, 0xfff8, 0xFFFFFFFFu),
              "fff8: 0000 0000 0000 0000 0000 0000 0000 0000\n");

    const char* refused[] = {
        "",                         // empty line
        "bogus",                    // unknown word
        "STATUS",                   // words are case-sensitive
        "registers",                // both arguments missing
        "registers 0400",           // COUNT missing
        "registers zz 1",           // not hex
        "registers 10000 1",        // beyond the last register
        "registers ffff 2",         // runs past the last register
        "registers 0400 0",         // nothing to read
        "registers 0400 -1",        // a negative count
        "registers 0 99999999999",  // a count beyond 32 bits
    };
    for (const char* request : refused) {
        EXPECT_TRUE(startsWith(answerControlRequest(device.core, request), "error: "))
            << '"' << request << '"';
    }
}

class ControlSocketBed : public ::testing::Test {
protected:
    void SetUp() override {
        path_ = (std::filesystem::temp_directory_path() /
                 ("brisel-control-" + std::to_string(::getpid()) + ".sock"))
                    .string();
        server_ = std::make_unique<ControlServer>(path_, [this](const std::string& request) {
            std::lock_guard lock(mutex_);
            requests_.push_back(request);
            return "got [" + request + "]\n";
        });
        ASSERT_TRUE(server_->ok()) << server_->error();
        server_->start();
    }
    void TearDown() override { server_.reset(); }

    std::optional<std::string> ask(const std::string& request) {
        std::string error;
        auto answer = controlRequest(path_, request, 10s, error);
        EXPECT_TRUE(answer.has_value()) << error;
        return answer;
    }
    // A connected peer that has sent nothing.
    int connectSilently() {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
        EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        return fd;
    }

    std::vector<std::string> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }

    std::string path_;
    std::mutex mutex_;
    std::vector<std::string> requests_;
    std::unique_ptr<ControlServer> server_;
};

// A request line that never ends is cut: the device takes its head only (the asking side may
// see its connection reset, having sent more than was read) and goes on serving.
TEST_F(ControlSocketBed, ALineThatNeverEndsIsCut) {
    std::string error;
    controlRequest(path_, std::string(5000, 'x'), 10s, error);
    EXPECT_EQ(ask("status"), "got [status]\n");
    const std::vector<std::string> seen = requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_GE(seen[0].size(), 256u);
    EXPECT_LT(seen[0].size(), 512u);
    EXPECT_EQ(seen[0], std::string(seen[0].size(), 'x'));
}

// A peer that connects and says nothing holds the one worker for a bounded time only: the
// next request is answered, and stopping the device does not wait for the silent peer.
TEST_F(ControlSocketBed, ASilentPeerDoesNotStopTheInterface) {
    const int silent = connectSilently();
    EXPECT_EQ(ask("status"), "got [status]\n");
    const int another = connectSilently();
    server_.reset();  // stops and joins the worker
    EXPECT_FALSE(std::filesystem::exists(path_));
    ::close(silent);
    ::close(another);
}

}  // namespace
}  // namespace brisel
