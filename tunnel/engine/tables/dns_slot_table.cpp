// The DNS slot table: query records per configured server, failover order.
#include "dns_slot_table.h"

#include <algorithm>
#include <limits>
#include <list>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

namespace wireguard
{
// One slot: its records by UDP source port, and the ports in two orders, oldest first:
// by the record's latest query (the wait that drops it) and by its oldest query that the
// server has not answered since (the wait that decides failover). The clock never goes
// back, so a record whose reading changes moves to the end of its order.
template <class Address>
struct dns_slot_records {
    using port_order = std::list<std::uint16_t>;
    struct record {
        dns_request<Address> request;
        port_order::iterator by_query;
        // Its place in `unanswered`; none once the server has answered since its query.
        std::optional<port_order::iterator> by_unanswered;
    };

    Address server{};
    std::int64_t last_answer = 0;
    std::unordered_map<std::uint16_t, record> records;
    port_order by_query;
    port_order unanswered;

    explicit dns_slot_records(const Address& address) : server(address) {}

    // True when a record holds a query that has waited more than the time-out while the
    // server answered nothing: the server is failing. When a wait that began at some
    // clock reading has run out, so has every wait that began earlier, so the oldest
    // query unanswered since the last answer decides; the ones answered since leave
    // the order.
    bool failing(std::int64_t now)
    {
        while (!unanswered.empty()) {
            record& r = records.at(unanswered.front());
            if (r.request.unanswered_since >= last_answer)
                return dns_slot_table::waited_out(r.request.unanswered_since, now);
            r.by_unanswered.reset();
            unanswered.pop_front();
        }
        return false;
    }

    // Drops the records that have waited more than the time-out since their latest
    // query, oldest first.
    void drop_expired(std::int64_t now)
    {
        while (!by_query.empty()) {
            const auto oldest = records.find(by_query.front());
            if (!dns_slot_table::waited_out(oldest->second.request.queried, now))
                return;
            erase(oldest);
        }
    }

    void erase(typename std::unordered_map<std::uint16_t, record>::iterator it)
    {
        by_query.erase(it->second.by_query);
        if (it->second.by_unanswered)
            unanswered.erase(*it->second.by_unanswered);
        records.erase(it);
    }

    // Records a query from `port` to `requested`. When an allocation fails (it throws),
    // the slot is left as it was.
    void record_query(std::uint16_t port, const Address& requested, std::int64_t now)
    {
        const auto found = records.find(port);
        if (found == records.end()) {
            add_record(port, requested, now);
            return;
        }
        record& r = found->second;
        dns_request<Address>& q = r.request;
        const bool same = q.requested == requested;
        // The queries before the server's last answer count as answered. This step, the
        // only one that may allocate, comes before any change.
        if (!same || last_answer > q.unanswered_since)
            unanswered_from(r, port, now);
        if (!same) {
            q.requested = requested;
            q.count = 1;
        } else if (q.count < std::numeric_limits<std::int32_t>::max()) {
            ++q.count;
        }
        q.queried = now;
        by_query.splice(by_query.end(), by_query, r.by_query);
    }

    dns_slot<Address> copy() const
    {
        dns_slot<Address> slot{server, last_answer, {}};
        for (const auto& [port, r] : records)
            slot.requests.emplace(port, r.request);
        return slot;
    }

private:
    // A record with its place in both orders. The places are made first, so that a
    // record never exists without them.
    void add_record(std::uint16_t port, const Address& requested, std::int64_t now)
    {
        port_order query_place{port};
        port_order unanswered_place{port};
        record& r = records.try_emplace(port).first->second;
        r.request = dns_request<Address>{requested, 1, now, now};
        r.by_query = query_place.begin();
        r.by_unanswered = unanswered_place.begin();
        by_query.splice(by_query.end(), query_place);
        unanswered.splice(unanswered.end(), unanswered_place);
    }

