// The dual tunnel's three packet handlers on hand-built frames, with the real engine on
// both sides: what leaves encrypted and how it is addressed, what leaves outside the
// tunnel, the socket's own datagrams, DNS, MSS clamping, delivery to the two stacks,
// fragments and oversize packets.
#include "dual_path_fixture.h"

#include "config/address_parsers.h"
#include "socks5_test_support.h"
#include "support/inner_packets.h"

namespace
{
using namespace dual_test;
using tunnel_test::log_lines;
using tunnel_test::packet_verifies;
using tunnel_test::with_checksums;

// gtest takes ownership of the environment and runs its set-up before the first test. Registering
// it during static initialisation keeps that true without any main in this file. The relay test
// below talks to scripted proxies over loopback sockets.
const auto winsock = ::testing::AddGlobalTestEnvironment(new socks5_test::winsock_environment);

// The IPv6 DNS server that the DNS test configures through with_dns_server. Queries redirected on
// the physical path must reach it at the plain packet's destination offset 24, and answers come
// from it.
constexpr ipv6_address dns6 = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x53};
// The IPv6 resolver that a physical-adapter query asks. The tunnel sends the query to dns6
// instead, and the answer must come back as if from this address.
constexpr ipv6_address asked6 = {0x20, 0x01, 0x48, 0x60, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x88, 0x88};

// The MSS option value of the (first) option of a TCP segment right behind the IP header.
std::uint16_t mss_of(const bytes& ip)
{
    // IPv6 is taken as a bare 40-byte header with no extension headers; IPv4 uses IHL times 4
    // (0x45 gives 20). The option is read at tcp + 20, so only a first option is seen. Kind 2 is
    // MSS, and its value sits two bytes further on. Any other kind yields 0.
    const std::size_t tcp = ip[0] >> 4 == 6 ? 40 : (ip[0] & 0x0F) * 4u;
    return ip[tcp + 20] == 2 ? get16(&ip[tcp + 22]) : 0;
}

// Compares the N bytes at `offset` with `value`. It returns false, rather than reading past the
// end, when the buffer is too short.
template <std::size_t N>
bool at(const bytes& b, std::size_t offset, const std::array<std::uint8_t, N>& value)
{
    return b.size() >= offset + N && std::equal(value.begin(), value.end(), b.begin() + static_cast<std::ptrdiff_t>(offset));
}

// `count` 16-bit words from `offset` on.
std::vector<unsigned> words(const bytes& b, std::size_t offset, std::size_t count)
{
    // The list stops early when the buffer ends, so a short frame gives a shorter list. The vector
    // comparison in the tests then fails instead of reading out of range.
    std::vector<unsigned> list;
    for (std::size_t i = 0; i < count && offset + 2 * i + 1 < b.size(); ++i)
        list.push_back(get16(&b[offset + 2 * i]));
    return list;
}

using tunnel_test::fragment_of;

// ---- datagrams to the server ------------------------------------------------------------------

TEST_F(dual_paths, packets_leave_as_n_plus_42_or_62_byte_datagrams_with_the_learned_addressing)
{
    // Eight combinations: server family, inner family and the path the packet enters by. make
    // builds a fresh tunnel for each one, so counters and events start empty.
    for (const bool v6_server : {false, true})
        for (const bool v6_inner : {false, true})
            for (const bool from_virtual : {true, false}) {
                SCOPED_TRACE(testing::Message() << "IPv6 server " << v6_server << ", IPv6 inner " << v6_inner
                                                << ", virtual path " << from_virtual);
                auto& t = make(v6_server);
                // Transport data needs a session; without one, the engine would send an initiation
                // in place of the packet.
                handshake(t);
                const std::uint16_t type = v6_inner ? ipv6_type : ipv4_type;
                // On the virtual path the packet comes from the tunnel address; on the physical
                // path it comes from the adapter's own address. with_checksums makes the inner
                // packet valid, so packet_verifies can check it again after decryption.
                const bytes inner = with_checksums(
                    v6_inner ? ipv6(58, echo(128, pattern(100)), from_virtual ? tunnel6 : ipv6_a, remote6)
                             : ipv4(1, echo(8, pattern(100)), 5, 0x4000, from_virtual ? tunnel4 : ipv4_a, remote4));
                // Two rounds let the IPv4 identification counter be seen as 1 and then 2 in the
                // fifth header word.
                for (unsigned round = 1; round <= 2; ++round) {
                    // A packet from the virtual adapter is sent out the other adapter
                    // (other_pass). One from the physical adapter keeps its place in the physical
                    // path, rewritten (pass).
                    EXPECT_EQ(from_virtual ? virtual_out(type, inner) : physical_out(type, inner),
                              from_virtual ? packet_action::other_pass : packet_action::pass);
                    // WireGuard transport data adds a 16-byte header and a 16-byte tag. The
                    // 100-byte echo inside IPv4 is 128 bytes, so n is 160.
                    const unsigned n = static_cast<unsigned>(inner.size()) + 32;
                    // outer_size is the Ethernet, IP and UDP headers in front of the datagram: 14
                    // + 20 + 8 = 42, or 14 + 40 + 8 = 62.
                    ASSERT_EQ(after.size(), outer_size(t) + n);
                    EXPECT_TRUE(at(after, 0, next_hop) && at(after, 6, own_mac)) << "both MACs learned";
                    // The IP header up to the addresses: the learned header word, or type of
                    // service 0, the tunnel's counter (incremented first) and no flags; then
                    // hop limit or TTL 128 and UDP.
                    if (v6_server) {
                        // After the EtherType come the learned first header word (two words), the
                        // payload length (UDP length n + 8), then next header 0x11 (UDP) with hop
                        // limit 0x80 (128) packed into 0x1180.
                        EXPECT_EQ(words(after, 12, 5), (std::vector<unsigned>{ipv6_type, 0x6ABC, 0xDEF0, n + 8, 0x1180}));
                        // Source address at 14 + 8, destination at 14 + 24: the learned physical
                        // address and the server.
                        EXPECT_TRUE(at(after, 22, ipv6_a) && at(after, 38, ipv6_b));
                    } else {
                        // 0x4500 is version 4, IHL 5 and TOS 0. The total length is n + 28. The
                        // identification equals the round. Flags and offset are 0. 0x8011 is TTL
                        // 128 and UDP.
                        EXPECT_EQ(words(after, 12, 6), (std::vector<unsigned>{ipv4_type, 0x4500, n + 28, round, 0, 0x8011}));
                        // Source address at 14 + 12, destination at 14 + 16.
                        EXPECT_TRUE(at(after, 26, ipv4_a) && at(after, 30, ipv4_b));
                    }
                    // The UDP header is the last 8 bytes before the datagram: the tunnel's local
                    // port, the server's port and the length n + 8.
                    EXPECT_EQ(words(after, outer_size(t) - 8, 3), (std::vector<unsigned>{local_port, server_port, n + 8}));
                    EXPECT_TRUE(frame_verifies(guarded.record));
                    // opened() decrypts the frame's datagram with the server's engine, so the
                    // inner packet can be compared.
                    const bytes plain = opened();
                    ASSERT_EQ(plain.size(), inner.size());
                    // The physical path's packet left from ipv4_a or ipv6_a, yet arrives from the
                    // tunnel address. The inner source is rewritten before encryption.
                    EXPECT_TRUE(v6_inner ? at(plain, 8, tunnel6) : at(plain, 12, tunnel4)) << "from the tunnel address";
                    EXPECT_TRUE(packet_verifies(plain));
                }
                // Both rounds count. sent_bytes counts the IP datagram without its 14-byte
                // Ethernet header.
                EXPECT_EQ(t.counters.sent_packets.load(), 2u);
                EXPECT_EQ(t.counters.sent_bytes.load(), 2 * (after.size() - 14));
                // Only the second event is inspected: the send of the second round, carrying the
                // same IP-level size.
                ASSERT_EQ(events.size(), 2u);
                EXPECT_EQ(events[1].type, wireguard::tunnel_event::packet_sent);
                EXPECT_EQ(events[1].value, static_cast<std::int64_t>(after.size() - 14));
                // Cleared so the next combination's event count starts at zero.
                events.clear();
            }
}

