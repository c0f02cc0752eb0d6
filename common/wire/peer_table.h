// PeerTable: the ordered, growable table of PeerInfo records keyed by site name. The server's
// client registry and the client's peer list are both one.
//
// - Capacity starts at 10 records and doubles whenever a record is added to a full table; the
//   records present are kept, in order.
// - Records are stored by value; find() yields the record in place, so a caller may change it.
// - No two records share a name (names compare byte for byte, case-sensitive, at most 31
//   significant characters).
//
// Not thread-safe: the owner guards it with its own lock (registry lock, list lock).
//
// NOTE for callers: a pointer or reference obtained from find(), operator[], records() or an
// iterator is invalidated by add() (the storage may move when it grows), by remove() (later
// records move down) and by clear(). Copy the record, or look it up again, after any of them;
// never keep such a pointer across a release of the table's lock.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "common/wire/peer_info.h"

namespace brisel {

class PeerTable {
public:
    static constexpr std::size_t kInitialCapacity = 10;

    PeerTable();

    // Appends a copy of the record and returns true; if a record with the same name exists,
    // returns false and changes nothing.
    bool add(const PeerInfo& record);

    // The record with this name, in place, or nullptr.
    PeerInfo* find(const SiteName& name);
    const PeerInfo* find(const SiteName& name) const;
    // The same with the name given as text (cut at NUL and to 31 characters).
    PeerInfo* find(std::string_view name) { return find(SiteName(name)); }
    const PeerInfo* find(std::string_view name) const { return find(SiteName(name)); }

    // Removes the record with this name, moving every later record one place down; false if
    // there is none.
    bool remove(const SiteName& name);
    bool remove(std::string_view name) { return remove(SiteName(name)); }

    // Count to 0; the storage (and the capacity) is kept.
    void clear();

    std::size_t count() const { return records_.size(); }
    std::size_t capacity() const { return capacity_; }
    bool empty() const { return records_.empty(); }

    // Positional access in table order; the index must be below count() (at() throws
    // std::out_of_range otherwise).
    PeerInfo& operator[](std::size_t index) { return records_[index]; }
    const PeerInfo& operator[](std::size_t index) const { return records_[index]; }
    PeerInfo& at(std::size_t index) { return records_.at(index); }
    const PeerInfo& at(std::size_t index) const { return records_.at(index); }

    // All records in table order, e.g. to build the client list.
    std::span<PeerInfo> records() { return records_; }
    std::span<const PeerInfo> records() const { return records_; }

    auto begin() { return records_.begin(); }
    auto end() { return records_.end(); }
    auto begin() const { return records_.begin(); }
    auto end() const { return records_.end(); }

private:
    std::vector<PeerInfo> records_;
    std::size_t capacity_ = kInitialCapacity;
};

}  // namespace brisel
