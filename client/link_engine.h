// LinkEngine: the client's side of the rendezvous protocol and of the direct links between sites.
//
// One engine lives inside the client dialog. It owns the whole client side of the protocol: it
// builds and sends every packet the site sends, holds the server's endpoint (the one the site
// logged in to), receives every rendezvous packet that reaches the site on the engine socket,
// logs the site in to the server and keeps the login alive, keeps the peer list that the server
// sends with the route fields of its entries, hands route packets to the dialog, opens direct
// links to peers through their NAT routers (probe sweeps, or the shared LAN), keeps them alive
// and takes them down, and reports everything the dialog shows through the dialog's message
// queue (client/client_messages.h). The dialog decides what to send (Set Route, Clear Route,
// the relay opening) and asks the engine to send it.
//
// The engine never sends from its socket: every packet goes to the site's sender (the dialog's
// DeviceSendPath), which writes it as a raw frame that the current device puts on the network
// with the device's address and the engine port as source. The engine socket only receives.
//
// Threads: the receive thread (all packet handling), the login thread, the keep-alive thread,
// the link loop (the timing of every kept link: keep-alives, the lost check, the settle wait,
// the waits between the probing runs that make a lost link again), the connect thread (probe
// thread or LAN thread), the responder threads and the probing runs of the link loop. Every one
// of them can be woken, and stop() joins them all. Locks: the list lock (peer list), the link
// lock (one PeerLink per site, client/peer_link.h) and the own-record lock (own record); no
// thread holds two of them at once, and no message is sent or posted while one is held.
// docs/link_engine.md describes the whole engine.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "client/client_messages.h"
#include "client/link_search.h"
#include "client/link_states.h"
#include "client/peer_link.h"
#include "client/port_prediction.h"
#include "client/site_proofs.h"
#include "client/nat_kind.h"
#include "client/worker_threads.h"
#include "common/wire/bytes.h"
#include "common/wire/datagram_sender.h"
#include "common/wire/mac_address.h"
#include "common/wire/packet.h"
#include "common/wire/peer_info.h"
#include "common/wire/peer_table.h"
#include "common/platform/clock.h"
#include "common/platform/event.h"
#include "common/platform/message_queue.h"
#include "common/platform/udp_socket.h"
#include "common/wire/route_info.h"

namespace brisel {

// Engine ports: the owner draws the port of the engine socket at random from 14340..14399.
inline constexpr std::uint16_t kEnginePortFirst = 14340;
inline constexpr std::uint16_t kEnginePortCount = 60;
struct EnginePortRange {
    std::uint16_t first = kEnginePortFirst;
    std::uint16_t count = kEnginePortCount;  // at least 1
};
// The engine port for a random value: first + randomValue % count (the dialog passes rand()).
constexpr std::uint16_t drawEnginePort(unsigned randomValue, EnginePortRange range = {}) {
    return static_cast<std::uint16_t>(range.first + randomValue % (range.count ? range.count : 1));
}

// Timing of the engine. Every wait goes through the owner's Clock, except the 1 ms probe spacing
// (client/probe_sweep.h), which sleeps to absolute deadlines of the monotonic clock.
inline constexpr int kLoginTries = 3;
inline constexpr std::uint32_t kLoginRetryMs = 10000;
inline constexpr std::uint32_t kKeepAliveMs = 9000;
inline constexpr std::uint32_t kLinkSettleMs = 3000;       // before the first link keep-alive
inline constexpr std::uint32_t kLinkKeepAliveMs = 8000;    // between link keep-alives
inline constexpr std::uint32_t kLanAnswerWaitMs = 200;     // LAN path: one wait for an answer
inline constexpr int kLanAnswerWaits = 10;                 // LAN path: at most this many
inline constexpr std::uint32_t kLanFallbackWaitMs = 3000;  // LAN path, after the fallback request
inline constexpr std::uint32_t kDisconnectWaitMs = 3000;   // disconnect: for the connect thread
// After this site sent or answered a connect request for a site, probes and probe answers from
// that site's public address may make the link for this long (a probing run, the port search
// after it and the LAN path's waits all end well within it).
inline constexpr std::uint32_t kLinkingWindowMs = 60000;

// A probing run asks the server to forward its connect request again this often (in sweeps,
// about 1 s) while the peer has not answered, at most this many times: one lost request (or
// its forward) leaves the peer unasked, and its router lets no probe in. A site asked again by a
// site it is already answering goes on with that answer.
inline constexpr unsigned kSweepsPerRequestRepeat = 31;
inline constexpr unsigned kConnectRequestRepeats = 3;

// Responder threads running at once: a connect request beyond them is dropped, so that a flood
// of forwarded requests cannot make the engine start threads without bound. Far above what
// sites do (one responder per connect, each ends within about 5 s).
inline constexpr int kMaxResponders = 32;

// The receive buffer holds the largest datagram UDP carries, so the largest client list a
// server can send (545 entries of 120 bytes) arrives whole.
inline constexpr std::size_t kEngineReceiveBufferSize = 65536;

// The local device a site logs in with (the dialog's current device), and the site's default
// gateway MAC (zero when unknown), whose tag goes into the own record.
struct LoginDevice {
    std::string name;  // cut to 31 characters in the own record
    std::uint32_t addressNet = 0;
    std::uint8_t txChannelCount = 0;
    std::uint8_t rxChannelCount = 0;
    MacAddress gatewayMac{};
};

// What the engine works with, given at open() (the client dialog's parts; a test's in tests).
// The sender and the queue are used from the engine's threads, concurrently with each other and
// with the dialog's thread.
struct LinkEngineSite {
    // Where every packet goes: the send path through the current local device, which sends
    // nothing while no device is chosen. Fire-and-forget.
    DatagramSender& sender;
    // The dialog's message queue: the engine posts and sends the client's messages there.
    MessageQueue& queue;
    // The clock of every timed wait of the engine.
    Clock& clock;
    // Sends from a chosen local port (the port search's hard side); none: no such search here.
    PortSender* portSender = nullptr;
};

class LinkEngine {
public:
    LinkEngine();
    // destroy().
    ~LinkEngine();
    LinkEngine(const LinkEngine&) = delete;
    LinkEngine& operator=(const LinkEngine&) = delete;