// At MTU 1500 the engine's room is 1500 - 28 = 1472 behind an IPv4 server and 1500 - 48 = 1452
// behind an IPv6 one. Taking away the 32 bytes of transport overhead leaves an inner limit of 1440
// and 1420.
TEST_F(dual_paths, the_engine_gets_1472_bytes_of_room_before_an_ipv4_server_and_1452_before_an_ipv6_one)
{
    struct room_case {
        bool v6_server;
        std::size_t inner;
        bool fits;
    };
    // Each family is tried at its limit and one byte beyond it.
    for (const room_case c : {room_case{false, 1440, true}, room_case{false, 1441, false},
                              room_case{true, 1420, true}, room_case{true, 1421, false}}) {
        SCOPED_TRACE(testing::Message() << "IPv6 server " << c.v6_server << ", inner " << c.inner);
        auto& t = make(c.v6_server);
        t.mtu = 1500;
        handshake(t);
        log_lines::instance().clear();
        // The inner packet is IPv4 UDP with DF set (0x4000). The payload is c.inner - 28, so the
        // whole packet is exactly c.inner bytes.
        const bytes inner = ipv4(17, udp(5000, 6000, pattern(c.inner - 28)), 5, 0x4000, tunnel4, remote4);
        EXPECT_EQ(virtual_out(ipv4_type, inner), c.fits ? packet_action::other_pass : packet_action::revert);
        if (c.fits) {
            // A packet that fits fills the Ethernet frame exactly. For IPv4: 14 + 20 + 8 + 1440 +
            // 32 = 1514. For IPv6: 14 + 40 + 8 + 1420 + 32 = 1514.
            EXPECT_EQ(after.size(), 1514u);
            EXPECT_EQ(opened(), inner);
        } else {
            // The reverted ICMP reply is 14 + 20 + 8 + 28 bytes: Ethernet, IP, ICMP header, and
            // the quoted IP header with 8 bytes of the UDP header.
            ASSERT_EQ(after.size(), 70u);
            // The ICMP type sits right behind the 14-byte Ethernet header and the 20-byte IP
            // header.
            EXPECT_EQ(after[34], 3) << "fragmentation needed";
            // The next-hop MTU in ICMP bytes 6 and 7 is the largest inner packet that fits: 1440
            // or 1420.
            EXPECT_EQ(get16(&after[40]), c.inner - 1);
        }
    }
}

TEST_F(dual_paths, without_any_handshake_the_engine_initiates_and_then_the_watchdog_is_asked_once)
{
    auto& t = make();
    const bytes echo4 = ipv4(1, echo(8, pattern(20)), 5, 0x4000, tunnel4, remote4);
    // Without a session, the 148-byte initiation message (type byte 1 at offset 42) replaces the
    // packet in the frame.
    EXPECT_EQ(virtual_out(ipv4_type, echo4), packet_action::other_pass) << "the engine's initiation in its place";
    ASSERT_EQ(after.size(), 42u + 148u);
    EXPECT_EQ(after[42], 1);
    // The virtual path's initiation raises no event.
    EXPECT_EQ(t.event_word.load(), 0);
    // The next packet finds the initiation already out: wireguard_write gives nothing (the logged
    // result 0, size 0). The packet is dropped, and a rehandshake is posted in event_word.
    EXPECT_EQ(physical_out(ipv4_type, ipv4(1, echo(8, pattern(20)), 5, 0x4000, ipv4_a, remote4)), packet_action::drop);
    EXPECT_EQ(t.event_word.load(), wireguard::wg_dual_tunnel_event_type::rehandshake);
    EXPECT_TRUE(log_lines::instance().contains("[TUN]: wireguard_write returned: result = 0 size = 0"));
    // A pending network configuration change is set with the tunnel active. A later failed write
    // must leave it in place rather than overwrite it with a rehandshake.
    t.event_word = wireguard::wg_dual_tunnel_event_type::network_config_change;
    t.active = true;
    EXPECT_EQ(virtual_out(ipv4_type, echo4), packet_action::drop);
    EXPECT_EQ(t.event_word.load(), wireguard::wg_dual_tunnel_event_type::network_config_change) << "a pending restart stays";
}

// ---- the socket's own datagrams ---------------------------------------------------------------

