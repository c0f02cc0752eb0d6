/*
 * Runs a server program as a child process and plays many sites against it over loopback UDP, with
 * readings of its CPU, memory and dropped datagrams from /proc. A site is an index: siteAddressNet
 * gives it a 127.10.x.y source address, and siteIndexOf turns the address a reply came to back
 * into the index, which picks the member's key in a closed community. ServerProgram writes its
 * files into a fresh directory, starts the child there and waits for its console text, so logins
 * may follow once start returns. An exception thrown in a load program's body ends in
 * runLoadProgram, which prints it and returns 1.
 */
#include "bench/load_support.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace brisel::bench {

namespace {

// The text comes from errno as it stands at the call, so a function that returns its error code
// instead must have it stored in errno first.
[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

// The value of a "Name:   123 kB" line of /proc/PID/status.
std::uint64_t statusField(pid_t pid, const std::string& name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        // The colon is part of the match, so a name cannot match a longer field name. stoull skips
        // the blanks and stops at the unit: "VmRSS:   123 kB" gives 123.
        if (line.rfind(name + ":", 0) == 0) return std::stoull(line.substr(name.size() + 1));
    }
    // Also the result when the process is gone and its status file cannot be opened.
    return 0;
}

}  // namespace

std::uint32_t siteAddressNet(std::size_t index) {
    const std::uint32_t host = (127u << 24) | (10u << 16) |
                               (static_cast<std::uint32_t>(index / 250) << 8) |
                               static_cast<std::uint32_t>(index % 250 + 1);
    return htonl(host);
}

std::optional<std::size_t> siteIndexOf(std::uint32_t addressNet) {
    const std::uint32_t host = ntohl(addressNet);
    if ((host >> 16) != ((127u << 8) | 10u)) return std::nullopt;
    const std::uint32_t low = host & 0xFF;
    if (low == 0 || low > 250) return std::nullopt;
    return static_cast<std::size_t>(((host >> 8) & 0xFF) * 250 + (low - 1));
}

std::uint32_t loopbackNet() {
    return htonl(INADDR_LOOPBACK);
}

// One socket stands for any number of sites. The buffers for a whole receive batch are allocated
// here, one slot, address and control area per datagram, and receive uses them again on each call.
LoopbackSites::LoopbackSites(std::size_t slotSize, std::size_t batch)
    : slotSize_(slotSize),
      batch_(batch),
      slots_(slotSize * batch),
      incoming_(batch),
      msgs_(batch),
      iovs_(batch),
      from_(batch),
      control_(batch * CMSG_SPACE(sizeof(in_pktinfo))) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) fail("socket");
    const int on = 1;
    // Makes the kernel attach the destination address to each received datagram. Without it
    // receive could not tell which site a datagram was meant for, since the sites of this object
    // share one socket and port.
    if (::setsockopt(fd_, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0) fail("IP_PKTINFO");
    // The address stays zero, the wildcard, so the socket takes datagrams for every 127.10.x.y
    // address. Port 0 lets the kernel choose one, which is read back below.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) fail("bind");
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
}

LoopbackSites::~LoopbackSites() {
    if (fd_ >= 0) ::close(fd_);
}

std::pair<int, int> LoopbackSites::setBuffers(int receiveBytes, int sendBytes) {
    // The forced options need CAP_NET_ADMIN; without it the plain ones apply the sysctl limit.
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &receiveBytes, sizeof receiveBytes) != 0)
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBytes, sizeof receiveBytes);
    if (::setsockopt(fd_, SOL_SOCKET, SO_SNDBUFFORCE, &sendBytes, sizeof sendBytes) != 0)
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &sendBytes, sizeof sendBytes);
    // Reads back what the kernel granted, receive size first. Linux doubles the size asked for to
    // cover its own bookkeeping, so 1 MiB asked and not limited reads as 2 MiB.
    int r = 0, s = 0;
    socklen_t len = sizeof r;
    ::getsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &r, &len);
    len = sizeof s;
    ::getsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &s, &len);
    return {r, s};
}

