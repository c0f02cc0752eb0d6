// Support for the load programs: many loopback "sites" behind one UDP socket (each site has its
// own 127.x.y.z source address; sends and receives are batched with sendmmsg/recvmmsg), child
// processes (the server program, coturn) with their CPU time and memory read from /proc, and the
// kernel's counters (socket drops, loopback bytes).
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
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/wire/bytes.h"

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
    // Throws std::runtime_error when the service does not start within 10 s.
    void start(const std::string& path);
    int stop();
    ChildProcess& process() { return child_; }
    std::uint16_t port() const { return port_; }
    const std::string& directory() const { return dir_; }

private:
    ChildProcess child_;
    std::string dir_;
    std::uint16_t port_ = 0;
};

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