    // The record's oldest unanswered query is now; it moves to the end of that order
    // (it is given a place there first when it had none).
    void unanswered_from(record& r, std::uint16_t port, std::int64_t now)
    {
        if (r.by_unanswered)
            unanswered.splice(unanswered.end(), unanswered, *r.by_unanswered);
        else
            r.by_unanswered = unanswered.insert(unanswered.end(), port);
        r.request.unanswered_since = now;
    }
};

namespace
{
template <class Address>
using slot_list = std::vector<std::unique_ptr<dns_slot_records<Address>>>;

template <class Address>
std::optional<Address> acquire(slot_list<Address>& slots, std::uint16_t port, const Address& requested,
                               std::int64_t now)
{
    if (slots.empty())
        return std::nullopt;

    // The first slot whose server is not failing takes the query; records that waited
    // out their time are dropped on the way, records still waiting are kept.
    auto chosen = slots.end();
    for (auto it = slots.begin(); it != slots.end(); ++it) {
        const bool failing = (*it)->failing(now);
        (*it)->drop_expired(now);
        if (!failing) {
            chosen = it;
            break;
        }
    }
    // The slots before the chosen one move, in their order, behind the last one. When
    // every server is failing, the order stays.
    if (chosen != slots.end() && chosen != slots.begin())
        std::rotate(slots.begin(), chosen, slots.end());

    dns_slot_records<Address>& slot = *slots.front();
    slot.record_query(port, requested, now);
    return slot.server;
}

template <class Address>
std::vector<dns_slot<Address>> copies(const slot_list<Address>& slots)
{
    std::vector<dns_slot<Address>> list;
    list.reserve(slots.size());
    for (const auto& slot : slots)
        list.push_back(slot->copy());
    return list;
}
} // namespace

dns_slot_table::dns_slot_table(const std::vector<ip_address>& dns, clock_function clock) : clock_(std::move(clock))
{
    if (!clock_)
        clock_ = steady_time_ns;
    for (const ip_address& a : dns) {
        if (a.family == family_ipv4)
            slots_v4_.push_back(std::make_unique<dns_slot_records<ipv4_key>>(ipv4_key_of(a)));
        else
            slots_v6_.push_back(std::make_unique<dns_slot_records<ipv6_key>>(a.address));
    }
}

dns_slot_table::~dns_slot_table() = default;

dns_slot_table::dns_slot_table(dns_slot_table&& other)
{
    std::unique_lock<srw_lock> guard(other.lock_);
    slots_v4_ = std::move(other.slots_v4_);
    slots_v6_ = std::move(other.slots_v6_);
    clock_ = other.clock_;
}

dns_slot_table& dns_slot_table::operator=(dns_slot_table&& other)
{
    if (this == &other)
        return *this;
    std::scoped_lock guard(lock_, other.lock_);
    slots_v4_ = std::move(other.slots_v4_);
    slots_v6_ = std::move(other.slots_v6_);
    clock_ = other.clock_;
    return *this;
}

std::optional<ipv4_key> dns_slot_table::acquire_port_slot(std::uint16_t port, ipv4_key requested)
{
    std::unique_lock<srw_lock> guard(lock_);
    return acquire(slots_v4_, port, requested, clock_());
}

std::optional<ipv6_key> dns_slot_table::acquire_port_slot(std::uint16_t port, const ipv6_key& requested)
{
    std::unique_lock<srw_lock> guard(lock_);
    return acquire(slots_v6_, port, requested, clock_());
}

template <class Address>
std::optional<Address> dns_slot_table::release_port_slot(std::uint16_t port)
{
    std::unique_lock<srw_lock> guard(lock_);
    for (const auto& slot : slots<Address>()) {
        const auto record = slot->records.find(port);
        if (record == slot->records.end())
            continue;
        const Address requested = record->second.request.requested;
        if (--record->second.request.count <= 0)
            slot->erase(record);
        // 0 means "never answered", so an answer at clock reading 0 is stamped 1.
        const std::int64_t now = clock_();
        slot->last_answer = now != 0 ? now : 1;
        return requested;
    }
    return std::nullopt;
}

template std::optional<ipv4_key> dns_slot_table::release_port_slot<ipv4_key>(std::uint16_t);
template std::optional<ipv6_key> dns_slot_table::release_port_slot<ipv6_key>(std::uint16_t);

bool dns_slot_table::is_dns_server(ipv4_key address) const
{
    std::shared_lock<srw_lock> guard(lock_);
    return std::any_of(slots_v4_.begin(), slots_v4_.end(), [&](const auto& s) { return s->server == address; });
}

bool dns_slot_table::is_dns_server(const ipv6_key& address) const
{
    std::shared_lock<srw_lock> guard(lock_);
    return std::any_of(slots_v6_.begin(), slots_v6_.end(), [&](const auto& s) { return s->server == address; });
}

namespace
{
template <class Address>
bool awaits(const slot_list<Address>& slots, const Address& server, std::uint16_t port, std::int64_t now)
{
    return std::any_of(slots.begin(), slots.end(), [&](const auto& s) {
        if (s->server != server)
            return false;
        const auto record = s->records.find(port);
        return record != s->records.end() && !dns_slot_table::waited_out(record->second.request.queried, now);
    });
}
} // namespace

bool dns_slot_table::awaits_answer(const ip_address& server, std::uint16_t port) const
{
    std::shared_lock<srw_lock> guard(lock_);
    if (server.family == family_ipv6)
        return awaits(slots_v6_, server.address, port, clock_());
    return awaits(slots_v4_, ipv4_key_of(server), port, clock_());
}

std::vector<dns_slot_v4> dns_slot_table::slots_v4() const
{
    std::shared_lock<srw_lock> guard(lock_);
    return copies(slots_v4_);
}

std::vector<dns_slot_v6> dns_slot_table::slots_v6() const
{
    std::shared_lock<srw_lock> guard(lock_);
    return copies(slots_v6_);
}
} // namespace wireguard
