#include "server/log_lines.h"

#include "common/ipv4_address.h"

namespace brisel {

namespace {

std::string addressAndPort(const PeerInfo& record) {
    return formatIpv4(record.publicAddress) + ":" + std::to_string(record.publicPort);
}

}  // namespace

std::string loginLogLine(const PeerInfo& record) {
    return record.name.str() + "(" + addressAndPort(record) + ")login.\r\n";
}

std::string logoutLogLine(const PeerInfo& record) {
    return record.name.str() + "(" + addressAndPort(record) + " ) logout.\r\n";
}

std::string timeoutLogLine(const PeerInfo& record) {
    return record.name.str() + "(" + addressAndPort(record) + ") timeout.\r\n";
}

std::string connectForwardedLogLine() {
    return "Foward p2p_connect.\r\n";
}

std::string peerPortLogLine(const PeerInfo& record) {
    return record.name.str() + "  p2p_port : " + std::to_string(record.peerPort) + ".\r\n";
}

}  // namespace brisel