// Sends in chunks of up to 64 datagrams a system call, each under its own source address: 150
// datagrams go as 64, 64 and 22. The payloads are not copied here, so they must stay alive until
// the call returns.
std::size_t LoopbackSites::send(std::span<const Outgoing> datagrams) {
    constexpr std::size_t kChunk = 64;
    constexpr std::size_t kControl = CMSG_SPACE(sizeof(in_pktinfo));
    mmsghdr msgs[kChunk];
    iovec iovs[kChunk];
    sockaddr_in to[kChunk];
    alignas(cmsghdr) std::uint8_t control[kChunk][kControl];
    std::size_t sent = 0;
    while (sent < datagrams.size()) {
        const std::size_t n = std::min(kChunk, datagrams.size() - sent);
        for (std::size_t i = 0; i < n; ++i) {
            const Outgoing& d = datagrams[sent + i];
            to[i] = {};
            to[i].sin_family = AF_INET;
            to[i].sin_addr.s_addr = d.destinationNet;
            to[i].sin_port = htons(d.destinationPort);
            // iovec has no const form; sending only reads the bytes.
            iovs[i] = {const_cast<std::uint8_t*>(d.payload.data()), d.payload.size()};
            std::memset(control[i], 0, kControl);
            msgs[i] = {};
            msgs[i].msg_hdr.msg_name = &to[i];
            msgs[i].msg_hdr.msg_namelen = sizeof to[i];
            msgs[i].msg_hdr.msg_iov = &iovs[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
            msgs[i].msg_hdr.msg_control = control[i];
            msgs[i].msg_hdr.msg_controllen = kControl;
            cmsghdr* c = CMSG_FIRSTHDR(&msgs[i].msg_hdr);
            c->cmsg_level = IPPROTO_IP;
            c->cmsg_type = IP_PKTINFO;
            c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
            in_pktinfo info{};
            // On sending, ipi_spec_dst is the source address to use. This is how one socket speaks
            // for several sites. The interface index stays 0, which leaves the route to the
            // kernel.
            info.ipi_spec_dst.s_addr = d.sourceNet;
            std::memcpy(CMSG_DATA(c), &info, sizeof info);
        }
        // The kernel may take fewer than n. The next round then builds its chunk from the first
        // datagram not taken: after 10 of 64, it starts at the eleventh. An error is returned only
        // when the first of the chunk fails.
        const int r = ::sendmmsg(fd_, msgs, static_cast<unsigned>(n), 0);
        if (r < 0) {
            if (errno == EINTR) continue;
            // A datagram the kernel refuses (say, a stale error report): skip it.
            ++sent;
            continue;
        }
        sent += static_cast<std::size_t>(r);
    }
    return sent;
}

// Waits up to the timeout for a first datagram, then takes what is already queued, at most one
// batch, without waiting for more. The result points into this object's buffers and is overwritten
// by the next call, so use it up or copy it before then.
std::span<const Incoming> LoopbackSites::receive(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (ready <= 0) return {};
    constexpr std::size_t kControl = CMSG_SPACE(sizeof(in_pktinfo));
    std::vector<mmsghdr>& msgs = msgs_;
    // The headers are filled anew for each call because the kernel overwrites the name and control
    // lengths with the sizes it used.
    for (std::size_t i = 0; i < batch_; ++i) {
        iovs_[i] = {slots_.data() + i * slotSize_, slotSize_};
        msgs[i] = {};
        msgs[i].msg_hdr.msg_name = &from_[i];
        msgs[i].msg_hdr.msg_namelen = sizeof from_[i];
        msgs[i].msg_hdr.msg_iov = &iovs_[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        msgs[i].msg_hdr.msg_control = control_.data() + i * kControl;
        msgs[i].msg_hdr.msg_controllen = kControl;
    }
    // MSG_TRUNC: msg_len is the datagram's real length even when the slot is shorter.
    const int r = ::recvmmsg(fd_, msgs.data(), static_cast<unsigned>(batch_),
                             MSG_DONTWAIT | MSG_TRUNC, nullptr);
    if (r <= 0) return {};
    for (int i = 0; i < r; ++i) {
        Incoming& in = incoming_[static_cast<std::size_t>(i)];
        in = {};
        in.sourceNet = from_[static_cast<std::size_t>(i)].sin_addr.s_addr;
        in.sourcePort = ntohs(from_[static_cast<std::size_t>(i)].sin_port);
        in.length = msgs[static_cast<std::size_t>(i)].msg_len;
        // A 600 byte datagram in a 512 byte slot has length 600 and kept size 512; comparing the
        // two shows that it was cut.
        in.kept = Bytes(slots_.data() + static_cast<std::size_t>(i) * slotSize_,
                        std::min(in.length, slotSize_));
        for (cmsghdr* c = CMSG_FIRSTHDR(&msgs[static_cast<std::size_t>(i)].msg_hdr); c != nullptr;
             c = CMSG_NXTHDR(&msgs[static_cast<std::size_t>(i)].msg_hdr, c)) {
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                in_pktinfo info;
                std::memcpy(&info, CMSG_DATA(c), sizeof info);
                // The address the datagram was sent to, in network order: the site it is meant
                // for.
                in.localNet = info.ipi_addr.s_addr;
            }
        }
    }
    return {incoming_.data(), static_cast<std::size_t>(r)};
}

std::uint64_t LoopbackSites::drops() const {
    return udpDrops(port_);
}

// Sums the drop counters of all IPv4 UDP sockets bound to this port, whatever their address. The
// counters run from each socket's creation, so measure a period by the difference of two readings.
std::uint64_t udpDrops(std::uint16_t port) {
    // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
    // ref pointer drops
    std::ifstream in("/proc/net/udp");
    std::string line;
    // Skips the heading line.
    std::getline(in, line);
    std::uint64_t drops = 0;
    while (std::getline(in, line)) {
        std::istringstream s(line);
        std::string slot, local;
        s >> slot >> local;
        const auto colon = local.find(':');
        if (colon == std::string::npos) continue;
        // The port is in hexadecimal after the colon: "0100007F:1F90" is port 8080.
        if (std::stoul(local.substr(colon + 1), nullptr, 16) != port) continue;
        std::string field, last;
        while (s >> field) last = field;
        // The drop count is the last column, so the fields between need no parsing.
        drops += std::stoull(last);
    }
    return drops;
}

// Counts all traffic of the loopback interface, not just this program's, and runs on from one
// reading to the next; take differences.
std::uint64_t loopbackTxBytes() {
    const std::string text = readFile("/sys/class/net/lo/statistics/tx_bytes");
    return text.empty() ? 0 : std::stoull(text);
}

// Binds to port 0 so that the kernel picks an unused port, and closes the socket again so that the
// server can bind that number itself.
std::uint16_t freeUdpPort() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    ::close(fd);
    return ntohs(sa.sin_port);
}

