// Shared helpers of the server's unit tests (header only): sites on loopback, a fake relay
// device that records register frames, a recording front end, a fake network, and a bed
// that runs the server dialog with a manual clock and free ports.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/wire/announcement.h"
#include "common/services/discovery.h"
#include "common/wire/ipv4_address.h"
#include "common/wire/packet.h"
#include "common/platform/clock.h"
#include "common/platform/message_queue.h"
#include "common/platform/udp_socket.h"
#include "common/wire/register_frame.h"
#include "server/server_dialog.h"
#include "server/server_messages.h"

namespace brisel::test {

using namespace std::chrono_literals;

inline std::uint32_t loopback(std::uint8_t last) {
    return ipv4FromOctets(127, 0, 0, last);
}

// A loopback address of this process's own (127.x.y.last, x and y from the pid), for sockets
// that must use a fixed port (4440) while other test processes run.
inline std::uint32_t processLoopback(std::uint8_t last) {
    const auto pid = static_cast<unsigned>(::getpid());
    return ipv4FromOctets(127, static_cast<std::uint8_t>(1 + (pid >> 8) % 250),
                          static_cast<std::uint8_t>(pid & 0xFF), last);
}

// `count` consecutive UDP ports that are free on every address right now.
inline std::uint16_t freePortRange(std::size_t count) {
    const auto pid = static_cast<unsigned>(::getpid());
    for (unsigned attempt = 0; attempt < 400; ++attempt) {
        const auto base = static_cast<std::uint16_t>(20000 + (pid * 131 + attempt * 977) % 40000);
        std::vector<UdpSocket> held;
        bool ok = true;
        for (std::size_t i = 0; i < count && ok; ++i) {
            UdpSocket s;
            ok = s.open().ok() && s.bind(0, static_cast<std::uint16_t>(base + i)).ok();
            if (ok) held.push_back(std::move(s));
        }
        if (ok) return base;
    }
    ADD_FAILURE() << "no free range of " << count << " ports";
    return 0;
}

struct Datagram {
    std::vector<std::uint8_t> bytes;
    std::uint32_t from = 0;
    std::uint16_t port = 0;
};

// A UDP socket on a loopback address: a client site, a STUN responder, an intruder.
class Site {
public:
    explicit Site(std::uint32_t address, std::uint16_t port = 0) {
        EXPECT_TRUE(socket_.open().ok());
        const SocketStatus s = socket_.bind(address, port);
        EXPECT_TRUE(s.ok()) << "bind " << formatIpv4(address) << ":" << port << " errno "
                            << s.error;
        address_ = address;
    }
    std::uint32_t address() const { return address_; }
    std::uint16_t port() const { return socket_.localPort(); }

    void sendTo(std::uint32_t address, std::uint16_t port, Bytes bytes) {
        socket_.sendTo(address, port, bytes);
    }
    // To the server on this host.
    void send(std::uint16_t serverPort, Bytes bytes) { sendTo(loopback(1), serverPort, bytes); }

    std::optional<Datagram> receive(std::chrono::milliseconds timeout = 3s) {
        std::vector<std::uint8_t> buffer(65536);
        const ReceiveResult r = socket_.receiveFrom(buffer, timeout);
        if (!r.received()) return std::nullopt;
        buffer.resize(r.byteCount);
        return Datagram{std::move(buffer), r.sourceAddressNet, r.sourcePort};
    }
    // Receives the next datagram and expects it to have the given opcode.
    std::vector<std::uint8_t> expect(char opcode, std::chrono::milliseconds timeout = 3s) {
        const std::optional<Datagram> d = receive(timeout);
        if (!d) {
            ADD_FAILURE() << "no '" << opcode << "' arrived at " << formatIpv4(address_);
            return {};
        }
        EXPECT_GE(d->bytes.size(), 3u);
        if (d->bytes.size() >= 3) {
            EXPECT_EQ(static_cast<char>(d->bytes[2]), opcode);
        }
        return d->bytes;
    }
    // True if nothing arrives within `wait`.
    bool quiet(std::chrono::milliseconds wait = 150ms) { return !receive(wait).has_value(); }

private:
    UdpSocket socket_;
    std::uint32_t address_ = 0;
};

inline PeerInfo sitePeer(const std::string& name, std::uint16_t enginePort = 14350) {
    PeerInfo p;
    p.name = SiteName(name);
    p.txChannelCount = 8;
    p.rxChannelCount = 8;
    p.deviceAddress = ipv4FromOctets(192, 168, 1, 100);
    p.enginePort = enginePort;
    return p;
}

// Nothing reached `site` before this barrier: the site logs in under a name of its own and the
// server's 'g' must be the next datagram it gets. The server handles datagrams in order and
// sends from one socket, so a wrong answer to anything the site sent before comes first.
// The login registers the name: use it where the test is done with the registry.
inline void expectNothingBeforeALogin(Site& site, std::uint16_t serverPort,
                                      const std::string& barrierName) {
    SCOPED_TRACE("the first datagram after the barrier login must be its 'g'");
    site.send(serverPort, build(Opcode::Login, 0, sitePeer(barrierName)));
    site.expect('g');
}

// The front end: records message boxes and log lines; thread-safe.
class RecordingView final : public ServerDialogView {
public:
    void messageBox(const std::string& text) override {
        std::lock_guard lock(mutex_);
        boxes_.push_back(text);
    }
    void logLineAppended(const std::string& line) override {
        std::lock_guard lock(mutex_);
        lines_.push_back(line);
    }
    void dialogEnded() override { ended_ = true; }
    std::vector<std::string> boxes() const {
        std::lock_guard lock(mutex_);
        return boxes_;
    }
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    bool ended() const { return ended_; }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> boxes_;
    std::vector<std::string> lines_;
    bool ended_ = false;
};

class FakeNetwork final : public NetworkEnvironment {
public:
    std::vector<AdapterInfo> list;
    std::optional<MacAddress> gatewayMac;
    std::vector<std::pair<std::uint32_t, std::string>> asked;