TEST_F(dual_paths, own_datagrams_leave_through_the_physical_adapter_and_only_initiations_use_the_relay)
{
    using namespace socks5_test;
    const bytes relay_reply = {5, 0, 0, 1, 127, 0, 0, 1, 0x9C, 0x41}; // relay port 40001
    // This proxy completes the SOCKS5 greeting (version 5, no authentication) and the UDP
    // association, replying with the relay's address.
    scripted_proxy ready_proxy({step::recv(4), step::reply({5, 0}), step::recv(10), step::reply(relay_reply)});
    // This proxy reads the greeting and never answers, so its client never becomes ready.
    scripted_proxy silent_proxy({step::recv(4)});
    for (const bool from_virtual : {true, false}) {
        SCOPED_TRACE(from_virtual ? "virtual path" : "physical path");
        auto& t = make();
        const ipv4_address source = from_virtual ? tunnel4 : ipv4_a;
        // Datagrams from local_port to server_port count as the tunnel socket's own: 148 bytes for
        // an initiation, 32 for a keep-alive. A zero flags field leaves DF clear.
        const bytes initiation = with_checksums(ipv4(17, udp(local_port, server_port, pattern(148)), 5, 0, source, ipv4_b));
        const bytes keepalive = with_checksums(ipv4(17, udp(local_port, server_port, pattern(32)), 5, 0, source, ipv4_b));
        auto own = [&](const bytes& ip) { return from_virtual ? virtual_out(ipv4_type, ip) : physical_out(ipv4_type, ip); };
        const packet_action sent = from_virtual ? packet_action::other_pass : packet_action::pass;
        // Own datagrams must bypass the classifier; any call to it throws and fails the test.
        decide = [](_INTERMEDIATE_BUFFER&) -> bool { throw std::logic_error("own datagrams are never classified"); };

        EXPECT_EQ(own(keepalive), sent);
        if (from_virtual) {
            // From the virtual adapter, an own datagram is moved onto the physical adapter, with
            // the learned source address and MACs.
            EXPECT_TRUE(at(after, 26, ipv4_a)) << "from the physical address";
            EXPECT_TRUE(at(after, 0, next_hop) && at(after, 6, own_mac));
            EXPECT_TRUE(frame_verifies(guarded.record));
        } else {
            EXPECT_EQ(after_ip(), keepalive) << "unchanged";
        }

        // Rebuilds the tunnel's SOCKS5 client against a proxy on loopback at `port`, dropping the
        // previous client.
        const auto relay = [&](std::uint16_t port) {
            wireguard::socks5_proxy_settings proxy;
            proxy.address = socks5_test::loopback();
            proxy.port = port;
            wireguard::recreate_socks5_client(t.socks5, proxy, nullptr, 0);
        };
        relay(silent_proxy.port());
        // An initiation waits for a relay that is not ready; it is dropped, not sent around the
        // relay.
        EXPECT_EQ(own(initiation), packet_action::drop) << "relay not ready";
        EXPECT_EQ(own(keepalive), sent) << "a keep-alive never waits for the relay";
        EXPECT_EQ(after.size(), 14u + keepalive.size());

        relay(ready_proxy.port());
        // The client becomes ready only after the scripted association reply arrives, so the test
        // polls for it.
        ASSERT_TRUE(wait_until([&] { return t.socks5.get()->ready(); }));
        EXPECT_EQ(own(initiation), sent);
        ASSERT_EQ(after.size(), 14u + initiation.size() + 10) << "the SOCKS5 header in front";
        EXPECT_EQ(get16(&after[36]), 40001);
        EXPECT_TRUE(at(after, 30, ipv4_address{127, 0, 0, 1}) && at(after, 46, ipv4_b));
        EXPECT_TRUE(frame_verifies(guarded.record));
        EXPECT_EQ(own(keepalive), sent);
        EXPECT_EQ(after.size(), 14u + keepalive.size()) << "keep-alives leave unwrapped";
        // Only the relayed initiation is counted as pending; keep-alives and the padded datagram
        // leave it at 1.
        EXPECT_EQ(t.relay_pending_count.load(), 1u);
        // An initiation that cannot be wrapped (bytes behind its datagram) is not relayed.
        const bytes padded = ipv4(17, testpkt::concat(udp(local_port, server_port, pattern(148)), bytes(4, 0)), 5, 0, source, ipv4_b);
        // The IP length covers 4 bytes beyond the UDP length, so the datagram leaves unchanged and
        // unwrapped.
        EXPECT_EQ(own(padded), sent);
        EXPECT_EQ(after.size(), 14u + padded.size());
        EXPECT_EQ(t.relay_pending_count.load(), 1u);
        // Dropping the client keeps the next path's iteration from starting with a ready relay.
        t.socks5.reset();
    }
}

TEST_F(dual_paths, own_datagrams_on_the_physical_adapter_teach_its_address_and_non_zero_macs_never_a_non_unicast_source)
{
    auto& t = make(false, 2);
    // With the learned addressing emptied, the next own datagram on the physical adapter must
    // supply all of it.
    t.learned.store({});
    const bytes own = ipv4(17, udp(local_port, server_port, pattern(32)), 5, 0, ipv4_a, ipv4_b);
    EXPECT_EQ(physical_out(ipv4_type, own), packet_action::pass);
    EXPECT_EQ(t.learned.load().local_ipv4, as_u32(ipv4_a));
    EXPECT_EQ(t.learned.load().next_hop_mac, (std::array<std::uint8_t, 6>{2, 0, 0, 0, 0, 0xBB}));
    EXPECT_EQ(t.learned.load().local_mac, (std::array<std::uint8_t, 6>{2, 0, 0, 0, 0, 0xAA}));
    // A second identical datagram changes nothing, so exactly one switch line is logged.
    EXPECT_EQ(physical_out(ipv4_type, own), packet_action::pass);
    EXPECT_EQ(log_lines::instance().all(),
              std::vector<std::string>{"[TUN]: Switching local IPv4 address for the " + adapter_name + " to 192.0.2.10"});
    // Zeroing the first 12 bytes clears both MACs of the last frame. When the frame is handled
    // again, the all-zero MACs must not replace the learned ones.
    std::memset(&guarded.record.frame, 0, 12);
    ASSERT_EQ(t.process_default_adapter_packet(guarded.record, wireguard::classifier_ref(decide)), packet_action::pass);
    EXPECT_EQ(t.learned.load().next_hop_mac[5], 0xBB) << "an all-zero MAC is never learned";

    // Never an unspecified (the DHCP client's), broadcast or multicast source.
    for (const ipv4_address& source : {ipv4_address{0, 0, 0, 0}, ipv4_address{255, 255, 255, 255}, ipv4_address{224, 0, 0, 251}}) {
        // Each of these sources is offered in turn; the learned address must still be ipv4_a
        // afterwards.
        physical_out(ipv4_type, ipv4(17, udp(local_port, server_port, pattern(32)), 5, 0, source, ipv4_b));
        EXPECT_EQ(t.learned.load().local_ipv4, as_u32(ipv4_a)) << int{source[0]};
    }

    // IPv6: the header word and the address once per initiation; link-local sources of
    // tunnelled packets never.
    auto& v6 = make(true, 2);
    // A zero header word makes the next own IPv6 datagram teach both the word and its source
    // address.
    v6.ipv6_header_word = 0;
    log_lines::instance().clear();
    EXPECT_EQ(physical_out(ipv6_type, ipv6(17, udp(local_port, server_port, pattern(32)), remote6, ipv6_b)), packet_action::pass);
    EXPECT_EQ(v6.ipv6_header_word.load(), 0x60012345u);
    EXPECT_EQ(v6.learned.load().local_ipv6, remote6);
    // Once the word is known, a further own datagram from another source does not change the
    // learned address.
    EXPECT_EQ(physical_out(ipv6_type, ipv6(17, udp(local_port, server_port, pattern(32)), ipv6_a, ipv6_b)), packet_action::pass);
    EXPECT_EQ(v6.learned.load().local_ipv6, remote6) << "the word is known";
    handshake(v6);
    // After the handshake, a tunnelled packet from a link-local source must not become the learned
    // address. One from a global source (next) must.
    EXPECT_NE(physical_out(ipv6_type, ipv6(58, echo(128, pattern(8)), link_local, remote6)), packet_action::drop);
    EXPECT_EQ(v6.learned.load().local_ipv6, remote6) << "link-local";
    EXPECT_NE(physical_out(ipv6_type, ipv6(58, echo(128, pattern(8)), ipv6_a, remote6)), packet_action::drop);
    EXPECT_EQ(v6.learned.load().local_ipv6, ipv6_a);
    const ipv6_address mld_routers = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x16};
    // An MLD report from the unspecified address is sent only for its side effect, and must teach
    // nothing.
    physical_out(ipv6_type, ipv6(58, echo(143, pattern(8)), ipv6_address{}, mld_routers)); // an MLD report
    EXPECT_EQ(v6.learned.load().local_ipv6, ipv6_a) << "unspecified";
    // The log holds one switch line for the own datagram and one for the tunnelled packet from
    // ipv6_a.
    EXPECT_EQ(log_lines::instance().all(),
              (std::vector<std::string>{"[TUN]: Switching local IPv6 address for the " + adapter_name + " to fd00::1",
                                        "[TUN]: Switching local IPv6 address for the " + adapter_name + " to 2001:db8::1"}));
}