    // The operations below are called on the owner's thread, one at a time, and never from
    // inside the handler of a message the engine sent (1031 to 1036, 1040).

    // Opens the engine socket bound to localAddressNet:port (port 0: the system picks one, see
    // port()) and starts the receive thread. False when a socket is open already or the socket
    // cannot be bound. The site is kept (also on a failed bind) until the next open(), and so is
    // the engine port that the own record names: `port`, or the bound port when it was 0.
    bool open(const LinkEngineSite& site, std::uint32_t localAddressNet, std::uint16_t port);

    // Keeps the server's endpoint (every later packet to the server goes there), fills the own
    // record from the device, the gateway MAC and the engine port and starts the login thread:
    // the login packet 'e' to the server up to 3 times, 10 s apart; after the third unanswered
    // try message 1041. Does nothing while logged in, or before the first open().
    void login(const LoginDevice& device, UdpEndpoint server);

    // When logged in: ends the keep-alive thread, sends 'f' with the own record to the server
    // and clears logged in. Otherwise nothing.
    void logout();

    // When logged in: asks the server for the client list again with the login packet 'e' once
    // more (a server answers a login retry of its registered site with the list). Otherwise
    // nothing (the login thread is still trying, or the login failed and was reported).
    void requestPeerList();

    // Opens a direct link to the peer-list entry of that name: on a shared LAN or NAT router
    // (equal gateway tags or equal public addresses) the LAN thread, otherwise the probe thread
    // and the connect request 'p' to the server. An unknown name does nothing.
    void connect(const SiteName& peer);
    // Takes the direct link to that peer down: ends the link keep-alive, sends 'y' to the peer
    // and clears the direct-link addresses. Nothing when the peer has no direct link.
    void disconnect(const SiteName& peer);

    // Wakes and joins every thread of the engine (a sent message that the dialog has not started
    // on is withdrawn), sends one 'f' when logged in, and closes the engine socket. open() may
    // follow, also on another port.
    void stop();
    // stop(), then empties the peer list.
    void destroy();

