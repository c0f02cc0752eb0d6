// The ceiling for connect-request forwarding on this machine: the least a forwarder must do,
// with nothing else. One thread, one UDP socket on 127.0.0.1:PORT; recvmmsg takes up to 64
// datagrams, each is looked at once:
//
//   'e' login            the name (bytes 4..35) is remembered with its source address and
//                        port in a hash map, and the datagram goes back as 'g' (no list)
//   'p' connect request  the target name (bytes 156.., as the service reads it) is looked up
//                        in the hash map and the first 120 bytes go to it
//
// and the datagrams to send go out with one sendmmsg per batch. No sender check, no log, no
// message to another thread: what the service does per datagram beyond this is what it costs.
// The threads share the one hash map of names behind a reader-writer lock (logins write,
// connect requests read), as the service shares its registry.
//
//   build-bench/bench/minimal_forwarder PORT [THREADS]
//
// Runs until SIGTERM. rendezvous_load starts it as the third peer of its "connect" workload.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/wire/packet.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;

void onTerm(int) {
    g_stop = 1;
}

constexpr std::size_t kBatch = 64;
constexpr std::size_t kSlot = 1024;

struct Sites {
    std::shared_mutex lock;
    std::unordered_map<std::string, sockaddr_in> byName;
};

int openSocket(std::uint16_t port, bool shared) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int on = 1;
    if (shared) setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    const int buffer = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    local.sin_port = htons(port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        std::perror("bind");
        close(fd);
        return -1;
    }
    return fd;
}

void forward(int fd, Sites& sites) {
    std::vector<std::uint8_t> in(kBatch * kSlot);
    std::array<mmsghdr, kBatch> inMsgs{};
    std::array<iovec, kBatch> inVecs{};
    std::array<sockaddr_in, kBatch> from{};
    std::vector<std::uint8_t> out(kBatch * kSlot);
    std::array<mmsghdr, kBatch> outMsgs{};
    std::array<iovec, kBatch> outVecs{};
    std::array<sockaddr_in, kBatch> to{};

    while (g_stop == 0) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0) continue;
        for (std::size_t i = 0; i < kBatch; ++i) {
            inVecs[i] = {in.data() + i * kSlot, kSlot};
            inMsgs[i] = {};
            inMsgs[i].msg_hdr.msg_iov = &inVecs[i];
            inMsgs[i].msg_hdr.msg_iovlen = 1;
            inMsgs[i].msg_hdr.msg_name = &from[i];
            inMsgs[i].msg_hdr.msg_namelen = sizeof from[i];
        }
        const int got = recvmmsg(fd, inMsgs.data(), kBatch, MSG_DONTWAIT, nullptr);
        if (got <= 0) continue;
        std::size_t sends = 0;
        for (int i = 0; i < got; ++i) {
            const std::uint8_t* d = in.data() + static_cast<std::size_t>(i) * kSlot;
            const std::size_t length = inMsgs[i].msg_len;
            if (length < brisel::kBasicPacketSize) continue;
            std::uint8_t* o = out.data() + sends * kSlot;
            if (d[2] == 'e') {
                const char* name = reinterpret_cast<const char*>(d + brisel::kPeerInfoOffset);
                {
                    std::unique_lock lock(sites.lock);
                    sites.byName[std::string(name, strnlen(name, 31))] = from[i];
                }
                std::memcpy(o, d, brisel::kBasicPacketSize);
                o[2] = 'g';
                outVecs[sends] = {o, brisel::kBasicPacketSize};
                to[sends] = from[i];
            } else if (d[2] == 'p' && length >= brisel::kMinConnectRequestLength) {
                const std::optional<brisel::SiteName> target =
                    brisel::readTargetName(brisel::Bytes(d, length));
                if (!target) continue;
                {
                    std::shared_lock lock(sites.lock);
                    const auto it = sites.byName.find(target->str());
                    if (it == sites.byName.end()) continue;
                    to[sends] = it->second;
                }
                std::memcpy(o, d, brisel::kBasicPacketSize);
                outVecs[sends] = {o, brisel::kBasicPacketSize};
            } else {
                continue;
            }
            outMsgs[sends] = {};
            outMsgs[sends].msg_hdr.msg_iov = &outVecs[sends];
            outMsgs[sends].msg_hdr.msg_iovlen = 1;
            outMsgs[sends].msg_hdr.msg_name = &to[sends];
            outMsgs[sends].msg_hdr.msg_namelen = sizeof to[sends];
            ++sends;
        }
        for (std::size_t done = 0; done < sends;) {
            const int n = sendmmsg(fd, outMsgs.data() + done, static_cast<unsigned>(sends - done), 0);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: minimal_forwarder PORT [THREADS]\n");
        return 2;
    }
    struct sigaction sa {};
    sa.sa_handler = onTerm;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);

    const auto port = static_cast<std::uint16_t>(std::stoi(argv[1]));
    const int threads = argc == 3 ? std::max(1, std::stoi(argv[2])) : 1;
    std::vector<int> fds;
    for (int i = 0; i < threads; ++i) {
        const int fd = openSocket(port, threads > 1);
        if (fd < 0) return 1;
        fds.push_back(fd);
    }
    Sites sites;
    sites.byName.reserve(2048);
    std::vector<std::thread> workers;
    for (int fd : fds) workers.emplace_back([fd, &sites] { forward(fd, sites); });
    for (std::thread& t : workers) t.join();
    for (int fd : fds) close(fd);
    return 0;
}