// ---- what stays outside the tunnel, MSS clamps and oversize packets --------------------------

TEST_F(dual_paths, neighbour_discovery_and_what_no_default_route_of_the_tunnel_covers_pass_unchanged)
{
    auto& t = make();
    const bytes solicitation = ipv6(58, echo(135, pattern(16)), link_local, remote6);
    for (const bool tunnelled : {true, false})
        for (const bool active : {true, false}) {
            // The classifier's answer and the active flag both vary; the solicitation (ICMPv6 type
            // 135) must pass unchanged in every case.
            decide = [&](_INTERMEDIATE_BUFFER&) { return tunnelled; };
            t.active = active;
            // The virtual path is checked only while active.
            if (active) {
                EXPECT_EQ(virtual_out(ipv6_type, solicitation), packet_action::pass);
                EXPECT_EQ(after_ip(), solicitation);
            }
            EXPECT_EQ(physical_out(ipv6_type, solicitation), packet_action::pass) << "also while inactive";
            EXPECT_EQ(after_ip(), solicitation);
        }
    // The physical path takes a candidate only for a family whose default route AllowedIPs
    // holds, while active and with a tunnel address of the family.
    const bytes echo4 = ipv4(1, echo(8, pattern(20)), 5, 0x4000, ipv4_a, remote4);
    // The loop leaves the tunnel inactive. A packet that the classifier would tunnel, of a family
    // covered by the default route, is dropped rather than leaked.
    decide = [](_INTERMEDIATE_BUFFER&) { return true; };
    EXPECT_EQ(physical_out(ipv4_type, echo4), packet_action::drop) << "a candidate while inactive";
    // With only the IPv6 default route in AllowedIPs, IPv4 is no candidate and passes as it came.
    t.allowed_ips = {default_route(wireguard::family_ipv6)};
    EXPECT_EQ(physical_out(ipv4_type, echo4), packet_action::pass);
    EXPECT_EQ(after_ip(), echo4);
    // Without a tunnel IPv6 address, IPv6 is no candidate either, although its default route is
    // present.
    t.tunnel_ipv6_address = {};
    EXPECT_EQ(physical_out(ipv6_type, ipv6(58, echo(128, pattern(8)), ipv6_a, remote6)), packet_action::pass);
}

TEST_F(dual_paths, link_scope_traffic_kept_outside_the_tunnel_stays_on_the_virtual_adapter)
{
    auto& t = make();
    decide = [](_INTERMEDIATE_BUFFER&) { return false; };
    const bytes mdns = ipv4(17, udp(5353, 5353, pattern(20)), 5, 0, tunnel4, {224, 0, 0, 251});
    EXPECT_EQ(virtual_out(ipv4_type, mdns), packet_action::pass);
    EXPECT_EQ(after_ip(), mdns);
    EXPECT_FALSE(t.virtual_adapter_bypass_v4.contains(as_u32({224, 0, 0, 251})));
}

// One row per path. mss is the value the SYN must carry after the clamp. An oversize of 0 skips
// the oversize check. action and reported describe the reply to the oversize packet.
struct mtu_case {
    const char* name;
    bool v6;
    bool from_virtual;
    bool tunnelled;
    std::uint16_t mss;      // of an outgoing SYN
    std::uint16_t flags;    // IPv4 flags of an oversize packet
    std::size_t oversize;   // its size
    packet_action action;   // what the oversize packet gets
    std::uint16_t reported; // the MTU its reply reports
    std::uint16_t mtu = 1420;     // the tunnel's
    bool syn_without_mss = false; // the clamp inserts the option
};