    std::vector<AdapterInfo> adapters() override { return list; }
    std::optional<MacAddress> neighbourMac(std::uint32_t addressNet,
                                           const std::string& ifname) override {
        asked.emplace_back(addressNet, ifname);
        return gatewayMac;
    }
};

inline AdapterInfo adapter(std::string name, AdapterKind kind, std::uint32_t address,
                           std::uint32_t gateway, MacAddress mac) {
    AdapterInfo a;
    a.name = std::move(name);
    a.kind = kind;
    a.addressNet = address;
    a.gatewayNet = gateway;
    a.mac = mac;
    a.macLength = 6;
    a.up = true;
    return a;
}

inline const MacAddress kAdapterMac{0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
inline const MacAddress kGatewayMac{0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};
inline const MacAddress kRelayMac{0x02, 0x00, 0x5E, 0x10, 0x02, 0x64};

// A relay device's register port: records every frame that reaches processLoopback(9):4440
// and applies it to a register file.
class FakeDevice {
public:
    FakeDevice() : site_(processLoopback(9), kDevicePort) {}
    std::uint32_t address() const { return site_.address(); }

    // Receives frames until `count` have arrived in all (false on time-out).
    bool collect(std::size_t count, std::chrono::milliseconds timeout = 3s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (frames.size() < count) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            std::optional<Datagram> d = site_.receive(left);
            if (!d) return false;
            apply(d->bytes);
            frames.push_back(std::move(d->bytes));
        }
        return true;
    }
    bool quiet(std::chrono::milliseconds wait = 150ms) { return site_.quiet(wait); }

    // The block of a single block-write frame: {register, data}.
    static std::pair<std::uint16_t, std::vector<std::uint8_t>> block(
        const std::vector<std::uint8_t>& frame) {
        auto commands = parseRegisterFrame(frame);
        if (!commands || commands->size() != 1) {
            ADD_FAILURE() << "not a single block write";
            return {};
        }
        const RegisterCommand& c = commands->front();
        return {c.reg, std::vector<std::uint8_t>(c.data.begin(), c.data.end())};
    }

    std::vector<std::vector<std::uint8_t>> frames;
    std::vector<std::uint16_t> registers = std::vector<std::uint16_t>(65536, 0);

private:
    void apply(const std::vector<std::uint8_t>& frame) {
        auto commands = parseRegisterFrame(frame);
        if (!commands) return;
        for (const RegisterCommand& c : *commands) {
            for (std::size_t i = 0; i + 1 < c.data.size(); i += 2) {
                registers[(c.reg + i / 2) & 0xFFFF] =
                    static_cast<std::uint16_t>((c.data[i] << 8) | c.data[i + 1]);
            }
        }
    }
    Site site_;
};

// The 88-byte announcement of a device, as the discovery listener would hand it over.
inline std::array<std::uint8_t, kAnnouncementSize> announcement(const std::string& name,
                                                                const std::string& id,
                                                                const MacAddress& mac,
                                                                std::uint8_t channels = 8) {
    AnnouncementFields f;
    f.mac = mac;
    f.fpgaVersion = {0x12, 0x05};
    f.txChannelCount = channels;
    f.rxChannelCount = channels;
    f.deviceId = id;
    f.name = name;
    return buildAnnouncement(f);
}

// The server dialog on loopback: manual clock for ticks and time-outs, free ports, its own
// settings directory, a fake network with one Ethernet adapter, no discovery listener.
class DialogBed {
public:
    // tweak: changes to the options; makeView: another front end than `view` (it must outlive
    // the bed).
    explicit DialogBed(const std::function<void(ServerDialogOptions&)>& tweak = {},
                       const std::function<ServerDialogView*(MessageQueue&)>& makeView = {}) {
        dir_ = std::filesystem::temp_directory_path() /
               ("brisel-server-" + std::to_string(::getpid()) + "-" +
                std::to_string(reinterpret_cast<std::uintptr_t>(this)));
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        network.list = {adapter("eth0", AdapterKind::Ethernet, ipv4FromOctets(192, 168, 1, 10),
                                ipv4FromOctets(192, 168, 1, 1), kAdapterMac)};
        network.gatewayMac = kGatewayMac;
        relayBase = freePortRange(32);
        options.settingsPath = dir_ / kSettingsFileName;
        options.dialogPort = 0;
        options.relayPortBase = relayBase;
        options.clock = &clock;
        options.pacing = &systemClock();
        options.network = &network;
        options.startDiscovery = false;
        // Lists for changes go out at once; the tests of their gap set it.
        options.listGapMs = 0;
        if (tweak) tweak(options);
        ServerDialogView* front = makeView ? makeView(queue) : &view;
        dialog = std::make_unique<CBrisel_ServerDlg>(queue, *front, options);
        queue.setHandler([this](Message& m) { return dialog->handleMessage(m); });
    }
    ~DialogBed() {
        dialog.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    const std::filesystem::path& dir() const { return dir_; }
    std::filesystem::path settingsFile() const { return dir_ / kSettingsFileName; }

    // OnInitDialog, then Start on a port the system picks; returns the service port.
    std::uint16_t initAndStart() {
        EXPECT_TRUE(dialog->OnInitDialog());
        dialog->setServicePortText("0");
        dialog->onStartStop();
        EXPECT_EQ(dialog->startStopCaption(), "Stop");
        EXPECT_TRUE(clock.waitForWaiters(1));  // the timeout watcher waits for its period
        return dialog->service().boundPort();
    }

    // Runs the queue on this thread until pred() holds (false after `timeout`).
    bool pumpUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 5s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            queue.dispatchPending();
            if (pred()) return true;
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(1ms);
        }
    }
    // Runs the queue until the log holds `line`.
    bool pumpUntilLogged(const std::string& line) {
        return pumpUntil([&] { return dialog->logText().find(line) != std::string::npos; });
    }
    std::size_t logCount(const std::string& line) const {
        std::size_t n = 0;
        for (const std::string& l : view.lines()) n += l == line;
        return n;
    }

