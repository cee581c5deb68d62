/*
 * Decides which connections may stay open under a total cap and a per-address share. When the
 * table is full, admit() gives up the connection that has been idle longest. That entry stays,
 * uncounted, until remove() drops it or keep() counts it again. An id is in idle_order_ exactly
 * while its entry is both idle and counted, and the methods must preserve this.
 */
#include "http/connection_table.hpp"

#include <algorithm>

namespace lw::http {

ConnectionTable::ConnectionTable(std::size_t capacity, int per_address_percent)
    : capacity_(capacity) {
    // Capacity 250 at 10 percent gives 20 + 5 = 25. Capacity 5 gives 0, raised to 1 so that an
    // address can connect at all.
    auto percent = static_cast<std::size_t>(std::clamp(per_address_percent, 1, 100));
    // capacity * percent / 100, without overflow for any capacity.
    share_ = std::max<std::size_t>(1, capacity / 100 * percent + capacity % 100 * percent / 100);
}

ConnectionTable::Admission ConnectionTable::admit(Id id, const std::string& address) {
    Admission admission;
    if (entries_.count(id) > 0) return admission;  // an id in use is a caller's fault
    // Checked before eviction, so an address at its share can't push out another's connection.
    if (count_from(address) >= share_) return admission;
    if (counted_ >= capacity_) {
        if (idle_order_.empty()) return admission;
        Id oldest = idle_order_.front();
        uncount(entries_.at(oldest));
        admission.evicted = oldest;
    }
    Entry& entry = entries_[id];
    entry.address = address;
    entry.idle_position = idle_order_.insert(idle_order_.end(), id);
    ++per_address_[address];
    ++counted_;
    admission.admitted = true;
    return admission;
}

void ConnectionTable::mark_busy(Id id) {
    auto it = entries_.find(id);
    if (it == entries_.end() || !it->second.idle) return;
    it->second.idle = false;
    if (it->second.counted) idle_order_.erase(it->second.idle_position);
}

void ConnectionTable::mark_idle(Id id) {
    auto it = entries_.find(id);
    if (it == entries_.end() || it->second.idle) return;
    it->second.idle = true;
    if (it->second.counted) {
        it->second.idle_position = idle_order_.insert(idle_order_.end(), id);
    }
}

// Checks no limit, so counted_ can pass capacity_ here.
void ConnectionTable::keep(Id id) {
    auto it = entries_.find(id);
    if (it == entries_.end() || it->second.counted) return;
    Entry& entry = it->second;
    entry.counted = true;
    ++per_address_[entry.address];
    ++counted_;
    if (entry.idle) entry.idle_position = idle_order_.insert(idle_order_.end(), id);
}

void ConnectionTable::remove(Id id) {
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    uncount(it->second);
    entries_.erase(it);
}

std::size_t ConnectionTable::count_from(std::string_view address) const {
    auto it = per_address_.find(std::string(address));
    return it == per_address_.end() ? 0 : it->second;
}

void ConnectionTable::uncount(Entry& entry) {
    if (!entry.counted) return;
    entry.counted = false;
    --counted_;
    // A busy entry's idle_position is stale, and erasing through it would be undefined.
    if (entry.idle) idle_order_.erase(entry.idle_position);
    auto it = per_address_.find(entry.address);
    // Dropping zero counts keeps the map from growing with addresses that have left.
    if (--it->second == 0) per_address_.erase(it);
}

}  // namespace lw::http
