/*
 * Keeps records in one vector in the order they were added and finds them by a linear search on
 * the name, which add() also uses to refuse duplicates.
 */
#include "common/wire/peer_table.h"

#include <algorithm>

namespace brisel {

PeerTable::PeerTable() {
    records_.reserve(capacity_);
}

bool PeerTable::add(const PeerInfo& record) {
    if (find(record.name) != nullptr) return false;
    // The capacity is counted here, since reserve() may allocate more than it is asked for. The
    // eleventh record finds 10 of 10 in use and raises it to 20.
    if (records_.size() == capacity_) {
        capacity_ *= 2;
        records_.reserve(capacity_);
    }
    records_.push_back(record);
    return true;
}

namespace {

// The first record with this name, or end.
template <typename Records>
auto findByName(Records& records, const SiteName& name) {
    return std::find_if(records.begin(), records.end(),
                        [&](const PeerInfo& r) { return r.name == name; });
}

}  // namespace

PeerInfo* PeerTable::find(const SiteName& name) {
    auto it = findByName(records_, name);
    return it == records_.end() ? nullptr : &*it;
}

const PeerInfo* PeerTable::find(const SiteName& name) const {
    auto it = findByName(records_, name);
    return it == records_.end() ? nullptr : &*it;
}

bool PeerTable::remove(const SiteName& name) {
    auto it = findByName(records_, name);
    if (it == records_.end()) return false;
    records_.erase(it);
    return true;
}

void PeerTable::clear() {
    records_.clear();
}

}  // namespace brisel
