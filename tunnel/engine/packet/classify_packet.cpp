// Packet classification.
#include "classify_packet.h"

#include <array>
#include <cstring>
#include <optional>
#include <string>

#include "app_match.h"
#include "ipv6_walk.h"
#include "link_scope.h"
#include "netaccess/address_text.h"
#include "netaccess/frame_view.h"
#include "subnet_match.h"

namespace wireguard
{
namespace
{
// Decision lines are written only while a logger is set and the manager's log level is at least
// this value (see logging()).
constexpr std::uint32_t filter_log_level = 3;
constexpr std::uint16_t dns_port = 53;
// TCP flags sit in byte 13 of the TCP header. Masking SYN and ACK and comparing with SYN alone
// picks a bare SYN: flags 0x02 give 0x02 and log, while a SYN-ACK (0x12) gives 0x12 and does not.
constexpr std::uint8_t tcp_syn = 0x02;
constexpr std::uint8_t tcp_syn_ack_mask = 0x12;

// The per-family parts of the rules.
struct ipv4_family {
    using address = std::array<std::uint8_t, 4>;
    // The IPv4 source and destination sit 12 and 16 bytes into the IP header; IPv6 uses 8 and 24
    // below.
    static constexpr std::uint8_t family = family_ipv4;
    static constexpr std::size_t source_offset = rimcap::ip_header_offset + 12;
    static constexpr std::size_t destination_offset = rimcap::ip_header_offset + 16;

    // Copies the bytes into an IN_ADDR because that is the type the formatter takes.
    static std::string text(const address& a)
    {
        IN_ADDR in;
        std::memcpy(&in, a.data(), a.size());
        return iphelper::ipv4_to_string(&in);
    }
    // Passes the family's TCP memo, so later packets of the same connection can be answered from
    // it.
    static const iphelper::network_process& tcp_owner(const owner_caches& owners, owner_memos& memos,
                                                      const rimcap::frame_view& f, const rimcap::transport_header& t)
    {
        return owners.ipv4().lookup_tcp(iphelper::tcp_owner_key_v4(f, t), memos.tcp_v4);
    }
    // The lookup writes `refreshed`; the UDP and DNS paths use it to log once per socket rather
    // than once per packet.
    static const iphelper::network_process& udp_owner(const owner_caches& owners, owner_memos& memos,
                                                      const rimcap::frame_view& f, const rimcap::transport_header& t,
                                                      bool& refreshed)
    {
        return owners.ipv4().lookup_udp(iphelper::udp_owner_key_v4(f, t), refreshed, memos.udp_v4);
    }
};

struct ipv6_family {
    using address = std::array<std::uint8_t, 16>;
    static constexpr std::uint8_t family = family_ipv6;
    static constexpr std::size_t source_offset = rimcap::ip_header_offset + 8;
    static constexpr std::size_t destination_offset = rimcap::ip_header_offset + 24;

    // Same as the IPv4 text, with an IN6_ADDR.
    static std::string text(const address& a)
    {
        IN6_ADDR in;
        std::memcpy(&in, a.data(), a.size());
        return iphelper::ipv6_to_string(&in);
    }
    static const iphelper::network_process& tcp_owner(const owner_caches& owners, owner_memos& memos,
                                                      const rimcap::frame_view& f, const rimcap::transport_header& t)
    {
        return owners.ipv6().lookup_tcp(iphelper::tcp_owner_key_v6(f, t), memos.tcp_v6);
    }
    static const iphelper::network_process& udp_owner(const owner_caches& owners, owner_memos& memos,
                                                      const rimcap::frame_view& f, const rimcap::transport_header& t,
                                                      bool& refreshed)
    {
        return owners.ipv6().lookup_udp(iphelper::udp_owner_key_v6(f, t), refreshed, memos.udp_v6);
    }
};

// A path as 8-bit text: the low byte of each UTF-16 unit. A unit whose low byte is 0
// (U+0100, say) becomes '?', so that it cannot end the line early.
std::string narrow(const std::wstring& text)
{
    std::string out(text.size(), '\0');
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Example: U+0141 has low byte 0x41 and becomes 'A'; only a zero low byte is turned into
        // '?'.
        const auto low = static_cast<unsigned char>(text[i] & 0xFF);
        out[i] = low == 0 ? '?' : static_cast<char>(low);
    }
    return out;
}

std::string address_text(const ip_address& a)
{
    // Any family other than IPv6 is formatted as IPv4, from the first 4 bytes only.
    if (a.family == family_ipv6) {
        ipv6_family::address bytes;
        std::memcpy(bytes.data(), a.address.data(), 16);
        return ipv6_family::text(bytes);
    }
    ipv4_family::address bytes;
    std::memcpy(bytes.data(), a.address.data(), 4);
    return ipv4_family::text(bytes);
}

bool is_extension_header(std::uint8_t next) noexcept
{
    // These are the IPv6 Hop-by-Hop, Routing, Fragment and Destination Options next-header values.
    // A walk that stops on one of them ended inside the extension chain.
    return next == 0 || next == 43 || next == 44 || next == 60;
}

// One decision on one IP packet of family F.
template <class F>
class classification
{
public:
    // Keeps references to the input, frame and memos, so the object must not outlive them. Each
    // use builds it and calls one method in the same expression.
    classification(const classification_input& input, const rimcap::frame_view& f, owner_caches owners,
                   owner_memos& memos) noexcept
        : input_(input), config_(*input.config), f_(f), owners_(owners), memos_(memos)
    {
        // classify_malformed checks that the frame holds the destination before building this, and
        // the source lies before the destination.
        f_.read(F::source_offset, source_.data(), source_.size());
        f_.read(F::destination_offset, destination_.data(), destination_.size());
    }