TEST_F(dual_paths, outgoing_syns_and_oversize_packets_get_the_mtu_of_the_path_they_take)
{
    // Expected MSS values are MTU - 40 for IPv4 and MTU - 60 for IPv6. At MTU 1420 that gives 1380
    // and 1360. At MTU 1500 the engine's room of 1472 - 32 = 1440 bounds the tunnel, giving 1400
    // and 1380. The outside rows use physical_mtu in the same way.
    constexpr auto revert = packet_action::revert;
    const mtu_case cases[] = {
        {"into the tunnel", false, true, true, 1380, 0x4000, 1421, revert, 1420},
        {"out of the virtual adapter, outside", false, true, false, 1360, 0x4000, 1401, revert, physical_mtu},
        {"outside, without DF", false, true, false, 1360, 0, 1401, packet_action::drop, 0},
        {"physical, into the tunnel", false, false, true, 1380, 0, 0, {}, 0},
        {"IPv6 into the tunnel", true, true, true, 1360, 0, 1421, revert, 1420},
        {"IPv6 outside", true, true, false, 1340, 0, 1401, revert, physical_mtu},
        {"IPv6 physical, into the tunnel", true, false, true, 1360, 0, 0, {}, 0},
        {"into the tunnel at MTU 1500, within the engine's room", false, true, true, 1400, 0, 0, {}, 0, 1500, true},
        {"IPv6 into the tunnel at MTU 1500", true, true, true, 1380, 0, 0, {}, 0, 1500, true},
        {"physical, into the tunnel at MTU 1500", false, false, true, 1400, 0, 0, {}, 0, 1500, true},
        {"IPv6 physical, into the tunnel at MTU 1500", true, false, true, 1380, 0, 0, {}, 0, 1500, true},
    };
    auto& t = make();
    handshake(t);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One tunnel serves every row; each row sets its own MTU and classifier answer first.
        t.mtu = c.mtu;
        decide = [&](_INTERMEDIATE_BUFFER&) { return c.tunnelled; };
        const std::uint16_t type = c.v6 ? ipv6_type : ipv4_type;
        const auto send = [&](const bytes& ip) { return c.from_virtual ? virtual_out(type, ip) : physical_out(type, ip); };
        const ipv4_address from4 = c.from_virtual ? tunnel4 : ipv4_a;
        const ipv6_address from6 = c.from_virtual ? tunnel6 : ipv6_a;
        // A SYN (flags 0x02) with one option word carrying an MSS, or, for the marked rows, with
        // none, so the clamp must insert one.
        const bytes segment = tcp(5000, 443, {}, 0x02, c.syn_without_mss ? 0 : 1);
        const bytes syn = c.v6 ? ipv6(6, segment, from6, remote6) : ipv4(6, segment, 5, 0x4000, from4, remote4);
        EXPECT_NE(send(syn), packet_action::drop);
        // A tunnelled SYN is checked after decryption; one kept outside is checked as it left.
        const bytes out = c.tunnelled ? opened() : after_ip();
        // An inserted MSS option adds 4 bytes.
        ASSERT_EQ(out.size(), syn.size() + (c.syn_without_mss ? 4 : 0));
        EXPECT_EQ(mss_of(out), c.mss);
        EXPECT_TRUE(packet_verifies(out));
        if (c.oversize == 0)
            continue;
        // Oversize packets are UDP. Their payload is the size minus 48 (IPv6) or 28 (IPv4). IPv4
        // carries the row's flags, so the case without DF is dropped instead of reverted.
        EXPECT_EQ(send(c.v6 ? ipv6(17, udp(5000, 6000, pattern(c.oversize - 48)), from6, remote6)
                            : ipv4(17, udp(5000, 6000, pattern(c.oversize - 28)), 5, c.flags, from4, remote4)),
                  c.action);
        if (c.action == revert) {
            // The reported MTU is read at 14 + 20 + 6 in ICMP (IPv4). In ICMPv6 Packet Too Big it
            // is the low half of the 32-bit MTU at 14 + 40 + 4, which is offset 60.
            EXPECT_EQ(get16(&after[c.v6 ? 60 : 40]), c.reported);
            EXPECT_TRUE(frame_verifies(guarded.record));
        }
    }
}

TEST_F(dual_paths, decrypted_syn_acks_get_a_clamped_mss_that_never_grows)
{
    struct syn_ack_case {
        bool v6;
        std::size_t option_words;
        std::uint16_t mss_before, mss_after;
        std::uint16_t mtu = 1420;
    };
    auto& t = make();
    handshake(t);
    // 1460 is clamped to MTU - 40 or MTU - 60. A missing option is inserted at the clamp. 40 stays
    // 40, because the clamp only lowers.
    const syn_ack_case cases[] = {{false, 1, 1460, 1380},      {false, 0, 0, 1380},       {false, 1, 40, 40},
                                  {true, 1, 1460, 1360},       {false, 0, 0, 1400, 1500}, // within the engine's room
                                  {true, 0, 0, 1380, 1500}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.v6 << " " << c.mss_before << " " << c.mtu);
        t.mtu = c.mtu;
        // A SYN-ACK (flags 0x12) from the remote side toward the tunnel address.
        bytes segment = tcp(443, 5000, {}, 0x12, c.option_words);
        if (c.option_words)
            put16(segment, 22, c.mss_before);
        const bytes inner = with_checksums(c.v6 ? ipv6(6, segment, remote6, tunnel6) : ipv4(6, segment, 5, 0, remote4, tunnel4));
        // Decrypted data for the tunnel address goes up the virtual adapter's stack as other_pass.
        EXPECT_EQ(incoming(server_type(), sealed(inner)), packet_action::other_pass);
        EXPECT_EQ(after_ip().size(), inner.size() + (c.option_words ? 0 : 4));
        EXPECT_EQ(mss_of(after_ip()), c.mss_after);
        EXPECT_TRUE(frame_verifies(guarded.record));
    }
    // Every case is one received packet.
    EXPECT_EQ(t.counters.received_packets.load(), std::size(cases));
}

TEST_F(dual_paths, traffic_outside_the_tunnel_leaves_from_the_adapter_address_of_its_family_or_not_at_all)
{
    auto& t = make();
    decide = [](_INTERMEDIATE_BUFFER&) { return false; };
    const bytes syn6 = ipv6(6, tcp(5000, 443, {}, 0x02, 1), tunnel6, remote6);
    // An IPv6 SYN kept outside leaves the physical adapter from its IPv6 address ipv6_a, at offset
    // 22.
    EXPECT_EQ(virtual_out(ipv6_type, syn6), packet_action::other_pass);
    EXPECT_TRUE(at(after, 22, ipv6_a) && frame_verifies(guarded.record));

    // The replacement view carries no IPv6 address for the adapter, so IPv6 traffic outside the
    // tunnel has no source to leave from and is dropped with a log line.
    t.default_view.store(std::make_shared<const wireguard::default_adapter_view>(
        wireguard::default_adapter_view{physical_mtu, adapter_name}));
    EXPECT_EQ(virtual_out(ipv6_type, syn6), packet_action::drop);
    EXPECT_TRUE(log_lines::instance().contains("[TUN]: No local IPv6 address of the default adapter: packet dropped"));
}

// ---- DNS --------------------------------------------------------------------------------------