    // Packets that the dialog decides on (owner's thread). Each is built here, with `own` as the
    // sender's record, and sent through the site's sender.
    // A route packet (q, r, s, t): to the peer's direct-link endpoint, or to the server when
    // `peer` is empty (the relay request r).
    void sendRoutePacket(Opcode opcode, const PeerInfo& own, const CRouteInfo& route,
                         std::optional<UdpEndpoint> peer);
    // The relay release x of relayPort, to the server.
    void sendRelayRelease(const PeerInfo& own, std::uint16_t relayPort);
    // The relay opening w, to relayPort of the server's address: the relay learns where this
    // site receives.
    void sendRelayOpening(const PeerInfo& own, std::uint16_t relayPort);
    // The server's endpoint of the latest login (address 0 before the first).
    UdpEndpoint server() const;

    // The route fields of the peer-list entry named route.rxName := the route's (its receive and
    // transmit channels and transmitting site); false when no entry has that name.
    bool recordRouteFields(const CRouteInfo& route);
    // The route fields of the entry named rxName cleared; false when no entry has that name.
    bool clearRouteFields(const SiteName& rxName);

    // Reading the engine's state (any thread).
    bool isOpen() const;
    bool loggedIn() const { return loggedIn_.load(); }
    // The bound port of the engine socket, 0 when closed.
    std::uint16_t port() const { return boundPort_.load(); }
    // A copy of the own record, taken under the own-record lock.
    PeerInfo ownRecord() const;
    // A copy of the peer list / of one entry, taken under the list lock, with each entry's
    // peerAddress/peerPort filled from the site's link (the link is the one place that says
    // whether a site is linked).
    std::vector<PeerInfo> peerList() const;
    std::optional<PeerInfo> findPeer(const SiteName& name) const;
    // The name of the latest connect's peer.
    std::optional<SiteName> currentPeer() const;
    // Responder threads running now.
    int responderCount() const { return responders_.load(); }
    // What every link to another site is doing (a copy, taken under the link lock). A change of
    // a link's state that no other message announces is posted as WM_LINK_STATE.
    std::vector<std::pair<SiteName, LinkState>> linkStates() const;
    // How the round trip of the link to that site moved: its keep-alive answers and the moments
    // it was lost and came up, over the last 10 minutes (a copy, taken under the link lock;
    // none before the site has a link).
    std::optional<LinkHistory> linkHistory(const SiteName& site) const;
    // Whether the direct link to that site runs (up, or lost and being made again), and whether
    // one to any site does.
    bool linked(const SiteName& site) const;
    bool anyLinked() const;
    // What the site saw of its router: the server's view and the peers' views (a copy).
    NatObservations natObservations() const;
    // The local port a direct link to that endpoint runs on when the port search made it (the
    // port that matched: the devices' streams of that link use it), `otherwise` for any other.
    std::uint16_t localPortToward(UdpEndpoint peer, std::uint16_t otherwise) const;
    // The engine's clock's tick (what linkStates() times are counted in).
    Tick tickMs() const;
    // Kept direct links made again after they were lost (WM_LINK_RESTORED), and those given up
    // after kRelinkTries probing runs (WM_LINK_GIVEN_UP), since the last call: the dialog takes
    // them when the message comes. Also every link a connect made: its routes go out again.
    std::vector<SiteName> takeRestoredLinks();
    std::vector<SiteName> takeGivenUpLinks();
    // Sites this site had a link with that a client list showed at another public address
    // (WM_SITE_CAME_BACK), since the last call. Their links are held: not made again by
    // themselves, and their probes and connect requests link nothing, until trust() or
    // forget(). A site back at the same address with another port is made again as before.
    struct ReturnedSite {
        SiteName name;
        std::uint32_t fromNet = 0;  // the public address it came back from
        std::uint32_t wasNet = 0;   // the one its link was made with
    };
    std::vector<ReturnedSite> takeReturnedSites();
    // Whether the site's link is held so.
    bool held(const SiteName& site) const;
    // The user trusts the site at its new address: its link is made again (and its routes go
    // out once it is up), as for a site that moved. Nothing when it is not held.
    void trust(const SiteName& site);
    // The user forgets the site's link: it is given up, not kept, and the site's new address
    // is taken as any site's is. Nothing when it is not held.
    void forget(const SiteName& site);

    // Runs f(const PeerTable&) on a copy of the peer list whose entries are filled from their
    // links (as peerList()) and returns its result. f must not keep any reference into the
    // table past its return.
    template <class F>
    decltype(auto) withPeerList(F&& f) const {
        const PeerTable table = filledPeerTable();
        return std::forward<F>(f)(table);
    }

