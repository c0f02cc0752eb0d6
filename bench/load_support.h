// Support for the load programs: many loopback "sites" behind one UDP socket (each site has its
// own 127.x.y.z source address; sends and receives are batched with sendmmsg/recvmmsg), child
// processes (the server program, coturn) with their CPU time and memory read from /proc, and the
// kernel's counters (socket drops, loopback bytes).
//
// Also what the three load programs share besides: reading their options, the records and
// logins of their sites, draining a socket, time spans, and how they end on an error.
//
// Benchmark code: it runs on loopback only, as root or not (root lets it enlarge socket buffers
// beyond net.core.rmem_max).
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/platform/secure_random.h"
#include "common/wire/bytes.h"
#include "common/wire/packet.h"
#include "common/wire/peer_info.h"
#include "common/wire/proof.h"

namespace brisel::bench {

using Clock = std::chrono::steady_clock;

// The loopback source address of site i (0-based): 127.10.(i / 250).(i % 250 + 1), network order.
std::uint32_t siteAddressNet(std::size_t index);
// The site index of a site address, or nullopt for any other address.
std::optional<std::size_t> siteIndexOf(std::uint32_t addressNet);
// 127.0.0.1 in network order.
std::uint32_t loopbackNet();

// One datagram to send: from site address `sourceNet` (this socket's port) to destination.
struct Outgoing {
    std::uint32_t sourceNet = 0;
    std::uint32_t destinationNet = 0;
    std::uint16_t destinationPort = 0;
    Bytes payload;
};

// One datagram received: the local address it was sent to (which site), its source, its real
// length (also when longer than the buffer) and the bytes kept (at most the slot size).
struct Incoming {
    std::uint32_t localNet = 0;
    std::uint32_t sourceNet = 0;
    std::uint16_t sourcePort = 0;
    std::size_t length = 0;
    Bytes kept;
};

// A UDP socket bound to every local address at one port, sending from any 127/8 address it is
// told to (IP_PKTINFO) and telling, for each received datagram, which local address it was for.
class LoopbackSites {
public:
    // slotSize: bytes kept of each received datagram; batch: datagrams per recvmmsg.
    explicit LoopbackSites(std::size_t slotSize = 2048, std::size_t batch = 64);
    ~LoopbackSites();
    LoopbackSites(const LoopbackSites&) = delete;
    LoopbackSites& operator=(const LoopbackSites&) = delete;

    // Asks for socket buffers of this many bytes (forced past the sysctl limits when root);
    // returns the sizes the kernel granted.
    std::pair<int, int> setBuffers(int receiveBytes, int sendBytes);
    std::uint16_t port() const { return port_; }

    // Sends every datagram (sendmmsg, in order); returns how many the kernel took.
    std::size_t send(std::span<const Outgoing> datagrams);
    // Waits up to `timeout` for datagrams and takes what is there (at most one batch). The
    // returned views stay valid until the next receive.
    std::span<const Incoming> receive(std::chrono::milliseconds timeout);

    // Datagrams the kernel dropped at this socket (full receive buffer), from /proc/net/udp.
    std::uint64_t drops() const;

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::size_t slotSize_;
    std::size_t batch_;
    std::vector<std::uint8_t> slots_;
    std::vector<Incoming> incoming_;
    std::vector<mmsghdr> msgs_;
    std::vector<iovec> iovs_;
    std::vector<sockaddr_in> from_;
    std::vector<std::uint8_t> control_;
};

// Drops counted at the UDP socket bound to `port` (any address), from /proc/net/udp.
std::uint64_t udpDrops(std::uint16_t port);
// Bytes sent on the loopback interface so far.
std::uint64_t loopbackTxBytes();
// A UDP port that was free a moment ago on every local address.
std::uint16_t freeUdpPort();

// The members of a closed community as the load programs play them: member i is site i (see
// siteAddressNet) under a name of the program's choosing, with a secret of its own from the
// system's random source. It writes the members file of the server it starts, proves every
// datagram a site sends (the site's own counter, common/wire/proof.h) and checks the proof of
// every datagram the server sent to a site. The secrets stay in memory and in that file; no
// line this program prints shows one. Safe from several threads as long as each site is sent
// from by one thread at a time.
class Community {
public:
    // One member per name, site i named names[i].
    explicit Community(const std::vector<std::string>& names);
    Community(const Community&) = delete;
    Community& operator=(const Community&) = delete;

    std::size_t size() const { return members_.size(); }
    // The members file (members.txt beside the server's server.txt): one site key a line.
    std::string membersFileText() const;