// A member's place in names is its site index, so the order must match the indexes used with
// siteAddressNet. Each member gets its own secret, and the keys for the two directions and for
// sealing are derived from it.
Community::Community(const std::vector<std::string>& names) : members_(names.size()) {
    for (std::size_t i = 0; i < names.size(); ++i) {
        Member& m = members_[i];
        m.name = SiteName(names[i]);
        m.secret = randomSecret();
        m.toServer = purposeKey(m.secret, KeyPurpose::SiteToServer);
        m.toSite = purposeKey(m.secret, KeyPurpose::ServerToSite);
        m.sealingToServer = purposeKey(m.secret, KeyPurpose::SealingToServer);
    }
    // Belongs to no member; proveWrongly makes its proofs under it.
    stranger_ = randomSecret();
}

// The text holds the members' secrets, so treat it like a key.
std::string Community::membersFileText() const {
    std::string text = "# members of a load program's closed community\n";
    for (const Member& m : members_) text += siteKeyText(SiteKey{m.name, m.secret}) + "\n";
    return text;
}

// The plain secret does not leave this function; the caller gets only the form sealed under the
// site's key. An unknown site throws.
SealedSecret Community::sealNewLinkSecret(std::size_t site) const {
    return sealSecret(batchedSecret(), members_.at(site).sealingToServer, batchedNonce());
}