    // The site's key for closed communities (client/site_proofs.h); none: the site proves
    // nothing, as in an open community. Any thread; a new key takes effect at once.
    void setSiteKey(const std::optional<SiteKey>& key);
    std::optional<SiteName> siteKeyName() const { return proofs_.keyName(); }
    // The server has proven that its community is closed.
    bool closedCommunity() const { return proofs_.closed(); }
    // Why the server refused the latest login (byte 3 of its 'n'; WM_LOGIN_REFUSED).
    std::uint8_t loginRefusal() const { return loginRefusal_.load(); }

    // The dispatcher: handles one datagram that reached the engine socket from
    // sourceAddressNet:sourcePort (it may change the datagram: byte 35, the last of the name,
    // becomes 0). The receive thread is its only caller in the program; tests and fuzzing call
    // it directly, on one thread at a time, while the engine is open.
    void handleDatagram(MutableBytes datagram, std::uint32_t sourceAddressNet,
                        std::uint16_t sourcePort);

private:
    // Threads.
    void receiveLoop();
    void loginThread();
    void keepAliveThread();
    void probeThread(SiteName peer, bool predicting);
    void lanThread(SiteName peer);
    void responderThread(SiteName requester, std::uint8_t reachMode,
                         std::optional<PortRun> offer);
    // Port prediction (link_engine_predict.cpp, client/port_prediction.h).
    bool predictionApplies(const PeerInfo& peer) const;
    std::optional<PortRun> measurePortRun();
    bool askPrediction(const SiteName& peer);
    bool answerPrediction(const SiteName& peer, PortRun offer);
    bool takePredictionAnswer(const SiteName& peer, const PredictionNote& note);
    // True for an offer not seen before (it is then remembered); false for a repeat.
    bool answeredOffer(const SiteName& peer, std::uint16_t enginePort, PortRun run);
    bool runPrediction(const SiteName& peer, PredictionSide side, PortRun peerRun,
                       const std::function<void()>& afterFirstPass = {});
    // The link loop (one thread for every link, client/peer_link.h): steps the keeping of each
    // kept link when its timer is due or the loop is woken, and waits on the engine's clock for
    // the earliest timer (without any, for a wake only).
    void linkLoop();
    // The keeping of one link at `now`: does what is due and returns when the link is due
    // next (none: it waits for a wake, or is no longer kept here).
    std::optional<Tick> stepLink(const SiteName& peer, Tick now);
    // The keeping of a lost link goes on with its next probing run (after its wait), or the
    // link is given up after kRelinkTries runs; nothing is changed (none is returned) when the
    // link has left the keeping `keeping` meanwhile (a disconnect, a forget, a new hand-over).
    std::optional<Tick> relink(const SiteName& peer, Tick now, std::uint32_t keeping);
    // Hands the keeping of a direct link to the link loop: the settle wait, the link keep-alive
    // until the link is lost, then probing runs through the server until it is up again (back
    // to the settle wait) or given up. Starts at the probing runs when `lostAlready`. Ends when
    // the link is no longer kept (disconnect, 'y', given up) or at stop().
    void startKeeping(const SiteName& peer, bool lostAlready);
    // The port search (client/link_search.h) after the sweeps found no path; true when linked.
    // Nothing when either side's feature word rules it out, or within kSearchPauseMs of a
    // search towards the same site that found nothing.
    bool searchLink(const SiteName& peer);
    // This site's role in a search towards the peer now (None also without a port sender for
    // the hard side).
    SearchRole searchRoleToward(const SiteName& peer) const;
    // Runs `sweeps` (handed a hook to call after the first sweep) with the port search beside
    // them when the two sites' words give this site a role (link_engine_search.cpp); the search
    // after them when a role came only later. True when linked.
    // The side of a site that asked for the link (`asked`) repeats its connect request.
    bool sweepsAndSearch(const SiteName& peer, bool asked,
                         const std::function<bool(const std::function<void()>&)>& sweeps);
    // The hard side's run: the search alone (its probes are its sweep); true when linked.
    bool hardSideSearch(const SiteName& peer, bool asked);
    // A link that is up at another port of `source`'s address than `source` (see onProbe).
    bool linkedElsewhere(const SiteName& peer, UdpEndpoint source) const;
    // One search in that role towards the peer's entry `target`; true when linked.
    bool runSearchTowards(const SiteName& peer, const PeerInfo& target, SearchRole role);
    // Reads, once and without waiting, what waits at each of `sockets` into `buffer`, and calls
    // take(index, result) for each datagram read; true when any was. A listener over several
    // ports takes a step of it, and waits one step of the clock when nothing was there.
    template <typename Take>
    static bool takeWaitingAt(std::vector<UdpSocket>& sockets, MutableBytes buffer, Take take) {
        bool took = false;
        for (std::size_t i = 0; i < sockets.size(); ++i) {
            const ReceiveResult r = sockets[i].receiveFrom(buffer, std::chrono::milliseconds{0});
            if (!r.received()) continue;
            took = true;
            take(i, r);
        }
        return took;
    }
    // The hard side's listening during the search: hands probes and answers from the peer's
    // public address that reach one of `sockets` to the dispatcher; the index of the socket of
    // the first one, or -1.
    // It takes what reached the ports every step of the engine's clock; `wake` (set with
    // done) ends a step at once.
    int searchListen(const SiteName& peer, std::vector<UdpSocket>& sockets,
                     std::uint32_t peerPublicAddress, const std::atomic<bool>& done,
                     Event& wake);
    // Receives on a matched port for as long as the link to `peer` runs at `at`.
    void linkPortReader(UdpSocket socket, SiteName peer, UdpEndpoint at);
    // One probing run towards the peer's public address, as a connect does; true when linked.
    bool probeRun(const SiteName& peer, const std::function<void()>& afterSweep = {});
    // Wakes the link loop: a link changed (a new list, a disconnect, a run that ended).
    void wakeLinks();
    // Keeping links on the keep-alive's beat and after every client list: silent links are
    // lost, and lost links that no thread of this site keeps get one after kOrphanRelinkMs.
    void tendLinks();
    void linkNotice(bool restored, const SiteName& peer);
    // The dispatcher (receive thread): a table of the client's rows of the opcode rules
    // (common/wire/opcode_rules.h: sender rule and least length) and their handlers. A datagram
    // whose opcode has no row, whose sender breaks its rule or that is shorter than its kind
    // needs is dropped before any handler sees it.
    struct Inbound {
        Bytes datagram;
        Opcode opcode;
        std::uint8_t aux = 0;
        std::uint32_t sourceAddressNet = 0;
        std::uint16_t sourcePort = 0;
        // The site whose direct-link endpoint (address and port) sent it, if any.
        std::optional<SiteName> linkedSite;
    };
    struct DispatchRow {
        const OpcodeRule* rule;  // Receiver::Client
        void (LinkEngine::*handler)(const Inbound&);
    };
    static const DispatchRow kDispatch[];
    bool senderAllowed(SenderRule rule, std::uint32_t addressNet, std::uint16_t port,
                       const std::optional<SiteName>& linkedSite) const;
    // A packet of a linked site names that site (an address report: this site, as the peer
    // sees it).
    bool namesItsSender(const Inbound& in) const;
    // A route request of a linked site: its two ends are this site and the sender, and the
    // sender's end (the one this site's device sends to or takes from) is at the sender's
    // direct-link address.
    bool routeFromItsSender(const Inbound& in, const CRouteInfo& route) const;
    // A probe or probe answer of `entry`'s site from `source` may make that the link's
    // endpoint: it is the endpoint already, or the site's device address on a shared LAN, or
    // the site's public address (any port) while this site is linking to it.
    bool mayLinkFrom(const PeerInfo& entry, UdpEndpoint source) const;
    // This site sent or answered a connect request for the site.
    void noteLinking(const SiteName& peer);
    void onLoginAnswered(const Inbound& in);
    void onRegisteredAgain(const PeerInfo& registered);
    // Runs f(PeerLinkTable&) under the link lock and returns its result.
    template <class F>
    decltype(auto) withLinks(F&& f) {
        std::lock_guard lock(linksLock_);
        return std::forward<F>(f)(links_);
    }
    template <class F>
    decltype(auto) withLinks(F&& f) const {
        std::lock_guard lock(linksLock_);
        return std::forward<F>(f)(static_cast<const PeerLinkTable&>(links_));
    }
    // Runs f(PeerLinkTable&) under the link lock; posts WM_LINK_STATE when it returns true (a
    // change of state that no other message of the same event announces).
    template <class F>
    void updateLink(F&& f) {
        if (withLinks(std::forward<F>(f))) post(WM_LINK_STATE);
    }
    // The same, for a change that the message which follows it announces (1030, 1034, 1035,
    // 1037, 1040, 1044, 1047): nothing is posted for it.
    template <class F>
    void changeLink(F&& f) {
        withLinks(std::forward<F>(f));
    }
    // Fills peerAddress/peerPort of `entry` from its site's link (under the link lock).
    void fillFromLink(PeerInfo& entry) const;
    PeerTable filledPeerTable() const;
    void onClientList(const Inbound& in);
    void onRoutePacket(const Inbound& in);
    void onConnectRequest(const Inbound& in);
    void onProbe(const Inbound& in);
    void onProbeAnswer(const Inbound& in);
    void onAddressReport(const Inbound& in);
    void onLinkKeepAlive(const Inbound& in);
    void onLinkKeepAliveAnswer(const Inbound& in);
    // A probe or its answer from the peer of `entry` arrived from `source`: one write to its
    // link, the direct-link endpoint and the state up.
    void markLinked(const PeerInfo& entry, UdpEndpoint source);
    void onDisconnect(const Inbound& in);