    // A new link secret drawn for a connect request of site `site`, sealed for the server as
    // the site's client seals it (the secret itself is not kept: nobody probes here).
    SealedSecret sealNewLinkSecret(std::size_t site) const;
    // The datagram `body` as site `site` sends it: the body, then its proof under the site's
    // key with the site's next counter; written to `out` (at least body + 24 bytes), whose
    // first bytes are returned.
    Bytes prove(std::size_t site, Bytes body, MutableBytes out);
    // The same, made with a key that is not the site's (every byte in place, the tag wrong):
    // what a stranger who knows the name sends.
    Bytes proveWrongly(std::size_t site, Bytes body, MutableBytes out);
    // The body of a datagram the server sent to site `site`, when its proof verifies under the
    // site's server-to-site key (the counter is not checked against replays); nullopt else.
    std::optional<Bytes> opened(std::size_t site, Bytes datagram) const;
    // opened() for a received datagram: the site is the address it was sent to, and a datagram
    // cut short by the receive slot does not verify.
    std::optional<Bytes> opened(const Incoming& in) const;

private:
    struct Member {
        Secret secret{};
        Secret toServer{};
        Secret toSite{};
        Secret sealingToServer{};
        SiteName name;
        ProofCounter counter;
    };
    std::vector<Member> members_;
    Secret stranger_{};
};

// The members file `text` written to `path` with mode 0600; throws std::runtime_error when it
// cannot be.
void writeMembersFile(const std::string& path, const std::string& text);

// A child process that this program started; stopped (SIGTERM, then waited for) by stop() or
// the destructor.
class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Starts argv[0] (a path) in directory cwd, stdout and stderr to outputPath; with
    // pipeStdin its stdin is a pipe that stays open until stop(), else /dev/null. Throws
    // std::runtime_error when it cannot start.
    void start(const std::vector<std::string>& argv, const std::string& cwd,
               const std::string& outputPath, bool pipeStdin);
    // Writes to the child's stdin pipe (a console command line, say); false on failure.
    bool writeStdin(const std::string& text);
    // SIGTERM, wait up to 5 s, then SIGKILL and wait. Returns the exit status (waitpid's).
    int stop();
    bool running() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    // CPU time of all the process's threads so far, in nanoseconds (/proc/PID/task/*/schedstat).
    std::uint64_t cpuNs() const;
    // VmRSS and VmHWM in KiB.
    std::uint64_t rssKiB() const;
    std::uint64_t peakRssKiB() const;
    // The private part of VmRSS (heap, stacks), without the mapped files (shared libraries).
    std::uint64_t anonRssKiB() const;
    // Threads of the process.
    std::size_t threadCount() const;

private:
    pid_t pid_ = -1;
    int stdinFd_ = -1;
};

// The server program with its headless console (--headless), started in a fresh directory of its
// own with a server.txt that names a free service port, and the service started ("start" on its
// console). Stopped (SIGTERM, the console's exit) and its directory removed by stop() or the
// destructor; the directory is kept when it failed to start.
class ServerProgram {
public:
    ServerProgram() = default;
    ~ServerProgram() { stop(); }
    // Throws std::runtime_error when the service does not start within 10 s. `args` go to the
    // program after --headless; with `cpus` (a taskset list) it runs on those CPUs only. With
    // a community the server reads its members file (written before it starts) and admits only
    // those sites; it throws when the server does not say that its community is closed.
    void start(const std::string& path, const std::vector<std::string>& args = {},
               const std::string& cpus = {}, const Community* community = nullptr);
    int stop();
    ChildProcess& process() { return child_; }
    std::uint16_t port() const { return port_; }
    const std::string& directory() const { return dir_; }

private:
    ChildProcess child_;
    std::string dir_;
    std::uint16_t port_ = 0;
};

// The sites' side of a login: each site's Login 'e' is sent from its address to `port`, then
// the socket is read until every one was answered with 'g' or `timeout` has passed. Gives, in
// the order of `logins`, which were answered. With a community each login goes with its site's
// proof and only an answer with the server's proof for that site counts.
struct SiteLogin {
    std::size_t site = 0;  // the site index (its address, see siteAddressNet)
    BasicPacket packet;
};
std::vector<bool> logIn(LoopbackSites& sites, std::uint16_t port, std::span<const SiteLogin> logins,
                        std::chrono::milliseconds timeout, Community* community = nullptr);

// A site's record as the load programs send it: 8 TX and 8 RX channels, engine port 14340.
PeerInfo loadSiteRecord(const std::string& name, std::uint32_t deviceAddressNet = 0,
                        std::uint16_t peerPort = 0);

// Takes whatever arrives until the socket has been quiet for `quiet` (a minute at most), each
// batch handed to `take` when there is one. Gives the number of datagrams taken.
std::uint64_t drain(LoopbackSites& sites, std::chrono::milliseconds quiet,
                    const std::function<void(std::span<const Incoming>)>& take = {});

// Time spans on Clock.
Clock::time_point after(Clock::time_point start, double seconds);
double secondsSince(Clock::time_point start);
double msSince(Clock::time_point start);

// "R KiB (private A KiB), peak P KiB": the process's memory now.
std::string memoryText(const ChildProcess& process);

// One option of a load program, "--name VALUE": what is done with the value.
struct LoadOption {
    std::string_view name;
    std::function<void(const std::string& value)> take;
};
// Reads the command line: each option's value goes to its `take`, in order. "--help" prints
// "Usage: " and `usage` and gives false (the program has nothing more to do). Throws
// std::runtime_error "unknown option NAME" and "missing value for NAME".
bool readLoadOptions(int argc, char** argv, std::string_view usage,
                     const std::vector<LoadOption>& options);
// The words of a comma-separated list ("a,b" gives a and b).
std::vector<std::string> commaList(const std::string& text);
// The absolute path of a program given by `--server` (std::runtime_error "--server PATH is
// required" when none was).
std::string requiredServerPath(const std::string& path);
// A load program's main: stdout line-buffered, `body` run, and an exception's text printed as
// "NAME: TEXT" on stderr with exit status 1 (else 0).
int runLoadProgram(const char* name, const std::function<void()>& body);

// The file's contents ("" when it cannot be read).
std::string readFile(const std::string& path);
// Waits up to `timeout` until the file contains `text`.
bool waitForFileText(const std::string& path, const std::string& text,
                     std::chrono::milliseconds timeout);
// A fresh directory under /tmp (removed by the caller with removeTree()).
std::string makeTempDir(const std::string& prefix);
void removeTree(const std::string& path);

// Statistics of repeated figures.
double median(std::vector<double> values);
double minimum(const std::vector<double>& values);
double maximum(const std::vector<double>& values);

// The CPU time this process has used so far (all threads), in nanoseconds.
std::uint64_t selfCpuNs();

}  // namespace brisel::bench