    // Logs a site in under `name` and takes its 'g' and the 'h' that follows.
    void login(Site& site, std::uint16_t servicePort, const std::string& name,
               std::uint16_t enginePort = 14350) {
        site.send(servicePort, build(Opcode::Login, 0, sitePeer(name, enginePort)));
        site.expect('g');
        site.expect('h');
    }
    // "alpha" and "beta" logged in, and alpha's list with beta taken.
    void loginBoth(Site& alpha, Site& beta, std::uint16_t servicePort) {
        login(alpha, servicePort, "alpha");
        login(beta, servicePort, "beta");
        alpha.expect('h');
    }

    // A device announced from `address`, handed over as the discovery listener does.
    void announce(std::uint32_t address, const std::string& name, const MacAddress& mac,
                  std::size_t length = kAnnouncementSize, std::uint8_t channels = 8) {
        const auto bytes = announcement(name, "ID-" + name, mac, channels);
        DiscoveryNotice notice;
        notice.senderAddress = address;
        notice.byteCount = static_cast<std::uint32_t>(length);
        notice.data = bytes.data();
        queue.send(WM_DISCOVERY_DATAGRAM, 0, reinterpret_cast<std::intptr_t>(&notice));
    }

    ManualClock clock{1000};
    MessageQueue queue;
    RecordingView view;
    FakeNetwork network;
    std::uint16_t relayBase = 0;
    ServerDialogOptions options;
    std::unique_ptr<CBrisel_ServerDlg> dialog;

private:
    std::filesystem::path dir_;
};

}  // namespace brisel::test
