/*
 * Runs the device as one loop that sleeps until a frame, a stop signal or the core's next
 * deadline, then passes frames and the current time to the core. The core sends through a callback
 * into the packet socket. A control server, if asked for, answers queries from the same core, so
 * both sides hold coreLock while they work with its changing state. Start-up order matters: the
 * stop signals are blocked before the control server starts, and the ready line comes last.
 */
#include "device/device_runner.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <vector>

#include "common/wire/ipv4_address.h"
#include "common/platform/stop_signals.h"
#include "device/control_socket.h"
#include "device/device_status.h"
#include "device/packet_socket.h"

namespace brisel {

namespace {

constexpr std::size_t kReceiveBuffer = 65536;
// Caps one batch of frames, so that under a steady flood the loop still gets back to the stop
// signals and the core's deadlines.
constexpr int kFramesPerWakeup = 256;
constexpr int kMaxConsecutiveSocketErrors = 100;

// Monotonic time does not jump when the wall clock is set, so deadlines computed from it stay
// valid.
Nanos monotonicNow() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return Nanos{ts.tv_sec} * kSecond + ts.tv_nsec;
}

}  // namespace

DeviceConfig deviceConfigFrom(const DeviceOptions& options, const MacAddress& interfaceMac) {
    DeviceConfig config;
    config.mac = options.mac.value_or(interfaceMac);
    config.address = options.address;
    config.name = options.name;
    config.deviceId = options.deviceId;
    config.fpgaVersion = options.fpgaVersion;
    config.txChannelCount = options.txChannelCount;
    config.rxChannelCount = options.rxChannelCount;
    // The conversion to Nanos comes before the multiplication, since the longest interval, 3600000
    // ms, is 3.6e12 ns and would not fit 32 bits.
    config.announceInterval = Nanos{options.announceIntervalMs} * kMillisecond;
    // A rate of 100 gives a packet every 10 ms. The rate must not be zero, which parseCommandLine
    // ensures.
    config.packetInterval = kSecond / options.packetRate;
    return config;
}

// The caller must hold the lock on the core. Bad requests are answered with a line of text that
// starts with "error:", so the asker always gets a reply. Words after the expected ones are
// ignored.
std::string answerControlRequest(const DeviceCore& core, const std::string& request) {
    std::istringstream words(request);
    std::string verb;
    words >> verb;
    if (verb == "status") return renderStatusJson(core);
    if (verb == "registers") {
        std::string first;
        std::uint32_t count = 0;
        if (words >> first >> count) {
            // Rebuilding the command line's form lets both share one set of range checks:
            // "registers 0400 32" becomes "0400:32", and a count of 0 is refused there.
            if (const auto range = parseRegisterRange(first + ":" + std::to_string(count))) {
                return renderRegisters(core, range->first, range->second);
            }
        }
        return "error: expected 'registers NNNN COUNT' within the register file\n";
    }
    return "error: unknown request '" + request + "'\n";
}

int runDevice(const DeviceOptions& options) {
    PacketSocket socket(options.interfaceName);
    if (!socket.ok()) {
        std::cerr << "brisel-device: " << socket.error() << '\n';
        return 1;
    }
    std::mutex coreLock;  // the packet loop and the control thread take turns with the core
    // The callback refers to the socket, which is declared first and is therefore destroyed after
    // the core.
    DeviceCore core(deviceConfigFrom(options, socket.interfaceMac()),
                    [&socket](Bytes frame) { socket.send(frame); });

    // SIGINT and SIGTERM are taken through a signalfd by the packet loop; every thread started
    // from here on inherits the blocked mask.
    const int signalFd = takeStopSignals(/*nonBlocking=*/true);
    if (signalFd < 0) {
        std::cerr << "brisel-device: cannot take SIGINT and SIGTERM: " << std::strerror(errno)
                  << '\n';
        return 1;
    }

    // Declared after the core and its lock, so that on every return it is destroyed before the two
    // objects its handler refers to.
    std::unique_ptr<ControlServer> control;
    if (!options.controlPath.empty()) {
        control = std::make_unique<ControlServer>(options.controlPath,
                                                  [&core, &coreLock](const std::string& request) {
                                                      std::lock_guard lock(coreLock);
                                                      return answerControlRequest(core, request);
                                                  });
        if (!control->ok()) {
            std::cerr << "brisel-device: " << control->error() << '\n';
            ::close(signalFd);
            return 1;
        }
        control->start();
    }

    const DeviceConfig& config = core.config();
    // std::endl flushes, so a program that waits for this line through a pipe sees it at once.
    std::cout << "device " << config.name << " ready on " << options.interfaceName << ' '
              << formatIpv4(config.address) << ' ' << formatMac(config.mac) << std::endl;

    std::vector<std::uint8_t> buffer(kReceiveBuffer);
    int status = 0;
    int socketErrors = 0;
    {
        std::lock_guard lock(coreLock);
        core.advance(monotonicNow());
    }
    for (;;) {
        Nanos wait = 0;
        {
            std::lock_guard lock(coreLock);
            // An overdue deadline gives a negative wait, which ppoll would refuse as invalid; zero
            // makes it return at once instead. The lock is dropped before the sleep, or control
            // requests would have to wait it out.
            wait = std::max<Nanos>(0, core.nextDeadline() - monotonicNow());
        }
        const timespec timeout{static_cast<time_t>(wait / kSecond),
                               static_cast<long>(wait % kSecond)};
        pollfd fds[2] = {{signalFd, POLLIN, 0}, {socket.fd(), POLLIN, 0}};
        const int ready = ::ppoll(fds, 2, &timeout, nullptr);
        // An interrupted wait is no failure: it skips the checks for ready descriptors and goes
        // straight to advance().
        if (ready < 0 && errno != EINTR) {
            std::cerr << "brisel-device: poll: " << std::strerror(errno) << '\n';
            status = 1;
            break;
        }
        if (ready > 0 && fds[0].revents != 0) break;  // SIGINT or SIGTERM: stop cleanly
        if (ready > 0 && (fds[1].revents & (POLLERR | POLLNVAL)) != 0) {
            int error = 0;
            socklen_t length = sizeof error;
            ::getsockopt(socket.fd(), SOL_SOCKET, SO_ERROR, &error, &length);
            // Reading SO_ERROR has cleared the pending error, so the loop can carry on. Only the
            // 101st error event with no readable wakeup in between ends the run, while an invalid
            // descriptor ends it at once.
            if ((fds[1].revents & POLLNVAL) != 0 || ++socketErrors > kMaxConsecutiveSocketErrors) {
                std::cerr << "brisel-device: interface " << options.interfaceName
                          << " failed: " << std::strerror(error) << '\n';
                status = 1;
                break;
            }
        }
        if (ready > 0 && (fds[1].revents & POLLIN) != 0) {
            socketErrors = 0;
            for (int i = 0; i < kFramesPerWakeup; ++i) {
                const auto received = socket.receive(buffer);
                if (!received) break;
                // Taken per frame and not per batch, so a control request can get in between two
                // frames.
                std::lock_guard lock(coreLock);
                core.handleFrame(Bytes(buffer).first(received->size), monotonicNow(),
                                 received->checksumNotReady);
            }
        }
        std::lock_guard lock(coreLock);
        // Runs after every wakeup, whether by frame or timeout, so due work is not held up by
        // traffic.
        core.advance(monotonicNow());
    }
    if (control) control->stop();
    ::close(signalFd);
    return status;
}

}  // namespace brisel