TEST_F(dual_paths, dns_goes_only_to_configured_servers_and_every_answer_comes_back_as_asked)
{
    auto& t = make();
    wireguard::ip_address server6;
    server6.family = wireguard::family_ipv6;
    std::copy(dns6.begin(), dns6.end(), server6.address.begin());
    with_dns_server(t, server6);
    handshake(t);
    // A and AAAA queries of one socket: the same port, DNS ids of their own.
    const auto dns = [](std::uint8_t id) { return concat(bytes{0, id}, pattern(30)); };

    // Virtual adapter: another server is refused; the physical source is switched.
    EXPECT_EQ(virtual_out(ipv4_type, ipv4(17, udp(5353, 53, pattern(30)), 5, 0, tunnel4, asked4)), packet_action::drop);
    // A query from the physical address to the configured server, on the virtual adapter, leaves
    // from the tunnel address.
    for (const std::uint8_t id : {1, 2}) {
        EXPECT_EQ(virtual_out(ipv4_type, ipv4(17, udp(5353, 53, dns(id)), 5, 0, ipv4_a, dns4)), packet_action::other_pass);
        const bytes query = opened();
        EXPECT_TRUE(at(query, 12, tunnel4) && at(query, 16, dns4) && packet_verifies(query));
    }
    log_lines::instance().clear();
    // Answers come back in the reverse order of the queries. Each is matched by its id and
    // returned to ipv4_a up the physical stack.
    for (const std::uint8_t id : {2, 1}) {
        EXPECT_EQ(incoming(ipv4_type, sealed(with_checksums(ipv4(17, udp(53, 5353, dns(id)), 5, 0, dns4, tunnel4)))),
                  packet_action::pass);
        EXPECT_TRUE(at(after, 26, dns4) && at(after, 30, ipv4_a) && frame_verifies(guarded.record));
    }
    EXPECT_EQ(log_lines::instance().count_starting("[TUN]: Lorrivan virtual adapter interface : DNS : 10.8.0.53:53 -> 192.0.2.10:5353"), 2u);
    EXPECT_EQ(incoming(ipv4_type, sealed(with_checksums(ipv4(17, udp(53, 5353, dns(1)), 5, 0, dns4, tunnel4)))),
              packet_action::other_pass) << "an answer takes its own query";

    // Physical adapter: redirected to the configured server, the answer translated back.
    for (const bool v6 : {false, true}) {
        // The log is cleared per family, so the check after the loop holds only the IPv6 lines.
        SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
        log_lines::instance().clear();
        EXPECT_EQ(physical_out(v6 ? ipv6_type : ipv4_type, v6 ? ipv6(17, udp(6000, 53, pattern(30)), ipv6_a, asked6)
                                                              : ipv4(17, udp(6000, 53, pattern(30)), 5, 0, ipv4_a, asked4)),
                  packet_action::pass);
        const bytes sent = opened();
        EXPECT_TRUE((v6 ? at(sent, 24, dns6) : at(sent, 16, dns4)) && packet_verifies(sent));
        const bytes answer = v6 ? ipv6(17, udp(53, 6000, pattern(41)), dns6, tunnel6)
                                : ipv4(17, udp(53, 6000, pattern(41)), 5, 0, dns4, tunnel4);
        // The outer type stays IPv4 for an IPv6 answer, because the server itself is reached over
        // IPv4.
        EXPECT_EQ(incoming(ipv4_type, sealed(with_checksums(answer))), packet_action::pass);
        EXPECT_TRUE(v6 ? at(after, 22, asked6) && at(after, 38, ipv6_a) : at(after, 26, asked4) && at(after, 30, ipv4_a));
        // The destination and source are rewritten, so the UDP checksum must be adjusted to match.
        EXPECT_TRUE(frame_verifies(guarded.record)) << "the answer's checksum follows the translation";
    }
    EXPECT_EQ(log_lines::instance().all(),
              (std::vector<std::string>{"[TUN]: Switching local IPv6 address for the " + adapter_name + " to 2001:db8::1",
                                        "[TUN]: Default adapter DNS request to 2001:4860::8888 redirected to fd00::53",
                                        "[TUN]: Default interface : DNS : fd00::2:6000 -> fd00::53:53",
                                        "[TUN]: DNS response from fd00::53 converted as from 2001:4860::8888",
                                        "[TUN]: Default interface : DNS : 2001:4860::8888:53 -> 2001:db8::1:6000"}));
    // One socket asks on both stacks from one port: the physical stack its own resolver
    // (redirected), the virtual stack the configured server. Each answer goes up the
    // stack that asked, from the address it asked, with every checksum right.
    for (const bool v6 : {false, true}) {
        SCOPED_TRACE(v6 ? "IPv6, one port on both stacks" : "IPv4, one port on both stacks");
        const std::uint16_t type = v6 ? ipv6_type : ipv4_type;
        // Port 6003 asks on both stacks: id 7 from the physical stack to its own resolver, id 8
        // from the virtual stack to the configured server.
        EXPECT_EQ(physical_out(type, v6 ? ipv6(17, udp(6003, 53, dns(7)), ipv6_a, asked6)
                                        : ipv4(17, udp(6003, 53, dns(7)), 5, 0, ipv4_a, asked4)),
                  packet_action::pass);
        EXPECT_EQ(virtual_out(type, v6 ? ipv6(17, udp(6003, 53, dns(8)), tunnel6, dns6)
                                       : ipv4(17, udp(6003, 53, dns(8)), 5, 0, tunnel4, dns4)),
                  packet_action::other_pass);
        // The virtual stack's answer comes first. Only the id tells the two apart, since both
        // share the server and the port.
        for (const std::uint8_t id : {8, 7}) {
            const bool physical = id == 7;
            const bytes answer = v6 ? ipv6(17, udp(53, 6003, dns(id)), dns6, tunnel6)
                                    : ipv4(17, udp(53, 6003, dns(id)), 5, 0, dns4, tunnel4);
            EXPECT_EQ(incoming(ipv4_type, sealed(with_checksums(answer))),
                      physical ? packet_action::pass : packet_action::other_pass);
            EXPECT_TRUE(v6 ? at(after, 22, physical ? asked6 : dns6) && at(after, 38, physical ? ipv6_a : tunnel6)
                           : at(after, 26, physical ? asked4 : dns4) && at(after, 30, physical ? ipv4_a : tunnel4));
            EXPECT_TRUE(frame_verifies(guarded.record));
        }
    }

    for (const bool v6 : {false, true}) {
        SCOPED_TRACE(v6 ? "IPv6, split datagrams" : "IPv4, split datagrams");
        const std::uint16_t type = v6 ? ipv6_type : ipv4_type;
        // Both fragments of a redirected query reach the configured server, and those of
        // a query whose source was switched leave from the tunnel address.
        for (const bool first : {true, false}) {
            // A 300-byte payload gives a datagram that fragment_of splits into a first and a later
            // fragment. Each fragment is sent on its own.
            const bytes query = udp(6002, 53, concat(bytes{0, 4}, pattern(300)));
            EXPECT_EQ(physical_out(type, v6 ? fragment_of(query, ipv6_a, asked6, first) : fragment_of(query, ipv4_a, asked4, first)),
                      packet_action::pass);
            // The redirected fragment reaches the configured server at the destination offset 24
            // or 16.
            EXPECT_TRUE(v6 ? at(opened(), 24, dns6) : at(opened(), 16, dns4));
            EXPECT_EQ(virtual_out(type, v6 ? fragment_of(query, ipv6_a, dns6, first) : fragment_of(query, ipv4_a, dns4, first)),
                      packet_action::other_pass);
            // Both fragments of the switched query leave from the tunnel address, at source offset
            // 8 or 12.
            EXPECT_TRUE(v6 ? at(opened(), 8, tunnel6) : at(opened(), 12, tunnel4));
        }
        // A query of each stack to one server (AllowedIPs holds the default routes): the
        // fragments of each answer, under one identification, go up the stack of its
        // own query.
        const auto query = [&](std::uint16_t port, bool physical) {
            return v6 ? ipv6(17, udp(port, 53, dns(5)), physical ? ipv6_a : tunnel6, dns6)
                      : ipv4(17, udp(port, 53, dns(5)), 5, 0, physical ? ipv4_a : tunnel4, dns4);
        };
        // Two queries with the same id 5, one per stack, on different ports: 6001 physical and
        // 5355 virtual.
        EXPECT_EQ(physical_out(type, query(6001, true)), packet_action::pass);
        EXPECT_EQ(virtual_out(type, query(5355, false)), packet_action::other_pass);
        for (const std::uint16_t port : {6001, 5355}) {
            const bool physical = port == 6001;
            for (const bool first : {true, false}) {
                const bytes answer = udp(53, port, concat(bytes{0, 5}, pattern(400)));
                // Each answer's fragments share one identification. The later fragment has no UDP
                // header, so it must follow the first fragment's choice of stack.
                EXPECT_EQ(incoming(ipv4_type, sealed(v6 ? fragment_of(answer, dns6, tunnel6, first)
                                                        : fragment_of(answer, dns4, tunnel4, first))),
                          physical ? packet_action::pass : packet_action::other_pass);
                EXPECT_TRUE(v6 ? at(after, 38, physical ? ipv6_a : tunnel6) : at(after, 30, physical ? ipv4_a : tunnel4));
            }
        }
    }
}

