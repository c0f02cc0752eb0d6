#include "server/log_lines.h"

#include <utility>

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

std::string repeatedLogLine(std::uint64_t count) {
    return "(last line repeated " + std::to_string(count) + " times)\r\n";
}

MessageLog::MessageLog(std::size_t keptLines) : keptLines_(keptLines) {}

std::vector<std::string> MessageLog::append(const std::string& line) {
    std::vector<std::string> shown;
    if (!previous_.empty() && line == previous_) {
        ++repeats_;
        return shown;
    }
    if (std::optional<std::string> report = reportRepeats()) shown.push_back(std::move(*report));
    previous_ = line;
    keep(line);
    shown.push_back(line);
    return shown;
}

std::optional<std::string> MessageLog::reportRepeats() {
    if (repeats_ == 0) return std::nullopt;
    std::string report = repeatedLogLine(repeats_);
    repeats_ = 0;
    keep(report);
    return report;
}

const std::string& MessageLog::text() const {
    if (textStale_) {
        text_.clear();
        for (const std::string& line : lines_) text_ += line;
        textStale_ = false;
    }
    return text_;
}

void MessageLog::clear() {
    lines_.clear();
    previous_.clear();
    repeats_ = 0;
    text_.clear();
    textStale_ = false;
}

void MessageLog::keep(std::string line) {
    lines_.push_back(std::move(line));
    while (lines_.size() > keptLines_) lines_.pop_front();
    textStale_ = true;
}

}  // namespace brisel
