// A client dialog on loopback, with the devices and the server around it played by the test.
//
// Every test gets its own block 127.A.B.0/24 (A and B drawn at random), so that tests running
// in parallel never share an address or a port: the PC's LAN address is .1, the server .9,
// devices .10 and up, peers .20 and up. The dialog runs its queue on a thread of its own with
// a ManualClock (the engine's login and keep-alive waits, the reconnect timer); the pauses
// between device writes are real. A FakeDevice binds UDP port 4440 of its address and records
// every register frame; it does not forward anything: the test plays the server and the peers
// by sending rendezvous packets straight to the engine socket from their own addresses. Every
// wait is bounded in real time.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "client/client_dialog.h"
#include "client/dialog_controls.h"
#include "common/wire/announcement.h"
#include "common/services/discovery.h"
#include "common/wire/ipv4_address.h"
#include "common/wire/packet.h"
#include "common/platform/clock.h"
#include "common/platform/message_queue.h"
#include "common/platform/udp_socket.h"
#include "common/wire/raw_frame.h"
#include "common/wire/register_frame.h"

namespace brisel::test {

using namespace std::chrono_literals;

inline constexpr auto kRealTimeout = 10s;  // "did not hang" bound of every wait

// Polls `condition` every few milliseconds until it holds or the real-time bound passes.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds bound = kRealTimeout) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
}

// This test's address block.
class TestNet {
public:
    TestNet() {
        std::random_device rd;
        a_ = static_cast<std::uint8_t>(16 + rd() % 230);
        b_ = static_cast<std::uint8_t>(1 + rd() % 250);
    }
    std::uint32_t at(std::uint8_t d) const { return ipv4FromOctets(127, a_, b_, d); }
    std::uint32_t lan() const { return at(1); }
    std::uint32_t server() const { return at(9); }
    std::uint32_t device(int i) const { return at(static_cast<std::uint8_t>(10 + i)); }
    std::uint32_t peer(int i) const { return at(static_cast<std::uint8_t>(20 + i)); }
    std::uint32_t gateway() const { return at(254); }

private:
    std::uint8_t a_;
    std::uint8_t b_;
};

inline constexpr MacAddress kAdapterMac{0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0x01};
inline constexpr MacAddress kGatewayMac{0x02, 0x60, 0x61, 0x62, 0x63, 0x64};

class FakeNetwork final : public NetworkEnvironment {
public:
    explicit FakeNetwork(const TestNet& net) {
        AdapterInfo adapter;
        adapter.name = "test0";
        adapter.index = 2;
        adapter.kind = AdapterKind::Ethernet;
        adapter.mac = kAdapterMac;
        adapter.macLength = 6;
        adapter.addressNet = net.lan();
        adapter.netmaskNet = ipv4FromOctets(255, 255, 255, 0);
        adapter.gatewayNet = net.gateway();
        adapter.up = true;
        list.push_back(adapter);
    }
    std::vector<AdapterInfo> adapters() override { return list; }
    std::optional<MacAddress> neighbourMac(std::uint32_t, const std::string&) override {
        return gatewayMac;
    }
    std::vector<AdapterInfo> list;
    std::optional<MacAddress> gatewayMac = kGatewayMac;
};

// One register write as a device took it.
struct RegisterWrite {
    std::uint16_t reg = 0;
    std::vector<std::uint8_t> data;
};

// One raw frame the client wrote to register 0x0EFF, read as the device puts it on the wire.
struct RawSend {
    std::uint32_t destination = 0;
    std::uint16_t destinationPort = 0;
    std::uint32_t source = 0;
    std::uint16_t sourcePort = 0;
    MacAddress destinationMac{};
    std::vector<std::uint8_t> payload;
    char opcode() const { return payload.size() > 2 ? static_cast<char>(payload[2]) : '\0'; }
};

class FakeDevice {
public:
    FakeDevice(std::uint32_t address, std::string name, std::uint8_t tx = 8, std::uint8_t rx = 8,
               MacAddress mac = {0x02, 0xDE, 0x00, 0x00, 0x00, 0x10}, bool listen = true)
        : address_(address), name_(std::move(name)), tx_(tx), rx_(rx), mac_(mac) {
        if (!listen) return;  // only announces
        EXPECT_TRUE(socket_.open());
        EXPECT_TRUE(socket_.bind(address, kDevicePort));
        thread_ = std::thread([this] { run(); });
    }
    ~FakeDevice() {
        stop_.set();
        if (thread_.joinable()) thread_.join();
    }