    // A frame that passed the frame view's checks.
    bool decide()
    {
        std::uint8_t protocol = 0;
        std::optional<rimcap::transport_header> transport;
        bool chain_cut = false;
        ipv6_upper_layer_info walk;
        if constexpr (F::family == family_ipv4) {
            protocol = f_.ip_protocol();
            // For IPv4 there is no walk, so `walk` stays default-built and fragment_place_of gets
            // an empty walk.
            transport = f_.ipv4_transport(); // none for a fragment other than the first
        } else {
            walk = ipv6_upper_layer(f_);
            protocol = walk.protocol;
            transport = walk.header; // none for a later fragment or a cut chain
            // A cut chain is a walk that found no header while its last next-header is still an
            // extension header. Such a packet is later judged by destination even when AllowedApps
            // is set.
            chain_cut = !transport && is_extension_header(protocol);
        }
        const fragment_place place = fragment_place_of(f_, walk);

        // A later fragment carries no ports to judge it by: it goes where its datagram's
        // first fragment went, before any other rule.
        if (place.role == fragment_role::later && input_.fragments) {
            // Not found means the first fragment was not seen. The packet then falls through to
            // the rules, which judge it by destination because it carries no transport header.
            if (const std::optional<bool> first = input_.fragments->find(place.key)) {
                if (*first)
                    log_protocol(protocol);
                return *first;
            }
        }
        // Link-scope traffic is settled too, so later fragments of a link-scope datagram stay
        // outside without being judged again.
        if (is_link_scope(f_, transport) && !is_unicast_dns_query(transport))
            return settle(place, false);
        // A refusal here is not remembered. A later fragment has the same destination, so it is
        // refused again by this rule.
        if (disallowed()) {
            log_ignored(protocol);
            return false;
        }
        return settle(place, decide_packet(protocol, transport, chain_cut));
    }

private:
    // The decision, remembered for the later fragments when this is a first fragment.
    bool settle(const fragment_place& place, bool tunnel)
    {
        // Only a first fragment stores its decision, and only when the family passed a fragment
        // table.
        if (place.role == fragment_role::first && input_.fragments)
            input_.fragments->remember(place.key, tunnel);
        return tunnel;
    }

    // A DNS query to a unicast address while DNS servers are configured: it follows the
    // DNS rule whatever the scope of its destination (a router may announce its
    // link-local address as the resolver).
    bool is_unicast_dns_query(const std::optional<rimcap::transport_header>& t) const noexcept
    {
        const bool multicast = F::family == family_ipv4 ? destination_[0] >= 224 : destination_[0] == 0xFF;
        // The header must be complete before its destination port is read.
        return !multicast && t && t->protocol == rimcap::ip_protocol_udp && f_.header_complete(*t) &&
               follows_dns_rule(*t);
    }

    // A whole UDP header to port 53 while DNS servers are configured.
    bool follows_dns_rule(const rimcap::transport_header& udp) const noexcept
    {
        // The destination port is the second 16-bit field of the UDP header.
        return !config_.interface_config.dns.empty() && f_.u16(udp.offset + 2u) == dns_port;
    }