TEST_F(dual_paths, a_dns_server_outside_allowed_ips_answers_only_queries_sent_to_it_fragments_included)
{
    auto& t = make();
    with_dns_server(t);
    // The /30 leaves the configured DNS server outside AllowedIPs, so its packets are accepted
    // only as answers to queries sent to it.
    t.allowed_ips = wireguard::parse_prefix_list("10.8.0.0/30");
    const auto dns = [](std::uint8_t id, std::size_t size) { return concat(bytes{0, id}, pattern(size)); };
    // Without a session the engine sends its initiation in place of the first packet and
    // nothing for the next: that query never leaves, and no answer to it is awaited.
    EXPECT_EQ(virtual_out(ipv4_type, ipv4(1, echo(8, pattern(20)), 5, 0, tunnel4, remote4)), packet_action::other_pass);
    // The engine sends nothing for this query. No answer is recorded for port 5350, and the drop
    // at the last step depends on that.
    EXPECT_EQ(virtual_out(ipv4_type, ipv4(17, udp(5350, 53, dns(6, 30)), 5, 0, tunnel4, dns4)), packet_action::drop);
    handshake(t);
    t.active = true;
    // The first query after the handshake: port 5353, id 7.
    EXPECT_EQ(virtual_out(ipv4_type, ipv4(17, udp(5353, 53, dns(7, 30)), 5, 0, tunnel4, dns4)), packet_action::other_pass);
    const bytes answer = udp(53, 5353, dns(7, 400));
    const std::pair<bytes, packet_action> steps[] = {
        {fragment_of(answer, dns4, tunnel4, true), packet_action::other_pass}, // up the virtual adapter's stack
        {fragment_of(answer, dns4, tunnel4, false), packet_action::other_pass},
        {fragment_of(answer, dns4, tunnel4, true), packet_action::drop}, // answered already
        {fragment_of(answer, dns4, tunnel4, false), packet_action::drop}, // and so is its tail
        {with_checksums(ipv4(17, udp(53, 5353, dns(8, 30)), 5, 0, dns4, tunnel4)), packet_action::drop},
        {with_checksums(ipv4(17, udp(53, 5350, dns(6, 30)), 5, 0, dns4, tunnel4)), packet_action::drop},
    };
    // The first answer is taken whole, fragments included. A repeat of either fragment, another
    // id, or a port whose query never left is dropped.
    for (const auto& [packet, action] : steps)
        EXPECT_EQ(incoming(ipv4_type, sealed(packet)), action);
    EXPECT_TRUE(log_lines::instance().contains("[TUN]: Decrypted packet from 10.8.0.53 dropped: its source is outside AllowedIPs"));
    // A query whose physical source was switched: both fragments of its answer go back to
    // that source, up the physical adapter's stack.
    EXPECT_EQ(virtual_out(ipv4_type, ipv4(17, udp(5354, 53, dns(9, 30)), 5, 0, ipv4_a, dns4)), packet_action::other_pass);
    for (const bool first : {true, false}) {
        EXPECT_EQ(incoming(ipv4_type, sealed(fragment_of(udp(53, 5354, dns(9, 400)), dns4, tunnel4, first))),
                  packet_action::pass);
        EXPECT_TRUE(at(after, 26, dns4) && at(after, 30, ipv4_a) && ipv4_header_verifies(guarded.record));
    }
    // A stop forgets the queries in flight and the split answers begun.
    for (const std::uint16_t port : {5357, 5358})
        EXPECT_EQ(virtual_out(ipv4_type, ipv4(17, udp(port, 53, dns(10, 30)), 5, 0, ipv4_a, dns4)), packet_action::other_pass);
    const bytes begun = udp(53, 5358, dns(10, 400));
    // Only the first fragment of the 5358 answer arrives before the stop, leaving a split answer
    // begun.
    EXPECT_EQ(incoming(ipv4_type, sealed(fragment_of(begun, dns4, tunnel4, true))), packet_action::pass);
    // ... and the split queries begun on each path: one redirected, one whose source was switched.
    const bytes redirected = udp(6010, 53, dns(11, 400));
    const bytes switched = udp(5359, 53, dns(12, 400));
    const auto narrow = t.allowed_ips;
    // The redirected fragment is a candidate on the physical path only while the IPv4 default
    // route is in AllowedIPs. The narrow list is put back right after it.
    t.allowed_ips.push_back(default_route(wireguard::family_ipv4)); // the physical path's road
    EXPECT_EQ(physical_out(ipv4_type, fragment_of(redirected, ipv4_a, asked4, true)), packet_action::pass);
    t.allowed_ips = narrow;
    EXPECT_EQ(virtual_out(ipv4_type, fragment_of(switched, ipv4_a, dns4, true)), packet_action::other_pass);
    // The tunnel is marked running before stop_internal(true) is called.
    t.run_state = wireguard::run_states::running;
    t.stop_internal(true);
    // After the stop, the answer to 5357 matches no query, and the server is outside AllowedIPs.
    EXPECT_EQ(incoming(ipv4_type, sealed(with_checksums(ipv4(17, udp(53, 5357, dns(10, 30)), 5, 0, dns4, tunnel4)))),
              packet_action::drop);
    // The tail of the begun answer is dropped too; its first fragment was forgotten.
    EXPECT_EQ(incoming(ipv4_type, sealed(fragment_of(begun, dns4, tunnel4, false))), packet_action::drop);
    t.allowed_ips = {default_route(wireguard::family_ipv4)};
    // With the default route, the same tail is ordinary tunnelled traffic for the tunnel address
    // and goes up the virtual stack.
    EXPECT_EQ(incoming(ipv4_type, sealed(fragment_of(begun, dns4, tunnel4, false))), packet_action::other_pass);
    EXPECT_TRUE(at(after, 30, tunnel4));
    t.active = true;
    // The tunnel is made active again before the tails of the split queries are sent.
    EXPECT_EQ(physical_out(ipv4_type, fragment_of(redirected, ipv4_a, asked4, false)), packet_action::pass);
    EXPECT_TRUE(at(opened(), 16, asked4)) << "the tail of a query begun before the stop";
    EXPECT_EQ(virtual_out(ipv4_type, fragment_of(switched, ipv4_a, dns4, false)), packet_action::other_pass);
    // The tail of the switched query keeps ipv4_a as its source, since the stop forgot that query
    // too.
    EXPECT_TRUE(at(opened(), 12, ipv4_a));
}