    std::uint32_t address() const { return address_; }
    const std::string& name() const { return name_; }
    const MacAddress& mac() const { return mac_; }

    std::array<std::uint8_t, kAnnouncementSize> announcement() const {
        AnnouncementFields f;
        f.mac = mac_;
        f.fpgaVersion = {0x12, 0x05};
        f.txChannelCount = tx_;
        f.rxChannelCount = rx_;
        f.deviceId = "ID-" + name_;
        f.name = name_;
        return buildAnnouncement(f);
    }

    std::vector<RegisterWrite> writes() const {
        std::lock_guard lock(mutex_);
        return writes_;
    }
    std::vector<RegisterWrite> writesTo(std::uint16_t reg) const {
        std::vector<RegisterWrite> out;
        for (RegisterWrite& w : writes())
            if (w.reg == reg) out.push_back(std::move(w));
        return out;
    }
    // Register writes other than raw frames, in order.
    std::vector<RegisterWrite> registerWrites() const {
        std::vector<RegisterWrite> out;
        for (RegisterWrite& w : writes())
            if (w.reg != kRawTransmitRegister) out.push_back(std::move(w));
        return out;
    }
    std::vector<RawSend> rawSends(char opcode = 0) const {
        std::vector<RawSend> out;
        for (const RegisterWrite& w : writesTo(kRawTransmitRegister)) {
            auto frame = parseRawFrame(w.data);
            if (!frame || !frame->isIpv4Udp) continue;
            RawSend s{
                frame->destinationAddressNet, frame->destinationPort,
                frame->sourceAddressNet,      frame->sourcePort,
                frame->destinationMac,        {frame->udpPayload.begin(), frame->udpPayload.end()}};
            if (opcode == 0 || s.opcode() == opcode) out.push_back(std::move(s));
        }
        return out;
    }
    std::vector<RawSend> waitForRawSends(char opcode, std::size_t n = 1) const {
        std::vector<RawSend> out;
        eventually([&] { return (out = rawSends(opcode)).size() >= n; });
        return out;
    }
    // Every register frame that reached this device's socket before the call has been recorded
    // when it returns true: a frame that a socket of the test sends after them is waited for.
    // The frame writes kSettleRegister, which the client never writes.
    static constexpr std::uint16_t kSettleRegister = 0x0FFE;
    bool settle() {
        UdpSocket socket;
        if (!socket.open() || !socket.bind(ipv4FromOctets(127, 0, 0, 1), 0)) return false;
        std::array<std::uint8_t, kMaxRegisterFrame> frame{};
        const std::uint8_t marker[2] = {0x5E, 0x77};
        const std::size_t length = buildBlockWrite(kSettleRegister, Bytes(marker, 2), frame);
        const std::size_t before = writesTo(kSettleRegister).size();
        socket.sendTo(address_, kDevicePort, Bytes(frame.data(), length));
        return eventually([&] { return writesTo(kSettleRegister).size() > before; });
    }
    std::size_t writeCount() const {
        std::lock_guard lock(mutex_);
        return writes_.size();
    }
    void forget() {
        std::lock_guard lock(mutex_);
        writes_.clear();
    }

private:
    void run() {
        std::vector<std::uint8_t> buffer(2048);
        for (;;) {
            ReceiveResult r = socket_.receiveFrom(buffer, stop_);
            if (r.status == ReceiveStatus::Interrupted) return;
            if (!r.received()) continue;
            auto commands = parseRegisterFrame(Bytes(buffer.data(), r.byteCount));
            if (!commands) continue;
            std::lock_guard lock(mutex_);
            for (const RegisterCommand& c : *commands) {
                writes_.push_back({c.reg, {c.data.begin(), c.data.end()}});
            }
        }
    }

    std::uint32_t address_;
    std::string name_;
    std::uint8_t tx_;
    std::uint8_t rx_;
    MacAddress mac_;
    UdpSocket socket_;
    Event stop_{Event::Reset::Manual};
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<RegisterWrite> writes_;
};