    // Helpers.
    void send(std::uint32_t addressNet, std::uint16_t port, Bytes packet);
    // A packet to a peer: with its proof under the link's secret in a closed community.
    void sendToPeer(const SiteName& peer, std::uint32_t addressNet, std::uint16_t port,
                    Bytes packet);
    // Takes the proof off a datagram of a closed community (the datagram's new length), or
    // nullopt when it is not to be acted on (client/site_proofs.h).
    std::optional<std::size_t> takeProof(Bytes datagram, UdpEndpoint source);
    // handleDatagram() after the proof: the sender checks and the kind's handler.
    void dispatchDatagram(MutableBytes datagram, std::uint32_t sourceAddressNet,
                          std::uint16_t sourcePort);
    void onLoginRefused(const Inbound& in);
    void onLinkSecret(const Inbound& in);
    SiteProofs proofs_;
    std::atomic<std::uint8_t> loginRefusal_{0};
    void sendToServer(Bytes packet);
    void post(std::uint32_t id, std::intptr_t wParam = 0, std::intptr_t lParam = 0);
    void sendMessage(std::uint32_t id, std::intptr_t wParam = 0, std::intptr_t lParam = 0);
    Clock& clock() const;
    // Sweeps towards the target until the peer-list entry `peer` has a direct-link address;
    // true when it got one.
    bool sweepUntilLinked(const SiteName& peer, std::uint32_t targetAddressNet,
                          std::uint16_t targetPort, Bytes probe,
                          const std::function<void()>& afterSweep = {});
    std::uint32_t peerAddressOf(const SiteName& peer, bool* present = nullptr) const;
    // Sets the direct-link address of the site's link, keeping the port that is left of it
    // (the listed one when the link had none).
    void clearLinkAddress(const SiteName& peer);
    std::uint32_t ownPeerAddress() const;
    void sendConnectRequest(const SiteName& peer, std::uint8_t reachMode);
    // The request as it goes to the server: in a closed community with a new secret for the
    // link (SiteProofs::drawLinkSecret).
    void sendConnectPacket(const SiteName& peer, const ConnectRequestPacket& packet);
    void sendConnectRequest(const SiteName& peer, std::uint8_t reachMode,
                            const PredictionNote& note);
    // Clears peerAddress/peerPort of the named entry (if any) and of this site's own entry, then
    // of the own record.
    void clearDirectLink(const std::optional<SiteName>& peer);