    // The rules for a packet whose destination is not in DisallowedIPs.
    bool decide_packet(std::uint8_t protocol, const std::optional<rimcap::transport_header>& transport, bool chain_cut)
    {
        const bool ports = transport && f_.header_complete(*transport);
        if (protocol == rimcap::ip_protocol_tcp && ports)
            return decide_tcp(*transport);
        if (protocol == rimcap::ip_protocol_udp && ports)
            return decide_udp(*transport);
        if (protocol == rimcap::ip_protocol_tcp || protocol == rimcap::ip_protocol_udp || chain_cut)
            return by_destination(protocol);
        // Other protocols have no owner to match against AllowedApps, so a non-empty AllowedApps
        // refuses them.
        if (!config_.peer_config.allowed_apps.empty())
            return false;
        return by_destination(protocol);
    }

public:
    // A frame that failed the frame view's checks but holds the destination address.
    bool decide_malformed(std::uint8_t protocol, bool udp_possible)
    {
        if (disallowed()) {
            log_ignored(protocol);
            return false;
        }
        if (allowed()) {
            log_protocol(protocol);
            return true;
        }
        // udp_possible is always true for IPv6, because its next header may be an extension header
        // hiding UDP.
        return !config_.interface_config.dns.empty() && udp_possible;
    }

private:
    bool disallowed() const noexcept { return any_subnet_holds(config_.peer_config.disallowed_ips, destination_); }
    bool allowed() const noexcept { return any_subnet_holds(config_.peer_config.allowed_ips, destination_); }
    bool logging() const noexcept { return input_.logger && input_.log_level >= filter_log_level; }

    // Packets without ports: by AllowedIPs alone.
    bool by_destination(std::uint8_t protocol)
    {
        if (!allowed())
            return false;
        log_protocol(protocol);
        return true;
    }

    bool decide_tcp(const rimcap::transport_header& t)
    {
        if (!allowed())
            return false;
        const auto& peer = config_.peer_config;
        const bool log = logging() && (f_.u8(t.offset + 13u) & tcp_syn_ack_mask) == tcp_syn;
        const iphelper::network_process* owner = nullptr;
        const auto owner_of = [&]() -> const iphelper::network_process& {
            if (!owner)
                owner = &F::tcp_owner(owners_, memos_, f_, t);
            return *owner;
        };
        if (!peer.allowed_apps.empty() && find_app(peer.allowed_apps, owner_of())) {
            if (log)
                log_connection("", *owner, "TCP", t);
            return true;
        }
        if (!peer.disallowed_apps.empty() && find_app(peer.disallowed_apps, owner_of())) {
            if (log)
                log_connection("Skipping ", *owner, "TCP", t);
            return false;
        }
        // A non-empty AllowedApps with no match refuses the packet, even though DisallowedApps did
        // not match either.
        if (!peer.allowed_apps.empty())
            return false;
        // Here the owner is looked up only to name it in the line.
        if (log)
            log_connection("", owner_of(), "TCP", t);
        return true;
    }

    bool decide_udp(const rimcap::transport_header& t)
    {
        const auto& peer = config_.peer_config;
        bool refreshed = false;
        const iphelper::network_process* owner = nullptr;
        const auto owner_of = [&]() -> const iphelper::network_process& {
            if (!owner)
                owner = &F::udp_owner(owners_, memos_, f_, t, refreshed);
            return *owner;
        };

        // The DNS rule comes before the AllowedIPs check, so a query to port 53 is tunnelled even
        // when its destination is outside AllowedIPs.
        if (follows_dns_rule(t)) {
            if (input_.dns_cache_bypass && contains_upper(owner_of().name, L"DNSCACHE"))
                return false;
            if (logging()) {
                // The lookup is made only to learn whether the owner table was refreshed, so the
                // DNS line is written once per socket.
                owner_of();
                if (refreshed)
                    log_dns(*owner, t);
            }
            return true;
        }

        if (!allowed())
            return false;
        if (!peer.allowed_apps.empty() && find_app(peer.allowed_apps, owner_of())) {
            // `refreshed` was set by the lookup made inside find_app's argument.
            if (logging() && refreshed)
                log_connection("", *owner, "UDP", t);
            return true;
        }
        if (!peer.disallowed_apps.empty() && find_app(peer.disallowed_apps, owner_of())) {
            if (logging() && refreshed)
                log_connection("Skipping ", *owner, "UDP", t);
            return false;
        }
        if (!peer.allowed_apps.empty())
            return false;
        if (logging()) {
            owner_of();
            if (refreshed)
                log_connection("", *owner, "UDP", t);
        }
        return true;
    }