// A UDP socket that plays the server or a peer: it sends to the engine socket from its own
// address, and receives what reaches it.
class Endpoint {
public:
    Endpoint(std::uint32_t address, std::uint16_t port) : address_(address) {
        EXPECT_TRUE(socket_.open());
        EXPECT_TRUE(socket_.bind(address, port));
    }
    std::uint32_t address() const { return address_; }
    std::uint16_t port() const { return socket_.localPort(); }
    void sendTo(std::uint32_t address, std::uint16_t port, Bytes packet) {
        socket_.sendTo(address, port, packet);
    }

private:
    std::uint32_t address_;
    UdpSocket socket_;
};

class RecordingView final : public ClientDialogView {
public:
    explicit RecordingView(MessageQueue& queue) : queue_(queue) {}
    void show(std::string_view text, MessageIcon icon) override {
        std::lock_guard lock(mutex_);
        boxes_.emplace_back(text);
        icons_.push_back(icon);
    }
    // Yes/No boxes are recorded apart from the message boxes and answered with `answerYes`.
    bool askYesNo(std::string_view text) override {
        std::lock_guard lock(mutex_);
        questions_.emplace_back(text);
        return answerYes.load();
    }
    void dialogEnded() override {
        ended = true;
        queue_.shutdown();
    }
    std::vector<std::string> questions() const {
        std::lock_guard lock(mutex_);
        return questions_;
    }
    std::vector<std::string> boxes() const {
        std::lock_guard lock(mutex_);
        return boxes_;
    }
    std::vector<MessageIcon> icons() const {
        std::lock_guard lock(mutex_);
        return icons_;
    }
    bool waitForBox(const std::string& text) const {
        return eventually([&] {
            for (const std::string& b : boxes())
                if (b == text) return true;
            return false;
        });
    }
    std::atomic<bool> ended{false};
    std::atomic<bool> answerYes{false};

private:
    MessageQueue& queue_;
    mutable std::mutex mutex_;
    std::vector<std::string> boxes_;
    std::vector<std::string> questions_;
    std::vector<MessageIcon> icons_;
};

// A site record as the server lists it.
inline PeerInfo siteRecord(const std::string& name, std::uint32_t publicAddress,
                           std::uint16_t publicPort, std::uint32_t deviceAddress = 0,
                           std::uint8_t tx = 8, std::uint8_t rx = 8) {
    PeerInfo p;
    p.name = SiteName(name);
    p.txChannelCount = tx;
    p.rxChannelCount = rx;
    p.gatewayTag = {0x10, 0x20, 0x30, 0x40};
    p.deviceAddress = deviceAddress;
    p.enginePort = 14341;
    p.publicAddress = publicAddress;
    p.publicPort = publicPort;
    return p;
}

// The message a test uses to run code on the dialog's thread: lParam points to the function.
inline constexpr std::uint32_t kWmTestCall = 0x8F00;

class ClientHarness {
public:
    explicit ClientHarness(ClientDialogOptions options = {}, bool init = true)
        : network(net), view(queue) {
        dir = std::filesystem::temp_directory_path() /
              ("brisel_client_dialog_" + std::to_string(::getpid()) + "_" +
               std::to_string(reinterpret_cast<std::uintptr_t>(this)));
        std::filesystem::create_directories(dir);
        options.settingsPath = dir / "server.txt";
        options.clock = &clock;
        options.pacing = &systemClock();
        options.network = &network;
        options.startDiscovery = false;
        if (!options.random) {
            options.random = [this] { return nextRandom++; };
        }
        this->options = std::move(options);
        if (init) start();
    }
    ~ClientHarness() {
        queue.shutdown();
        if (runner.joinable()) runner.join();
        dialog.reset();
        std::filesystem::remove_all(dir);
    }

    // Creates the dialog, runs OnInitDialog and starts the queue's thread.
    void start() {
        dialog = std::make_unique<CBrisel_ClientDlg>(queue, view, options);
        queue.setHandler([this](Message& m) -> std::intptr_t {
            if (m.id == kWmTestCall) {
                (*reinterpret_cast<std::function<void()>*>(m.lParam))();
                return 0;
            }
            const std::intptr_t result = dialog->handleMessage(m);
            std::lock_guard lock(handledMutex_);
            ++handled_[m.id];
            return result;
        });
        dialog->OnInitDialog();
        runner = std::thread([this] { queue.run(); });
    }

    // How many messages with this id the dialog has handled so far.
    std::size_t handled(std::uint32_t id) const {
        std::lock_guard lock(handledMutex_);
        const auto it = handled_.find(id);
        return it == handled_.end() ? 0 : it->second;
    }