    // The peer list and the list lock: the sites of the server's latest client list, this site
    // included, as the server listed them (the direct links are in links_; only this site's own
    // entry keeps the address the peers see it at). Everyone outside the lock refers to an entry
    // by its name, never by position or address, since each new list replaces the entries.
    mutable std::mutex listLock_;
    PeerTable peers_;
    std::optional<SiteName> currentPeer_;  // guarded by listLock_

    // The links, one per site, and the link lock (never held with another lock).
    mutable std::mutex linksLock_;
    PeerLinkTable links_;
    std::vector<SiteName> restoredLinks_;  // under linksLock_
    std::vector<SiteName> givenUpLinks_;   // under linksLock_
    std::vector<ReturnedSite> returnedSites_;  // under linksLock_
    // The requests a responder runs for: the requester, the engine port it asked from and the
    // reach mode.
    struct Answering {
        SiteName name;
        std::uint16_t enginePort = 0;
        std::uint8_t reachMode = 0;
        bool operator==(const Answering&) const = default;
    };
    std::vector<Answering> answering_;  // under linksLock_
    // The searches towards a site, running or just ended: from when, for how long (ms).
    struct SearchHold {
        SiteName peer;
        Tick from = 0;
        std::uint32_t forMs = 0;
    };
    std::vector<SearchHold> searchHolds_;  // under linksLock_
    // The asking side's waits for a prediction's answer (note set when it came).
    struct PredictionWait {
        SiteName peer;
        std::optional<PredictionNote> note;
    };
    std::vector<PredictionWait> predictionWaits_;  // under linksLock_
    struct AnsweredOffer {
        SiteName peer;
        std::uint16_t enginePort = 0;
        PortRun run;
        Tick at = 0;
    };
    std::vector<AnsweredOffer> answeredOffers_;  // under linksLock_
    std::atomic<bool> echoMissed_{false};
    std::atomic<Tick> echoMissedAt_{0};
    void holdSearch(const SiteName& peer, std::uint32_t forMs);
    // The link loop and its wake (set by stop() too).
    std::thread linkLoopThread_;
    Event linkLoopWake_{Event::Reset::Auto};

