/*
 * Checks how announcements become entries in a device table, and how a listener thread receives
 * datagrams from a multicast group and hands them to a message queue. The table tests call
 * AddAnnouncedDevice with notices made by hand. The listener tests send real multicast over
 * loopback, with a FakeDialog or a bare MessageQueue at the receiving end. They follow one order:
 * start, wait until the listener listens, announce, wait for the notice, stop. The dialog's table
 * may be read only after the dialog has been closed, because until then its own thread writes to
 * it.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "common/wire/announcement.h"
#include "common/services/discovery.h"
#include "common/platform/udp_socket.h"
#include "tests/skip_or_fail.h"

namespace brisel {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kLoopback = ipv4FromOctets(127, 0, 0, 1);
constexpr std::uint32_t kClientNotice = 1038;   // the client's WM_DISCOVERY_DATAGRAM
constexpr std::uint32_t kServerNotice = 11032;  // the server's WM_DISCOVERY_DATAGRAM

// The id is derived from the name, so devices with different names also differ in their id.
AnnouncementFields deviceFields(const std::string& name) {
    AnnouncementFields f;
    f.mac = {0x02, 0x00, 0x5E, 0x10, 0x20, 0x30};
    f.fpgaVersion = {0x12, 0x05};
    f.txChannelCount = 8;
    f.rxChannelCount = 4;
    f.deviceId = "ID-" + name;
    f.name = name;
    return f;
}

// Copies the announcement into a vector so that tests can shorten, extend or damage it.
std::vector<std::uint8_t> announcementBytes(const AnnouncementFields& f) {
    const auto a = buildAnnouncement(f);
    return {a.begin(), a.end()};
}

// The notice only points into `bytes`, so the vector must outlive it and must not be resized while
// the notice is in use. A temporary passed here would leave the pointer dangling.
DiscoveryNotice noticeOf(const std::vector<std::uint8_t>& bytes, std::uint32_t sender) {
    return DiscoveryNotice{sender, static_cast<std::uint32_t>(bytes.size()), portToNet(5000),
                           bytes.data()};
}

// ---- the device table ----

TEST(DeviceTable, AcceptsOnlyExactAnnouncements) {
    const auto good = announcementBytes(deviceFields("Desk"));
    std::vector<std::vector<std::uint8_t>> bad;
    bad.emplace_back(good.begin(), good.end() - 1);  // 87 bytes
    bad.push_back(good);
    bad.back().push_back(0);  // 89 bytes
    // Changes one of the first six bytes at a time while the length stays at 88, so each of the
    // six has to be checked for a datagram to be refused.
    for (std::size_t i = 0; i < 6; ++i) {
        bad.push_back(good);
        bad.back()[i] = static_cast<std::uint8_t>(bad.back()[i] + 1);
    }
    DeviceTable table;
    for (const auto& bytes : bad) {
        const DiscoveryNotice n = noticeOf(bytes, ipv4FromOctets(10, 0, 0, 5));
        EXPECT_FALSE(AddAnnouncedDevice(table, 0, &n)) << bytes.size() << " bytes";
    }
    EXPECT_TRUE(table.empty());

    // Error notices carry a text, not a notice, and are ignored.
    EXPECT_FALSE(AddAnnouncedDevice(
        table, -1, reinterpret_cast<const DiscoveryNotice*>(kDiscoveryBindFailedText)));
    const DiscoveryNotice n = noticeOf(good, ipv4FromOctets(10, 0, 0, 5));
    // Here the notice is valid and only the code is wrong. Nothing but code 0 marks a datagram, so
    // a positive value is refused just like -1.
    EXPECT_FALSE(AddAnnouncedDevice(table, 104, &n));
    EXPECT_FALSE(AddAnnouncedDevice(table, 0, nullptr));
    EXPECT_TRUE(table.empty());
}

TEST(DeviceTable, RecordTakesEveryFieldFromTheAnnouncement) {
    struct Case {
        AnnouncementFields fields;
        const char* version;
    };
    // Takes the fields to their extremes: an empty name, the highest and the lowest channel count,
    // and version digits above 9.
    AnnouncementFields unnamed = deviceFields("");
    unnamed.fpgaVersion = {0x1A, 0x0F};
    unnamed.txChannelCount = 255;
    unnamed.rxChannelCount = 0;
    DeviceTable table;
    std::uint8_t last = 1;
    // Each half byte of the version becomes the character '0' plus its value, not a hex letter. So
    // 0x1A 0x0F reads "1:0?", because '0' + 10 is ':' and '0' + 15 is '?'.
    for (const Case& c : {Case{deviceFields("Stage Left"), "1205"}, Case{unnamed, "1:0?"}}) {
        const auto bytes = announcementBytes(c.fields);
        // Each case gets its own address, .2 and then .3, since a second announcement from a known
        // address would be refused.
        const std::uint32_t address = ipv4FromOctets(192, 168, 1, ++last);
        const DiscoveryNotice n = noticeOf(bytes, address);
        ASSERT_TRUE(AddAnnouncedDevice(table, 0, &n));
        const CLocalDevice& d = *table.at(address);
        EXPECT_EQ(d.name, c.fields.name);
        EXPECT_EQ(d.deviceId, c.fields.deviceId);
        EXPECT_EQ(d.fpgaVersion, c.version);
        EXPECT_EQ(d.address, address);
        EXPECT_EQ(d.mac, c.fields.mac);
        EXPECT_EQ(d.txChannelCount, c.fields.txChannelCount);
        EXPECT_EQ(d.rxChannelCount, c.fields.rxChannelCount);
    }
    EXPECT_EQ(table.size(), 2u);
}

TEST(DeviceTable, FirstAnnouncementOfAnAddressWinsAndAddressesAreTheKey) {
    DeviceTable table;
    const std::uint32_t a = ipv4FromOctets(192, 168, 1, 20);
    const std::uint32_t b = ipv4FromOctets(192, 168, 1, 21);
    const auto first = announcementBytes(deviceFields("First"));
    const auto renamed = announcementBytes(deviceFields("Renamed"));
    const DiscoveryNotice n1 = noticeOf(first, a), n2 = noticeOf(renamed, a),
                          n3 = noticeOf(first, b);
    EXPECT_TRUE(AddAnnouncedDevice(table, 0, &n1));
    // A later announcement from a known address is refused whole: the entry is not updated, so the
    // new name does not appear.
    EXPECT_FALSE(AddAnnouncedDevice(table, 0, &n2));
    EXPECT_EQ(table.at(a)->name, "First");
    EXPECT_TRUE(AddAnnouncedDevice(table, 0, &n3)) << "same name, other address";
    ASSERT_EQ(table.size(), 2u);
    EXPECT_EQ(table.at(b)->name, "First");
}

TEST(DeviceTable, OverlongLengthBytesAndInnerNulStayInsideTheDatagram) {
    auto bytes = announcementBytes(deviceFields("x"));
    // Fills the rest with letters so that no zero byte ends a string early. Only the limits on the
    // two lengths can then stop the reads.
    for (std::size_t i = 21; i < bytes.size(); ++i) bytes[i] = 'a' + (i % 26);
    bytes[20] = 200;  // room is 18
    bytes[39] = 255;  // room is 48, up to the end of the datagram
    // Only the 88 bytes are readable: anything past them is a sanitizer error.
    const std::vector<std::uint8_t> exact(bytes.begin(), bytes.end());
    DeviceTable table;
    const std::uint32_t address = ipv4FromOctets(10, 1, 1, 1);
    DiscoveryNotice n = noticeOf(exact, address);
    ASSERT_TRUE(AddAnnouncedDevice(table, 0, &n));
    const CLocalDevice& d = *table.at(address);
    // The id's length byte is at 20 and its text fills 21 to 38. The name's length is at 39 and
    // its text fills 40 to 87. The claimed 200 and 255 are thus cut to 18 and 48 bytes.
    EXPECT_EQ(d.deviceId, std::string(exact.begin() + 21, exact.begin() + 39));
    EXPECT_EQ(d.name, std::string(exact.begin() + 40, exact.end()));

    // Converting the literal to std::string stops at its zero byte, so this builds an announcement
    // for "Front" alone. The length 10 (5 + 1 + 4) and the full text are therefore written in by
    // hand.
    auto withNul = announcementBytes(deviceFields("Front\0Back"));
    withNul[39] = 10;
    std::memcpy(withNul.data() + 40, "Front\0Back", 10);
    n = noticeOf(withNul, ipv4FromOctets(10, 1, 1, 2));
    ASSERT_TRUE(AddAnnouncedDevice(table, 0, &n));
    // The name ends at the zero byte although its length says 10.
    EXPECT_EQ(table.at(n.senderAddress)->name, "Front");
}

// ---- the listener ----

// The dialog side: a queue run on its own thread whose handler keeps what it was handed.
class FakeDialog {
public:
    // What the handler kept of one notice. An error notice fills wParam and text; a datagram fills
    // the sender, port and bytes, and sets added if the table took it.
    struct Seen {
        std::intptr_t wParam = 0;
        std::string text;  // error notices
        std::uint32_t sender = 0;
        std::uint16_t senderPortNet = 0;
        std::vector<std::uint8_t> bytes;
        bool added = false;
    };

    explicit FakeDialog(std::uint32_t noticeMessage) {
        // The handler is set before the owner thread starts, so the queue never runs without it.
        queue.setHandler([this, noticeMessage](Message& m) -> std::intptr_t {
            if (m.id != noticeMessage) return 0;
            Seen s;
            s.wParam = m.wParam;
            // As the dialogs do: the table first, which must not read an error notice's text.
            s.added = AddAnnouncedDevice(table, m.wParam,
                                         reinterpret_cast<const DiscoveryNotice*>(m.lParam));
            if (m.wParam == 0) {
                const auto* n = reinterpret_cast<const DiscoveryNotice*>(m.lParam);
                s.sender = n->senderAddress;
                s.senderPortNet = n->senderPort;
                // Copies the bytes because the notice holds only a pointer to them, and the tests
                // look at them after the handler has returned.
                s.bytes.assign(n->data, n->data + n->byteCount);
            } else {
                s.text = reinterpret_cast<const char*>(m.lParam);
            }
            {
                std::lock_guard lock(mutex_);
                seen_.push_back(std::move(s));
            }
            // Signals only after the entry is stored, so a waiter that wakes up finds it.
            arrived_.set();
            return m.wParam == 0 ? 0 : -1;
        });
        owner_ = std::thread([this] { queue.run(); });
    }
    // Joins the owner thread while the members it uses still exist. Destroying a std::thread that
    // is still joinable would end the program.
    ~FakeDialog() { close(); }

    // Ends the queue's run and waits for the owner thread, after which the caller may read the
    // table. It may be called again: the destructor does so after a test's own call, and the join
    // is then skipped.
    void close() {
        queue.shutdown();
        if (owner_.joinable()) owner_.join();
    }

    std::vector<Seen> seen() {
        // Returns a copy made under the lock, so callers can go through it while the handler goes
        // on adding entries.
        std::lock_guard lock(mutex_);
        return seen_;
    }
    // Waits (bounded) until a handled notice satisfies `pred`.
    template <class Pred>
    std::optional<Seen> waitFor(Pred pred) {
        // Looks through the stored notices before each wait, so one that came earlier is found at
        // once. The timeout on each wait bounds the total and makes the loop look again even
        // without a signal.
        for (int i = 0; i < 100; ++i) {
            for (const Seen& s : seen())
                if (pred(s)) return s;
            arrived_.waitFor(100);
        }
        return std::nullopt;
    }

    MessageQueue queue;
    DeviceTable table;  // touched on the owner thread until close()

private:
    std::mutex mutex_;
    std::vector<Seen> seen_;
    Event arrived_{Event::Reset::Auto};
    std::thread owner_;
};

// Sets up a listener the way the client does: messageBox stays empty, so a bind failure arrives as
// a notice. Port 0 lets the system choose a free port, which is then found in p.localPort.
void fillClientParams(DiscoveryListenerParams& p, MessageQueue& queue, std::uint16_t port) {
    p.queue = &queue;
    p.interfaceAddress = kLoopback;
    p.port = port;
    p.noticeMessage = kClientNotice;
}

// Stops the listener when a test leaves early.
struct StopOnExit {
    // The tests declare this after the dialog, the params and the list of boxes. It is thus
    // destroyed first and stops the thread while all that the thread uses is still alive. It also
    // runs when the listener never started or has already been stopped.
    DiscoveryListenerParams& params;
    ~StopOnExit() { StopDiscoveryListener(params); }
};

// Stops the listener from another thread and reports whether that returned within 10 s. If
// not, the queue is shut down so that the test can still end.
bool stopsPromptly(DiscoveryListenerParams& p, MessageQueue& queue) {
    auto f = std::async(std::launch::async, [&] { StopDiscoveryListener(p); });
    if (f.wait_for(10s) == std::future_status::ready) return true;
    // The future from std::async waits for its task when it is destroyed. Unless something
    // releases the stuck listener first, returning from here would hang.
    queue.shutdown();
    return false;
}

// Starts the listener and waits until it listens; false when it could not (the reason is in
// the dialog's notices).
// The one reason a listener may not start here: this machine's loopback refuses multicast
// membership (asked of a plain socket, not of the listener under test).
bool loopbackRefusesMulticast() {
    UdpSocket s;
    // A socket that cannot even be opened counts as a refusal too.
    return !s.open() || !s.joinGroup(kDiscoveryGroup, kLoopback);
}

// A macro, so that BRISEL_SKIP_OR_FAIL expands in the test's own body and a return in it leaves
// the test, not a helper. The do-while makes it a single statement that takes a semicolon.
#define SKIP_WITHOUT_LOOPBACK_MULTICAST()                                          \
    do {                                                                           \
        if (loopbackRefusesMulticast())                                            \
            BRISEL_SKIP_OR_FAIL("multicast membership on 127.0.0.1 refused here"); \
    } while (false)

bool startListening(DiscoveryListenerParams& p) {
    if (!StartDiscoveryListener(p)) return false;
    for (int i = 0; i < 100; ++i) {
        if (p.listening.waitFor(100)) return true;
        // The finished event shows early that the thread has given up, so a failed start does not
        // use up all 100 waits.
        if (p.finished.isSet()) return false;
    }
    return false;
}

void announce(std::uint16_t port, const AnnouncementFields& f, UdpSocket& sender) {
    // The interface is set explicitly because the system's default route for multicast need not be
    // loopback, where the listener has joined. A failed ASSERT leaves only this function; the
    // calling test goes on and fails later for lack of a notice.
    ASSERT_TRUE(sender.setMulticastInterface(kLoopback));
    const auto a = buildAnnouncement(f);
    ASSERT_TRUE(sender.sendTo(kDiscoveryGroup, port, a));
}

UdpSocket loopbackSender() {
    UdpSocket s;
    // EXPECT is used because ASSERT needs a function that returns void. Binding to loopback fixes
    // the sender address, which the tests look up as the key in the table.
    EXPECT_TRUE(s.open());
    EXPECT_TRUE(s.bind(kLoopback, 0));
    return s;
}

std::string uniqueName(const char* base) {
    // The process id tells this run's announcements from those of another run on the same machine.
    return base + std::to_string(::getpid());
}

TEST(DiscoveryListener, HandsEachDatagramToTheDialogWithItsSender) {
    FakeDialog dialog(kClientNotice);
    DiscoveryListenerParams p;
    fillClientParams(p, dialog.queue, 0);
    StopOnExit stop{p};
    SKIP_WITHOUT_LOOPBACK_MULTICAST();
    ASSERT_TRUE(startListening(p)) << "listener did not start";
    // Port 0 was asked for, so the port the system chose must have been stored by the time the
    // listener reports that it listens.
    ASSERT_NE(p.localPort.load(), 0);

    UdpSocket sender = loopbackSender();
    const std::string name = uniqueName("listener-");
    announce(p.localPort, deviceFields(name), sender);
    const auto seen = dialog.waitFor([&](const FakeDialog::Seen& s) { return s.added; });
    ASSERT_TRUE(seen) << "no announcement handed over";
    EXPECT_EQ(seen->wParam, 0);
    EXPECT_EQ(seen->sender, kLoopback);
    EXPECT_EQ(seen->senderPortNet, portToNet(sender.localPort()));
    EXPECT_EQ(seen->bytes.size(), kAnnouncementSize);

    // Any other datagram is handed over too, unparsed; the table ignores it.
    const std::uint8_t junk[5] = {1, 2, 3, 4, 5};
    ASSERT_TRUE(sender.sendTo(kDiscoveryGroup, p.localPort, junk));
    ASSERT_TRUE(dialog.waitFor([](const FakeDialog::Seen& s) { return s.bytes.size() == 5; }));

    // The listener is stopped first, while the dialog still handles notices. Then the dialog is
    // closed, which makes its table readable from here.
    ASSERT_TRUE(stopsPromptly(p, dialog.queue));
    EXPECT_EQ(p.exitCode.load(), 0);
    dialog.close();
    // The junk came from the same address, so it neither added an entry nor changed the one that
    // is there.
    ASSERT_EQ(dialog.table.size(), 1u);
    EXPECT_EQ(dialog.table.at(kLoopback)->name, name);
    for (const auto& s : dialog.seen()) EXPECT_EQ(s.wParam, 0) << s.text;
}

TEST(DiscoveryListener, StopsAtOnceWithoutAnyDeviceAndCanStartAgain) {
    FakeDialog dialog(kClientNotice);
    DiscoveryListenerParams p;
    fillClientParams(p, dialog.queue, 0);
    StopOnExit stop{p};
    SKIP_WITHOUT_LOOPBACK_MULTICAST();
    // The second round uses the same params, so a stop has to leave them fit for another start.
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(startListening(p)) << "round " << round;
        // The refused start must not disturb the running listener, which the next line still has
        // to stop cleanly with exit code 0.
        EXPECT_FALSE(StartDiscoveryListener(p)) << "already running";
        ASSERT_TRUE(stopsPromptly(p, dialog.queue)) << "round " << round;
        EXPECT_EQ(p.exitCode.load(), 0);
        EXPECT_FALSE(p.thread.joinable());
    }
    // Starting and stopping by themselves send the dialog nothing, not even an error notice.
    EXPECT_TRUE(dialog.seen().empty());
}

TEST(DiscoveryListener, StopFromTheDialogThreadReleasesAListenerWaitingInSend) {
    // No handler is set and nobody calls run, so a listener that sends to this queue stays blocked
    // in its send.
    MessageQueue queue;  // owned by this thread, which does not dispatch
    DiscoveryListenerParams p;
    fillClientParams(p, queue, 0);
    StopOnExit stop{p};
    SKIP_WITHOUT_LOOPBACK_MULTICAST();
    ASSERT_TRUE(startListening(p));
    UdpSocket sender = loopbackSender();
    announce(p.localPort, deviceFields("waiting"), sender);
    // A pending notice is the sign that the listener has reached its send. The loop gives it up to
    // 1000 * 5 ms = 5 s.
    for (int i = 0; i < 1000 && queue.pendingCount() == 0; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(queue.pendingCount(), 1u) << "the listener is not waiting in its send";

    // Nobody dispatches the queue, as when the dialog's own thread stops the listener.
    ASSERT_TRUE(stopsPromptly(p, queue));
    EXPECT_EQ(queue.pendingCount(), 0u) << "the unhandled notice was withdrawn";
    EXPECT_EQ(p.exitCode.load(), 0);

    // Shutting the queue down releases a listener in its send as well; it then drops datagrams.
    ASSERT_TRUE(startListening(p));
    announce(p.localPort, deviceFields("waiting again"), sender);
    for (int i = 0; i < 1000 && queue.pendingCount() == 0; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(queue.pendingCount(), 1u);
    queue.shutdown();
    EXPECT_EQ(queue.pendingCount(), 0u);
    // Sent after the shutdown: the listener must not block on this datagram, or the stop below
    // would not return in time.
    announce(p.localPort, deviceFields("dropped"), sender);
    ASSERT_TRUE(stopsPromptly(p, queue));
}

TEST(DiscoveryListener, TwoListenersShareTheDiscoveryPort) {
    FakeDialog client(kClientNotice), server(kServerNotice);
    DiscoveryListenerParams pc, ps;
    // Both listeners use the fixed port, not one chosen by the system, because sharing that very
    // port is the point. Each has to bind it and get its own copy of the one datagram sent below.
    fillClientParams(pc, client.queue, kDiscoveryPort);
    fillClientParams(ps, server.queue, kDiscoveryPort);
    ps.noticeMessage = kServerNotice;
    std::vector<std::string> boxes;
    // With a message box set, a bind failure is reported there and not by notice. The texts are
    // kept so that a failed start can show its reason.
    ps.messageBox = [&](const std::string& text) { boxes.push_back(text); };
    StopOnExit stopClient{pc}, stopServer{ps};
    SKIP_WITHOUT_LOOPBACK_MULTICAST();
    if (!startListening(pc)) {
        const auto seen = client.seen();
        FAIL() << "first listener: " << (seen.empty() ? "no notice" : seen[0].text);
    }
    ASSERT_TRUE(startListening(ps)) << (boxes.empty() ? "" : boxes[0]);
    EXPECT_EQ(pc.localPort.load(), kDiscoveryPort);
    EXPECT_EQ(ps.localPort.load(), kDiscoveryPort);

    UdpSocket sender = loopbackSender();
    const std::string name = uniqueName("shared-");
    announce(kDiscoveryPort, deviceFields(name), sender);
    // Other programs on this host may announce on the same port: look for this one.
    auto isOurs = [&](const FakeDialog::Seen& s) {
        // Datagrams that don't parse as announcements are passed over, and so are other devices'
        // announcements.
        const auto f = parseAnnouncement(s.bytes);
        return f && f->name == name;
    };
    EXPECT_TRUE(client.waitFor(isOurs));
    EXPECT_TRUE(server.waitFor(isOurs));
    EXPECT_TRUE(boxes.empty());
}

TEST(DiscoveryListener, BindFailureIsReportedByNoticeOrMessageBox) {
    UdpSocket blocker;  // holds the port without address reuse
    ASSERT_TRUE(blocker.open());
    // Binds the group address on a port the system picks, then hands that port to the listeners.
    // The socket must stay open to the end of the test, so that their bind meets a port in use.
    ASSERT_TRUE(blocker.bind(kDiscoveryGroup, 0));
    const std::uint16_t port = blocker.localPort();

    {
        FakeDialog dialog(kClientNotice);
        DiscoveryListenerParams p;
        fillClientParams(p, dialog.queue, port);
        StopOnExit stop{p};
        ASSERT_FALSE(startListening(p));
        const auto seen = dialog.waitFor([](const FakeDialog::Seen&) { return true; });
        ASSERT_TRUE(seen);
        EXPECT_EQ(seen->wParam, -1);
        EXPECT_EQ(seen->text, "bind failed!\n");
        // The exit code is read only once the thread has finished, since the error notice arrives
        // before that.
        ASSERT_TRUE(p.finished.waitFor(10'000));
        EXPECT_EQ(p.exitCode.load(), -1);
    }
    {
        FakeDialog dialog(kServerNotice);
        DiscoveryListenerParams p;
        fillClientParams(p, dialog.queue, port);
        p.noticeMessage = kServerNotice;
        std::vector<std::string> boxes;
        p.messageBox = [&](const std::string& text) { boxes.push_back(text); };
        StopOnExit stop{p};
        ASSERT_FALSE(startListening(p));
        ASSERT_TRUE(p.finished.waitFor(10'000));
        // Stopping joins the listener's thread, which is the one that adds to boxes, so the list
        // can be read afterwards.
        StopDiscoveryListener(p);
        // The box text ends with the errno value, whereas the notice in the client case carries a
        // fixed text.
        EXPECT_EQ(boxes,
                  std::vector<std::string>{"Multicast bind failed:" + std::to_string(EADDRINUSE)});
        EXPECT_TRUE(dialog.seen().empty()) << "the server sends no notice for a bind failure";
        EXPECT_EQ(p.exitCode.load(), -1);
    }
}

TEST(DiscoveryListener, JoinFailureIsReported) {
    // 127.0.0.1 is no multicast group: the bind works, the join is refused.
    for (const bool server : {false, true}) {
        FakeDialog dialog(kClientNotice);
        DiscoveryListenerParams p;
        fillClientParams(p, dialog.queue, 0);
        p.group = kLoopback;
        std::vector<std::string> boxes;
        // Setting the message box is all that tells the server case from the client case here. The
        // notice message stays kClientNotice in both, since that is the one id this dialog
        // records.
        if (server) p.messageBox = [&](const std::string& text) { boxes.push_back(text); };
        StopOnExit stop{p};
        ASSERT_FALSE(startListening(p));
        ASSERT_TRUE(p.finished.waitFor(10'000));
        StopDiscoveryListener(p);
        const auto seen = dialog.seen();
        // One notice arrives in both cases. Unlike a bind failure, a failed join is sent as a
        // notice even when a message box is set, and the box then comes on top of it.
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].wParam, -1);
        EXPECT_EQ(seen[0].text, "JoinGroup failed!\n");
        EXPECT_EQ(boxes, server ? std::vector<std::string>{"JoinGroup failed"}
                                : std::vector<std::string>{});
        EXPECT_EQ(p.exitCode.load(), -1);
    }
}

}  // namespace
}  // namespace brisel