// Copies the body to the front of out and puts the proof behind it, so out needs body.size() +
// kProofSize bytes. The result is a view of out, which must live until the datagram is sent. Each
// call takes a new value from the member's counter, so prove each datagram separately, even when
// the body is the same.
Bytes Community::prove(std::size_t site, Bytes body, MutableBytes out) {
    Member& m = members_.at(site);
    std::copy(body.begin(), body.end(), out.begin());
    return Bytes(out.data(), writeProof(out, body.size(), m.toServer, m.counter.next()));
}

// Differs from prove only in the key. The counter value still comes from the named site, so the
// layout and counter are those of a proper datagram.
Bytes Community::proveWrongly(std::size_t site, Bytes body, MutableBytes out) {
    Member& m = members_.at(site);
    std::copy(body.begin(), body.end(), out.begin());
    return Bytes(out.data(), writeProof(out, body.size(), stranger_, m.counter.next()));
}

// Checks with the key for the server's direction, so it opens what the server sent to this site,
// not what prove made. An unknown site gives nullopt rather than an exception.
std::optional<Bytes> Community::opened(std::size_t site, Bytes datagram) const {
    if (site >= members_.size()) return std::nullopt;
    const std::optional<ProvenDatagram> proven = openProof(datagram, members_[site].toSite);
    if (!proven) return std::nullopt;
    return proven->body;
}

std::optional<Bytes> Community::opened(const Incoming& in) const {
    const std::optional<std::size_t> site = siteIndexOf(in.localNet);
    // A datagram cut to its slot is refused before the check, since its end, where the proof lies,
    // is missing.
    if (!site || in.kept.size() != in.length) return std::nullopt;
    return opened(*site, in.kept);
}

void writeMembersFile(const std::string& path, const std::string& text) {
    // Mode 0600 keeps the secrets readable by the owner only from the moment the file is created.
    // It has no effect on a file that already exists.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) fail("cannot write " + path);
    std::size_t done = 0;
    // write may take only part of the text, so go on from where it stopped.
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::close(fd);
            fail("cannot write " + path);
        }
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

// Ends the child also when an exception unwinds its owner, so that no server is left running.
ChildProcess::~ChildProcess() {
    stop();
}

