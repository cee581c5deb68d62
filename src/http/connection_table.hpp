#pragma once
// Which connections the server holds, by client address and by how long they have been idle:
// decides whether a new connection is taken and which idle one makes room for it. Not
// thread-safe; the server guards it with its own lock.
#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace lw::http {

class ConnectionTable {
  public:
    using Id = std::uint64_t;

    // `capacity` connections in all, each address at most `per_address_percent` (1..100,
    // clamped) of them and never less than one.
    ConnectionTable(std::size_t capacity, int per_address_percent);

    struct Admission {
        bool admitted = false;
        std::optional<Id> evicted;  // to be closed to make room; no longer counted
    };

    // A new connection from `address`: refused over its address's share; at the cap, the
    // longest-idle connection is evicted for it, or it is refused when none is idle. An admitted
    // connection is recorded as idle (it has not sent a request yet).
    Admission admit(Id id, const std::string& address);

    // A request is in progress / the connection waits for its next request. Unknown ids are
    // ignored.
    void mark_busy(Id id);
    void mark_idle(Id id);
    // An evicted connection that could not be closed (a request had begun): counted again.
    void keep(Id id);
    void remove(Id id);

    std::size_t size() const { return counted_; }
    std::size_t per_address_share() const { return share_; }
    std::size_t count_from(std::string_view address) const;

  private:
    struct Entry {
        std::string address;
        bool counted = true;  // false once evicted
        bool idle = true;
        std::list<Id>::iterator idle_position;  // valid while counted and idle
    };

    void uncount(Entry& entry);

    std::size_t capacity_;
    std::size_t share_;
    std::size_t counted_ = 0;
    std::unordered_map<Id, Entry> entries_;
    std::unordered_map<std::string, std::size_t> per_address_;
    std::list<Id> idle_order_;  // counted idle connections, longest idle first
};

}  // namespace lw::http