    // Callers check logging() first, and logging() requires a logger.
    void write(const std::string& line) const { input_.logger(line.c_str()); }

    void log_ignored(std::uint8_t protocol) const
    {
        if (logging())
            write("[FILTER]: Skipping ignored IP: PROTOCOL " + std::to_string(protocol) + " : " + F::text(source_) +
                  " -> " + F::text(destination_));
    }

    void log_protocol(std::uint8_t protocol) const
    {
        if (logging())
            write("[FILTER]: PROTOCOL " + std::to_string(protocol) + " : " + F::text(source_) + " -> " +
                  F::text(destination_));
    }

    void log_connection(const char* prefix, const iphelper::network_process& owner, const char* protocol,
                        const rimcap::transport_header& t) const
    {
        write(std::string("[FILTER]: ") + prefix + narrow(owner.path) + " : " + protocol + " : " + F::text(source_) +
              ":" + std::to_string(f_.u16(t.offset)) + " -> " + F::text(destination_) + ":" +
              std::to_string(f_.u16(t.offset + 2u)));
    }

    void log_dns(const iphelper::network_process& owner, const rimcap::transport_header& t) const
    {
        // front() has an element here, because follows_dns_rule let only configurations with DNS
        // servers reach this line. The first configured server is shown, with the query's
        // destination in brackets.
        write("[FILTER]: " + narrow(owner.path) + " : DNS : " + F::text(source_) + ":" +
              std::to_string(f_.u16(t.offset)) + " -> " + address_text(config_.interface_config.dns.front()) + "[" +
              F::text(destination_) + "]:" + std::to_string(f_.u16(t.offset + 2u)));
    }

    const classification_input& input_;
    const wg_config& config_;
    const rimcap::frame_view& f_;
    // Held by value: the struct is two pointers, where a null pointer means the library's own
    // cache.
    owner_caches owners_;
    owner_memos& memos_;
    typename F::address source_{};
    typename F::address destination_{};
};

// A frame that failed the frame view's checks (see the header for the rules).
bool classify_malformed(const classification_input& input, const rimcap::frame_view& f, owner_caches owners,
                        owner_memos& memos)
{
    const std::uint32_t length = f.record().length;
    // Over max_frame_size nothing can be judged, so the frame is classed as tunnel traffic and the
    // packet paths drop it.
    if (length > rimcap::max_frame_size)
        return true;
    if (f.ether_type() == rimcap::ether_type_ipv4) {
        // Without the whole destination address, no rule can tunnel the frame.
        if (!f.has(ipv4_family::destination_offset, 4))
            return false;
        // The protocol byte sits 9 bytes into the IPv4 header.
        const std::uint8_t protocol = f.u8(rimcap::ip_header_offset + 9);
        return classification<ipv4_family>(input, f, owners, memos)
            .decide_malformed(protocol, protocol == rimcap::ip_protocol_udp);
    }
    if (f.ether_type() == rimcap::ether_type_ipv6) {
        if (!f.has(ipv6_family::destination_offset, 16))
            return false;
        const bool version6 = f.u8(rimcap::ip_header_offset) >> 4 == 6;
        // The next-header byte sits 6 bytes into the IPv6 header; it is trusted only when the
        // version nibble is 6.
        const std::uint8_t protocol = version6 ? f.u8(rimcap::ip_header_offset + 6) : 0;
        return classification<ipv6_family>(input, f, owners, memos).decide_malformed(protocol, true);
    }
    return false; // too short for an Ethernet header, or not IP
}
} // namespace

bool classify_frame(const classification_input& input, _INTERMEDIATE_BUFFER& record, owner_caches owners)
{
    // Without a configuration nothing is tunnelled, not even a malformed frame.
    if (!input.config)
        return false;
    // Without the family's memos, a set of this call's own (it answers nothing twice).
    owner_memos own_memos;
    // Own memos last only for this call, so every lookup in it starts cold.
    owner_memos& memos = input.memos ? *input.memos : own_memos;
    const rimcap::frame_view f(record);
    if (!f.ok())
        return classify_malformed(input, f, owners, memos);
    if (f.is_ipv4())
        return classification<ipv4_family>(input, f, owners, memos).decide();
    if (f.is_ipv6())
        return classification<ipv6_family>(input, f, owners, memos).decide();
    // A frame that passed the view's checks but is neither IPv4 nor IPv6 stays outside.
    return false;
}
} // namespace wireguard