// Standard output and error both go to outputPath, which is emptied first. Without pipeStdin the
// child reads from /dev/null and writeStdin returns false.
void ChildProcess::start(const std::vector<std::string>& argv, const std::string& cwd,
                         const std::string& outputPath, bool pipeStdin) {
    int pipeFds[2] = {-1, -1};
    // Close-on-exec keeps both pipe ends from leaking into the child under their own numbers; the
    // copy that dup2 makes as its standard input stays open.
    if (pipeStdin && ::pipe2(pipeFds, O_CLOEXEC) != 0) fail("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The directory changes before the later actions and the program start, so a relative program
    // or output path would be looked up in cwd.
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    if (pipeStdin)
        posix_spawn_file_actions_adddup2(&actions, pipeFds[0], STDIN_FILENO);
    else
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Must come after standard output is opened. Sharing one open file means one write position,
    // so the two streams do not overwrite each other.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    std::vector<char*> args;
    // The pointers refer to the caller's strings, which outlive the spawn.
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (pipeStdin) ::close(pipeFds[0]);
    if (rc != 0) {
        if (pipeStdin) ::close(pipeFds[1]);
        // posix_spawn returns its error and need not set errno, from which fail takes its text.
        errno = rc;
        fail("cannot start " + argv[0]);
    }
    // Any earlier pid and pipe are overwritten here, so stop a running child before starting
    // another.
    pid_ = pid;
    stdinFd_ = pipeStdin ? pipeFds[1] : -1;
}

// On false a part of the text may already have been written.
bool ChildProcess::writeStdin(const std::string& text) {
    if (stdinFd_ < 0) return false;
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(stdinFd_, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Asks with SIGTERM, waits about 5 s (500 rounds of 10 ms), then kills. Returns the raw wait
// status, to be read with WIFEXITED and its like, or 0 when no child is running, so a second call
// does no harm.
int ChildProcess::stop() {
    if (pid_ <= 0) return 0;
    ::kill(pid_, SIGTERM);
    int status = 0;
    bool done = false;
    for (int i = 0; i < 500 && !done; ++i) {
        if (::waitpid(pid_, &status, WNOHANG) == pid_)
            done = true;
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!done) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
    }
    // Closed only now, so the child sees no end of input before it has ended.
    if (stdinFd_ >= 0) ::close(stdinFd_);
    stdinFd_ = -1;
    // Keeps later calls from signalling or reading a process that has since been given the same
    // number.
    pid_ = -1;
    return status;
}

// Adds up the first number of each thread's schedstat, its time on a CPU in nanoseconds. Only
// threads alive at the moment are listed.
std::uint64_t ChildProcess::cpuNs() const {
    if (pid_ <= 0) return 0;
    std::uint64_t total = 0;
    const std::string taskDir = "/proc/" + std::to_string(pid_) + "/task";
    DIR* dir = ::opendir(taskDir.c_str());
    if (dir == nullptr) return 0;
    while (const dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        const std::string text = readFile(taskDir + "/" + e->d_name + "/schedstat");
        // The text is empty when a thread ended between the listing and the read.
        if (!text.empty()) total += std::stoull(text);
    }
    ::closedir(dir);
    return total;
}

// Like the other readings from the status file, 0 once the child is stopped.
std::uint64_t ChildProcess::rssKiB() const {
    return statusField(pid_, "VmRSS");
}

// The kernel keeps this high-water mark itself, so peaks between two readings count too.
std::uint64_t ChildProcess::peakRssKiB() const {
    return statusField(pid_, "VmHWM");
}

// Anonymous pages only: heap and stacks, without the pages of mapped files such as the program's
// code.
std::uint64_t ChildProcess::anonRssKiB() const {
    return statusField(pid_, "RssAnon");
}

std::size_t ChildProcess::threadCount() const {
    return statusField(pid_, "Threads");
}

// Both files must be complete before the child starts. When this returns, the server has shown its
// caption and, if a community was given, the expected member count.
void ServerProgram::start(const std::string& path, const std::vector<std::string>& args,
                          const std::string& cpus, const Community* community) {
    dir_ = makeTempDir("brisel-server-");
    port_ = freeUdpPort();
    // The unnamed stream closes at the end of the statement, so the file is fully written before
    // the server starts.
    std::ofstream(dir_ + "/server.txt") << "127.0.0.1\r\n" << port_ << "\r\n";
    if (community != nullptr) {
        std::string text = community->membersFileText();
        writeMembersFile(dir_ + "/members.txt", text);
        std::fill(text.begin(), text.end(), '\0');
    }
    // Started from its console: "start" prints the caption, which tells that the socket is bound.
    std::vector<std::string> argv;
    // taskset replaces itself with the server, so the child's pid is the server's and the signals
    // and readings reach the right process.
    if (!cpus.empty()) argv = {"/usr/bin/taskset", "-c", cpus};
    // Made absolute because the child changes into dir_ before the program is looked up.
    argv.push_back(std::filesystem::absolute(path).string());
    argv.push_back("--headless");
    argv.insert(argv.end(), args.begin(), args.end());
    child_.start(argv, dir_, dir_ + "/server.out", true);
    child_.writeStdin("start\n");
    if (!waitForFileText(dir_ + "/server.out", "caption: Stop", std::chrono::seconds(10))) {
        // Clearing dir_ without removing the directory keeps the console output that the message
        // points to; a later stop then has nothing to delete.
        const std::string dir = dir_;
        child_.stop();
        dir_.clear();
        throw std::runtime_error("the server did not start (see " + dir + "/server.out)");
    }
    // The count must match too, so a members file taken only in part fails here instead of later
    // as lost logins.
    if (community != nullptr &&
        !waitForFileText(dir_ + "/server.out",
                         "Closed community: " + std::to_string(community->size()) + " members",
                         std::chrono::seconds(2))) {
        const std::string dir = dir_;
        child_.stop();
        dir_.clear();
        throw std::runtime_error("the server did not take its members file (see " + dir +
                                 "/server.out)");
    }
}

// The child ends before its directory is removed, since it runs there and writes its console
// output there.
int ServerProgram::stop() {
    const int status = child_.stop();
    if (!dir_.empty()) removeTree(dir_);
    dir_.clear();
    return status;
}

// Sends each login once and returns one flag per login, in the same order. Nothing is sent again;
// a caller that gets false repeats the call, as loginSite does.
std::vector<bool> logIn(LoopbackSites& sites, std::uint16_t port, std::span<const SiteLogin> logins,
                        std::chrono::milliseconds timeout, Community* community) {
    std::vector<Outgoing> out;
    out.reserve(logins.size());
    // Sized once for all logins, because the payloads in out point into it and a later growth
    // would leave them dangling. Each login has its own stretch of kBasicPacketSize + kProofSize
    // bytes, so a packet must not exceed kBasicPacketSize.
    std::vector<std::uint8_t> proven(logins.size() * (kBasicPacketSize + kProofSize));
    for (std::size_t k = 0; k < logins.size(); ++k) {
        const SiteLogin& login = logins[k];
        Bytes payload = login.packet;
        if (community != nullptr) {
            payload = community->prove(
                login.site, payload,
                MutableBytes(proven.data() + k * (kBasicPacketSize + kProofSize),
                             kBasicPacketSize + kProofSize));
        }
        out.push_back({siteAddressNet(login.site), loopbackNet(), port, payload});
    }
    sites.send(out);
    std::vector<bool> accepted(logins.size(), false);
    std::size_t missing = logins.size();
    const auto deadline = Clock::now() + timeout;
    // Waits in slices of 20 ms, so the call can run past its deadline by about that much.
    while (missing > 0 && Clock::now() < deadline) {
        for (const Incoming& in : sites.receive(std::chrono::milliseconds(20))) {
            // Byte 2 is the opcode. Other traffic to these sites is passed over and lost to the
            // caller.
            if (in.kept.size() < 4 || in.kept[2] != 'g') continue;
            if (community != nullptr && !community->opened(in)) continue;
            for (std::size_t k = 0; k < logins.size(); ++k) {
                // The flag test keeps a repeated answer from lowering missing twice, which would
                // end the wait while other sites are still unanswered.
                if (!accepted[k] && in.localNet == siteAddressNet(logins[k].site)) {
                    accepted[k] = true;
                    --missing;
                }
            }
        }
    }
    return accepted;
}

// Records differ only in the name, address and peer port given; the address is in network order.
PeerInfo loadSiteRecord(const std::string& name, std::uint32_t deviceAddressNet,
                        std::uint16_t peerPort) {
    PeerInfo p;
    p.name = SiteName(name);
    p.txChannelCount = 8;
    p.rxChannelCount = 8;
    p.deviceAddress = deviceAddressNet;
    p.enginePort = 14340;
    p.peerPort = peerPort;
    return p;
}

// Reads until one wait of length quiet brings nothing, or for a minute if traffic does not cease.
// With 0 ms it takes what is queued and returns. The span given to take is valid only during that
// call.
std::uint64_t drain(LoopbackSites& sites, std::chrono::milliseconds quiet,
                    const std::function<void(std::span<const Incoming>)>& take) {
    std::uint64_t count = 0;
    const auto deadline = Clock::now() + std::chrono::minutes(1);
    while (Clock::now() < deadline) {
        const auto got = sites.receive(quiet);
        if (got.empty()) break;
        count += got.size();
        if (take) take(got);
    }
    return count;
}

Clock::time_point after(Clock::time_point start, double seconds) {
    // The clock counts whole ticks, so the fractional seconds must be cast; what is left below one
    // tick is cut off.
    return start +
           std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string memoryText(const ChildProcess& process) {
    return std::to_string(process.rssKiB()) + " KiB (private " +
           std::to_string(process.anonRssKiB()) + " KiB), peak " +
           std::to_string(process.peakRssKiB()) + " KiB";
}

// Each option but --help takes the next argument as its value, whatever it looks like. Values are
// handed over in command line order, so a repeated option calls take again. False means that only
// the usage was printed and the program should not run.
bool readLoadOptions(int argc, char** argv, std::string_view usage,
                     const std::vector<LoadOption>& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (name == "--help") {
            // The length is passed along because a string_view need not end in a null character.
            std::printf("Usage: %.*s\n", static_cast<int>(usage.size()), usage.data());
            return false;
        }
        const auto option = std::find_if(options.begin(), options.end(),
                                         [&](const LoadOption& o) { return o.name == name; });
        if (option == options.end()) throw std::runtime_error("unknown option " + name);
        if (i + 1 >= argc) throw std::runtime_error("missing value for " + name);
        option->take(argv[++i]);
    }
    return true;
}

// Empty words between commas are kept, but not one after a last comma: "a,,b," gives "a", "" and
// "b". An empty text gives an empty list.
std::vector<std::string> commaList(const std::string& text) {
    std::vector<std::string> words;
    std::stringstream s(text);
    std::string word;
    while (std::getline(s, word, ',')) words.push_back(word);
    return words;
}

std::string requiredServerPath(const std::string& path) {
    if (path.empty()) throw std::runtime_error("--server PATH is required");
    return std::filesystem::absolute(path).string();
}

int runLoadProgram(const char* name, const std::function<void()>& body) {
    // Line buffering shows each result as it is printed, even when the output goes to a file or
    // pipe. It has to be set before the first output.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    try {
        body();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", name, e.what());
        return 1;
    }
    return 0;
}

// A file that cannot be opened gives an empty string, not an error; waitForFileText relies on this
// while the file does not exist yet. Reading to the end also suits /proc files, which report a
// size of 0.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Reads the whole file again every 20 ms, so a text that was only half written in one round is
// found in the next.
bool waitForFileText(const std::string& path, const std::string& text,
                     std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        if (readFile(path).find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

std::string makeTempDir(const std::string& prefix) {
    std::string pattern = "/tmp/" + prefix + "XXXXXX";
    // mkdtemp replaces the six X in place, so pattern then holds the real path. The directory is
    // open to its owner only.
    if (::mkdtemp(pattern.data()) == nullptr) fail("mkdtemp");
    return pattern;
}

void removeTree(const std::string& path) {
    // With an error code, failures such as a missing path or a file that cannot be removed do not
    // throw.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

// Takes a copy because it sorts. With an even count it is the mean of the middle two: 4, 1, 3, 2
// gives (2 + 3) / 2 = 2.5.
double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The 0 for an empty list, here and in maximum, avoids reading through the end iterator.
double minimum(const std::vector<double>& values) {
    return values.empty() ? 0 : *std::min_element(values.begin(), values.end());
}

double maximum(const std::vector<double>& values) {
    return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
}

// CPU time of all threads of this process; the server child is not included, for which see
// ChildProcess::cpuNs.
std::uint64_t selfCpuNs() {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ull +
           static_cast<std::uint64_t>(ts.tv_nsec);
}

}  // namespace brisel::bench