// ---- delivery and fragments -------------------------------------------------------------------

TEST_F(dual_paths, decrypted_packets_go_to_the_stack_that_reached_their_source)
{
    auto& t = make();
    handshake(t);
    for (const bool v6 : {false, true}) {
        SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
        const std::uint16_t type = v6 ? ipv6_type : ipv4_type;
        // An echo sent from the physical address records the remote as reached by the physical
        // stack.
        EXPECT_EQ(physical_out(type, v6 ? ipv6(58, echo(128, pattern(8)), ipv6_a, remote6)
                                        : ipv4(1, echo(8, pattern(8)), 5, 0, ipv4_a, remote4)),
                  packet_action::pass);
        const auto reply = [&](bool from_remote) {
            return with_checksums(v6 ? ipv6(58, echo(129, pattern(8)), remote6, tunnel6)
                                     : ipv4(1, echo(0, pattern(8)), 5, 0, from_remote ? remote4 : other4, tunnel4));
        };
        // The reply from that remote is readdressed to the physical address and goes up the
        // physical stack.
        EXPECT_EQ(incoming(ipv4_type, sealed(reply(true))), packet_action::pass) << "up the physical adapter's stack";
        EXPECT_TRUE((v6 ? at(after, 38, ipv6_a) : at(after, 30, ipv4_a)) && frame_verifies(guarded.record));
        if (!v6) {
            // 4, 0, 0, 0 starts a transport data message, but the rest cannot be opened (see 924).
            // Here, a reply from a source never reached by the physical stack stays for the
            // virtual adapter.
            EXPECT_EQ(incoming(ipv4_type, sealed(reply(false))), packet_action::other_pass);
            EXPECT_EQ(after_ip(), reply(false)) << "up the virtual adapter's stack, unchanged";
        }
    }
    // A datagram that does not open is dropped with its line.
    EXPECT_EQ(incoming(ipv4_type, from_server(concat(bytes{4, 0, 0, 0}, pattern(60)))), packet_action::drop);
    EXPECT_EQ(log_lines::instance().count_starting("[TUN]: wireguard_read returned: result = 2 size = "), 1u);
}

TEST_F(dual_paths, replies_to_flows_sent_outside_the_tunnel_go_back_to_the_virtual_adapter)
{
    auto& t = make();
    decide = [](_INTERMEDIATE_BUFFER&) { return false; };
    // A SYN that the classifier keeps outside leaves the virtual adapter and records the flow for
    // its reply.
    EXPECT_EQ(virtual_out(ipv4_type, ipv4(6, tcp(5000, 443, {}, 0x02, 1), 5, 0x4000, tunnel4, other4)),
              packet_action::other_pass);
    EXPECT_EQ(virtual_out(ipv6_type, ipv6(6, tcp(5000, 443, {}, 0x02, 1), tunnel6, remote6)), packet_action::other_pass);
    const bytes reply4 = with_checksums(ipv4(6, tcp(443, 5000, {}, 0x12, 1), 5, 0x4000, other4, ipv4_a));
    // The reply to ipv4_a is rewritten to the tunnel address and delivered to the virtual adapter.
    // Its MSS is clamped to the physical path: 1360 for IPv4, 1340 for IPv6.
    EXPECT_EQ(incoming(ipv4_type, reply4), packet_action::other_pass);
    EXPECT_TRUE(at(after, 30, tunnel4) && frame_verifies(guarded.record));
    EXPECT_EQ(mss_of(after_ip()), 1360) << "clamped to the physical MTU";
    EXPECT_EQ(incoming(ipv6_type, with_checksums(ipv6(6, tcp(443, 5000, {}, 0x12, 1), remote6, ipv6_a))),
              packet_action::other_pass);
    EXPECT_TRUE(at(after, 38, tunnel6) && frame_verifies(guarded.record));
    EXPECT_EQ(mss_of(after_ip()), 1340);

    const bytes elsewhere = with_checksums(ipv4(6, tcp(443, 5000, {}, 0x12, 1), 5, 0x4000, other4, ipv4_b));
    // A packet for another address (ipv4_b) belongs to no recorded flow and passes unchanged.
    EXPECT_EQ(incoming(ipv4_type, elsewhere), packet_action::pass);
    EXPECT_EQ(after_ip(), elsewhere);
    t.active = false;
    // With the tunnel inactive, the matching reply passes unchanged as well.
    EXPECT_EQ(incoming(ipv4_type, reply4), packet_action::pass);
    EXPECT_EQ(after_ip(), reply4) << "only while active";

    // Fragments of a flow outside: a first fragment keeps a checksum of the whole
    // datagram, a later one its payload, out of the virtual adapter and back into it.
    t.active = true;
    // fragment_of splits the 408-byte datagram after its first 200 bytes; the later fragment
    // starts with datagram byte 200.
    const bytes datagram = udp(5000, 6000, pattern(400));
    EXPECT_EQ(virtual_out(ipv4_type, fragment_of(datagram, tunnel4, other4, true)), packet_action::other_pass);
    // The first fragment's UDP checksum, at IP offset 26, is adjusted for the source change. It
    // must equal the whole datagram's sum computed from ipv4_a.
    EXPECT_EQ(get16(&after[14 + 26]), get16(&fragment_of(datagram, ipv4_a, other4, true)[26])) << "the whole datagram's sum";
    EXPECT_TRUE(ipv4_header_verifies(guarded.record));
    EXPECT_EQ(virtual_out(ipv4_type, fragment_of(datagram, tunnel4, other4, false)), packet_action::other_pass);
    // Only the IP header of a later fragment is rewritten; its payload is left untouched.
    EXPECT_EQ(bytes(after.begin() + 34, after.end()), bytes(datagram.begin() + 200, datagram.end())) << "payload untouched";
    EXPECT_TRUE(ipv4_header_verifies(guarded.record));
    // The reply's first fragment, sent to ipv4_a, gets the sum computed for the tunnel address
    // before going back into the virtual adapter.
    EXPECT_EQ(incoming(ipv4_type, fragment_of(datagram, other4, ipv4_a, true)), packet_action::other_pass);
    EXPECT_EQ(get16(&after[14 + 26]), get16(&fragment_of(datagram, other4, tunnel4, true)[26]));
    EXPECT_TRUE(ipv4_header_verifies(guarded.record));
}
} // namespace