    // What the site saw of its router, and its lock (never held with another lock).
    mutable std::mutex natLock_;
    NatObservations nat_;
    template <class F>
    void noteNat(F&& f) {
        std::lock_guard lock(natLock_);
        std::forward<F>(f)(nat_);
        features_.store(searchFeatures(judgeNat(nat_).kind));
    }

    // The feature word of the own record, from the latest judgement of the site's router; the
    // record carries it only where the engine can take either side of a search (it has a
    // PortSender), zero elsewhere: a peer searching towards a site that cannot would probe
    // for nothing.
    std::atomic<std::uint16_t> features_{kFeatureSearch};
    std::atomic<bool> searches_{false};
    std::atomic<std::uint32_t> localAddress_{0};  // the engine socket's address, network order
    PortSender* portSender_ = nullptr;
    // The receive thread and the readers of matched ports hand datagrams to the dispatcher one
    // at a time.
    std::mutex dispatchLock_;

    // The own record and the own-record lock.
    mutable std::mutex ownLock_;
    PeerInfo own_;

    UdpSocket socket_;
    std::atomic<std::uint16_t> boundPort_{0};
    std::thread receiveThread_;
    // Set with the stop flag: wakes the receive thread out of its receive, withdraws a sent
    // message the dialog has not started on, and ends the waits of the LAN thread.
    Event receiveEvent_{Event::Reset::Manual};
    std::atomic<bool> stopFlag_{false};

    // The server's endpoint of the latest login: the one copy of it in the client.
    std::atomic<std::uint32_t> serverAddress_{0};  // network order
    std::atomic<std::uint16_t> serverPort_{0};
    // The engine port that the own record names (see open()).
    std::atomic<std::uint16_t> enginePort_{0};
    std::atomic<bool> loggedIn_{false};

    // Set when the login is answered and when a direct link is taken down (and by stop()).
    // Waited on by the login thread and by the link keep-alive.
    Event linkEvent_{Event::Reset::Manual};
    Event keepAliveStopEvent_{Event::Reset::Auto};

    // The site's parts, set by open() while no engine thread runs (null before the first open).
    DatagramSender* sender_ = nullptr;
    MessageQueue* queue_ = nullptr;
    Clock* clock_ = nullptr;

    // Login state changes (logged in, the keep-alive thread) go under this lock, so that a 'g'
    // on the receive thread and a logout on the owner's thread never both start or both end
    // the keep-alive thread. Never held together with another lock or while a message goes out.
    std::mutex sessionLock_;
    std::thread keepAliveThread_;

    std::atomic<int> responders_{0};
    WorkerThreads workers_;                               // login, connect and responder threads
    std::optional<WorkerThreads::Handle> connectThread_;  // the latest connect's; owner's thread

    std::vector<std::uint8_t> receiveBuffer_;  // kEngineReceiveBufferSize, receive thread only
    CRouteInfo routeBuffer_;                   // handed with 1031..1035; receive thread only
};

}  // namespace brisel