    // Runs f on the dialog's thread and returns its result.
    template <class F>
    auto onDialog(F f) -> decltype(f(std::declval<CBrisel_ClientDlg&>())) {
        using R = decltype(f(std::declval<CBrisel_ClientDlg&>()));
        if constexpr (std::is_void_v<R>) {
            std::function<void()> call = [&] { f(*dialog); };
            queue.send(kWmTestCall, 0, reinterpret_cast<std::intptr_t>(&call));
        } else {
            std::optional<R> result;
            std::function<void()> call = [&] { result.emplace(f(*dialog)); };
            queue.send(kWmTestCall, 0, reinterpret_cast<std::intptr_t>(&call));
            return std::move(*result);
        }
    }
    // Waits until the condition, evaluated on the dialog's thread, holds.
    template <class F>
    bool waitOnDialog(F condition) {
        return eventually([&] { return onDialog(condition); });
    }

    // A device announces itself (the discovery listener's notice).
    void announce(const FakeDevice& device) {
        auto bytes = device.announcement();
        DiscoveryNotice notice{device.address(), static_cast<std::uint32_t>(bytes.size()), 0,
                               bytes.data()};
        queue.send(WM_DISCOVERY_DATAGRAM, 0, reinterpret_cast<std::intptr_t>(&notice));
    }

    std::uint16_t enginePort() {
        return onDialog([](CBrisel_ClientDlg& d) { return d.engine().port(); });
    }

    // Sends a rendezvous packet to the engine socket from an endpoint.
    void toEngine(Endpoint& from, Bytes packet) { from.sendTo(net.lan(), enginePort(), packet); }

    // The login road up to the registered site: announce, choose row 1, type the server,
    // Login, 'g' from the server. Returns the own record the server registered.
    PeerInfo logIn(FakeDevice& device, Endpoint& server, std::uint16_t publicPort = 40001) {
        announce(device);
        onDialog([](CBrisel_ClientDlg& d) { d.ChooseCurrentDevice(0); });
        onDialog([&](CBrisel_ClientDlg& d) {
            d.setServerAddressField(ntohlOf(server.address()));
            d.setServerPortField(std::to_string(server.port()));
            d.OnLogin();
        });
        auto logins = device.waitForRawSends('e');
        EXPECT_FALSE(logins.empty());
        PeerInfo own = logins.empty() ? PeerInfo{} : readPeerInfo(logins.back().payload).value();
        own.publicAddress = ipv4FromOctets(198, 51, 100, 7);
        own.publicPort = publicPort;
        toEngine(server, build(Opcode::LoginAccepted, 0, own));
        EXPECT_TRUE(waitOnDialog([](CBrisel_ClientDlg& d) { return d.engine().loggedIn(); }));
        return own;
    }

    // Every rendezvous packet sent to the engine from `from` before the call has been handled,
    // and every device write made before its handling has reached `device`, when it returns
    // true: the engine handles datagrams in order, hands route packets to the dialog as sent
    // messages and answers a 'z' with '{' through the device, from the dialog socket that every
    // device write leaves from.
    bool syncThroughEngine(Endpoint& from, const FakeDevice& device) {
        const std::size_t answers = device.rawSends('{').size();
        toEngine(from, build(Opcode::LinkKeepAlive, 0, PeerInfo{}));
        return device.waitForRawSends('{', answers + 1).size() == answers + 1;
    }

    // The server's client list.
    void sendList(Endpoint& server, const std::vector<PeerInfo>& sites) {
        toEngine(server, buildClientList(sites));
    }

    static std::uint32_t ntohlOf(std::uint32_t net) {
        return (std::uint32_t{ipv4Octet(net, 0)} << 24) | (std::uint32_t{ipv4Octet(net, 1)} << 16) |
               (std::uint32_t{ipv4Octet(net, 2)} << 8) | std::uint32_t{ipv4Octet(net, 3)};
    }

    TestNet net;
    ManualClock clock;
    MessageQueue queue{clock};
    FakeNetwork network;
    RecordingView view;
    ClientDialogOptions options;
    std::filesystem::path dir;
    unsigned nextRandom = 0;
    std::unique_ptr<CBrisel_ClientDlg> dialog;
    std::thread runner;

private:
    mutable std::mutex handledMutex_;
    std::map<std::uint32_t, std::size_t> handled_;
};

}  // namespace brisel::test
