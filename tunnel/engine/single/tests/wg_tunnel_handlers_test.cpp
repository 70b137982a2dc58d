// The tunnel's packet handlers on hand-built frames, with the real engine on both sides:
// the tunnel's own engine and a server engine inside the test that answers the
// handshake, opens what the tunnel sends and seals what it receives.
//
// Outgoing: the socket's own datagrams teach the local address, the outer IPv6 header
// word and the next hop, and handshake initiations go to the SOCKS5 relay; tunnelled
// packets wait for the first handshake, are answered above the MTU, get the tunnel
// address, DNS redirection and MSS clamping, and leave encrypted in one of four outer
// forms. Incoming: the handshake response is turned round, transport data is decrypted
// in place and delivered to the address it arrived on. Hostile frames never reach
// outside their record.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "packet_builder.h"
#include "tshark_check.h"
#include "socks5_test_support.h"
#include "config/address_parsers.h"
#include "support/engine_peer.h"
#include "wgengine/crypto.h"
#include "wgengine/handshake.h"
#include "wgengine/key_text.h"
#include "support/inner_packets.h"
#include "support/real_tunnel.h"

namespace
{
using namespace testpkt;
using tunnel_test::as_u32;
using tunnel_test::log_lines;
using tunnel_test::packet_verifies;
using tunnel_test::with_checksums;
using packet_action = wireguard::wg_tunnel::packet_action;

constexpr std::uint16_t ipv4_type = 0x0800;
constexpr std::uint16_t ipv6_type = 0x86DD;
constexpr std::uint16_t wg_server_port = 51820;
constexpr std::uint16_t local_port = 40000;
constexpr std::uint8_t next_hop[6] = {0x02, 0, 0, 0, 0, 0xBB};  // what load() writes as destination
constexpr std::uint8_t stack_mac[6] = {0x02, 0, 0, 0, 0, 0xAA}; // ... and as source

// The server is ipv4_b / ipv6_b, the adapter's address ipv4_a / ipv6_a.
constexpr ipv4_address tunnel4 = {10, 8, 0, 2};
constexpr ipv4_address remote4 = {10, 8, 0, 1};
constexpr ipv4_address dns4 = {10, 8, 0, 53};
constexpr ipv4_address asked4 = {8, 8, 8, 8};
constexpr ipv6_address tunnel6 = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
constexpr ipv6_address dns6 = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x53};
constexpr ipv6_address asked6 = {0x20, 0x01, 0x48, 0x60, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x88, 0x88};
constexpr ipv6_address remote6 = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
constexpr ipv6_address link_local = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x21};
constexpr ipv6_address solicited = {0xff, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xff, 0, 0, 1};

class tunnel_handlers : public tunnel_test::real_tunnel_test
{
protected:
    void SetUp() override
    {
        real_tunnel_test::SetUp();
        peer = std::make_unique<tunnel_test::engine_peer>(server_keys.private_text, client_keys.public_text);
        ASSERT_TRUE(peer->ok());
    }

    wireguard::wg_tunnel& make(std::int32_t level = 2, bool ipv6_server = false)
    {
        auto& t = make_tunnel(level);
        if (ipv6_server) {
            t.server_endpoint.family = wireguard::family_ipv6;
            std::copy(ipv6_b.begin(), ipv6_b.end(), t.server_endpoint.address.begin());
        } else {
            t.server_endpoint.family = wireguard::family_ipv4;
            std::copy(ipv4_b.begin(), ipv4_b.end(), t.server_endpoint.address.begin());
        }
        t.server_endpoint.port = wg_server_port;
        t.local_udp_port = local_port;
        t.address_switching.tunnel_ipv4_address = as_u32(tunnel4);
        t.address_switching.tunnel_ipv6_address = tunnel6;
        return t;
    }

    static bool ipv6_server(const wireguard::wg_tunnel& t) { return t.server_endpoint.family == wireguard::family_ipv6; }
    static std::uint16_t server_type(const wireguard::wg_tunnel& t) { return ipv6_server(t) ? ipv6_type : ipv4_type; }
    static std::size_t outer_size(const wireguard::wg_tunnel& t) { return ipv6_server(t) ? 62 : 42; }

    // Runs the outgoing handler with the test's classification on the frame; the frame
    // as the handler left it is in `after`.
    packet_action outgoing(wireguard::wg_tunnel& t, std::uint16_t ether_type, const bytes& ip,
                           std::size_t extra = 0)
    {
        // Zeroing the whole record first means nothing from the previous call survives behind the
        // new frame, including its length and direction; the record's direction is therefore
        // whatever zero stands for, and incoming() overwrites it.
        std::memset(&guarded.record, 0, sizeof guarded.record);
        load(guarded.record, ether_type, ip, extra);
        return run_outgoing(t);
    }
    packet_action run_outgoing(wireguard::wg_tunnel& t)
    {
        // The handler calls `decide` only for frames it does not recognise as the socket's own,
        // and the answer says whether the frame belongs in the tunnel. The canary is checked after
        // every call, so a write past the record's frame area fails the test that caused it.
        const auto action = t.outgoing_handler(nullptr, guarded.record, wireguard::classifier_ref(decide));
        EXPECT_TRUE(guarded.canary_intact());
        // The copy stops at 1514 bytes, the size of the frame area, so a hostile length field in
        // the record cannot make the copy read beyond it.
        after.assign(guarded.record.frame, guarded.record.frame + std::min<std::size_t>(guarded.record.length, 1514));
        return action;
    }

    packet_action incoming(wireguard::wg_tunnel& t, std::uint16_t ether_type, const bytes& ip, std::size_t extra = 0)
    {
        std::memset(&guarded.record, 0, sizeof guarded.record);
        load(guarded.record, ether_type, ip, extra);
        // The record is incoming only from this line on, which lets the same load() serve both
        // directions.
        guarded.record.direction = rimcap::direction_incoming;
        return run_incoming(t);
    }
    packet_action run_incoming(wireguard::wg_tunnel& t)
    {
        const auto action = t.incoming_handler(nullptr, guarded.record);
        EXPECT_TRUE(guarded.canary_intact());
        after.assign(guarded.record.frame, guarded.record.frame + std::min<std::size_t>(guarded.record.length, 1514));
        return action;
    }

    bytes frame_of(std::uint16_t ether_type, const bytes& ip, std::size_t extra = 0)
    {
        // A scratch record that no handler touches: the frame exactly as outgoing() or incoming()
        // would start from, used to show that a frame passed unchanged.
        _INTERMEDIATE_BUFFER r{};
        load(r, ether_type, ip, extra);
        return bytes(r.frame, r.frame + r.length);
    }

    // A UDP datagram from the server to the socket's port, in the server's family.
    static bytes from_server(const wireguard::wg_tunnel& t, const bytes& payload, std::uint16_t source_port = wg_server_port)
    {
        // The server's datagram goes from ipv4_b or ipv6_b to ipv4_a or ipv6_a, toward local_port,
        // so both the address and the port match what the handlers take as the server's. Passing
        // another source port builds a datagram that only looks like the server's.
        if (ipv6_server(t))
            return with_checksums(ipv6(17, udp(source_port, local_port, payload), ipv6_b, ipv6_a));
        return with_checksums(ipv4(17, udp(source_port, local_port, payload), 5, 0x4000, ipv4_b, ipv4_a));
    }

    // The socket's own keep-alive: teaches the local address and the next hop (and, for
    // an IPv6 server, the header word 0x6ABCDEF0).
    void learn(wireguard::wg_tunnel& t)
    {
        // For an IPv6 server the first four bytes are overwritten after the builder runs and
        // before the checksums are set. This way the learned word can be told apart from the
        // builder's default 0x60012345 in later frames.
        if (ipv6_server(t)) {
            bytes ip = ipv6(17, udp(local_port, wg_server_port, pattern(32)), ipv6_a, ipv6_b);
            ip[0] = 0x6A, ip[1] = 0xBC, ip[2] = 0xDE, ip[3] = 0xF0;
            ASSERT_EQ(outgoing(t, ipv6_type, with_checksums(ip)), packet_action::pass);
        } else {
            // A 32-byte payload is used here because, in the relay test, a keep-alive-sized
            // datagram passes even when a full 148-byte initiation would be held back.
            ASSERT_EQ(outgoing(t, ipv4_type, with_checksums(ipv4(17, udp(local_port, wg_server_port, pattern(32))))),
                      packet_action::pass);
        }
    }

    // The tunnel's engine initiates, the server answers, the incoming handler turns the
    // answer round and the server takes the reply: both sides have the session.
    void handshake(wireguard::wg_tunnel& t)
    {
        // The buffer is larger than the 148-byte initiation; only the first 148 bytes, which the
        // engine reports as written, are handed to the server.
        std::array<std::uint8_t, 256> initiation{};
        const auto r = wireguard_force_handshake(t.engine_handle.get(), initiation.data(), initiation.size());
        ASSERT_EQ(r.op, WRITE_TO_NETWORK);
        ASSERT_EQ(r.size, 148u);
        const auto response = peer->read(bytes(initiation.begin(), initiation.begin() + 148));
        ASSERT_EQ(response.op, WRITE_TO_NETWORK);
        ASSERT_EQ(response.data.size(), 92u);
        // The 92-byte response enters through the incoming handler, which answers `revert`. The
        // same frame is then sent back out, rewritten into the tunnel's reply.
        ASSERT_EQ(incoming(t, server_type(t), from_server(t, response.data)), packet_action::revert);
        const std::size_t payload = outer_size(t);
        // The reply is the outer headers plus 32 bytes of transport data with an empty payload: 42
        // + 32 = 74 bytes before an IPv4 server, or 62 + 32 = 94 before an IPv6 one.
        ASSERT_EQ(after.size(), payload + 32);
        const auto confirmed = peer->read(bytes(after.begin() + static_cast<std::ptrdiff_t>(payload), after.end()));
        ASSERT_EQ(confirmed.op, WIREGUARD_DONE) << "the server takes the reply as the session's keep-alive";
        ASSERT_TRUE(t.active.load());
    }

    // The datagram that the outgoing handler left in `after`, opened by the server.
    bytes opened(const wireguard::wg_tunnel& t)
    {
        // Outer headers are 14 Ethernet + 20 IPv4 + 8 UDP = 42 bytes, or 14 + 40 + 8 = 62 for
        // IPv6. Anything the handler did not turn into transport data (a drop, an ICMP answer)
        // leaves nothing past them, and the result is empty.
        const std::size_t payload = outer_size(t);
        if (after.size() <= payload)
            return {};
        const auto r = peer->read(bytes(after.begin() + static_cast<std::ptrdiff_t>(payload), after.end()));
        // Only WireGuard transport data that decrypts to an IP packet is accepted here; a
        // handshake message or a keep-alive would show up as another op.
        EXPECT_TRUE(r.op == WRITE_TO_TUNNEL_IPV4 || r.op == WRITE_TO_TUNNEL_IPV6) << "op " << r.op;
        return r.data;
    }

    // A packet sealed by the server, as a frame's IP packet from the server.
    bytes sealed(const wireguard::wg_tunnel& t, const bytes& packet)
    {
        // The server engine encrypts the packet under the session that handshake() set up, and
        // each call uses the next counter. A frame built this way can therefore be opened only
        // once.
        const auto r = peer->write(packet);
        EXPECT_EQ(r.op, WRITE_TO_NETWORK);
        return from_server(t, r.data);
    }

    void record_events(wireguard::wg_tunnel& t)
    {
        // The lambda captures `this`, so the callback must not outlive the fixture; each loop that
        // builds a new tunnel calls this again and clears `events` beforehand.
        t.event_callback = [this](wireguard::wg_tunnel_event e) { events.push_back(e); };
    }

    std::unique_ptr<tunnel_test::engine_peer> peer;
    // By default every frame that is not the socket's own is treated as tunnelled; tests that need
    // something else assign their own lambda.
    std::function<bool(_INTERMEDIATE_BUFFER&)> decide = [](_INTERMEDIATE_BUFFER&) { return true; };
    // Holds the record the handlers work on, followed by a canary whose damage shows a write past
    // the frame area.
    guarded_record guarded;
    bytes after;
    std::vector<wireguard::wg_tunnel_event> events;
};

// ---- the socket's own datagrams -------------------------------------------------------------

TEST_F(tunnel_handlers, the_socket_s_ipv4_datagram_teaches_the_local_address_and_next_hop)
{
    auto& t = make(2);
    // A classifier that throws shows that the socket's own datagram is recognised before
    // classification ever runs.
    decide = [](_INTERMEDIATE_BUFFER&) -> bool { throw std::logic_error("own frames are never classified"); };
    const bytes ip = ipv4(17, udp(local_port, wg_server_port, pattern(148)));
    EXPECT_EQ(outgoing(t, ipv4_type, ip), packet_action::pass);
    EXPECT_EQ(after, frame_of(ipv4_type, ip)) << "passed unchanged";
    EXPECT_EQ(t.address_switching.local_ipv4_address, tunnel_test::ipv4(192, 0, 2, 10));
    // The learned next hop is the frame's destination MAC, which load() always sets to next_hop.
    EXPECT_EQ(0, std::memcmp(t.address_switching.next_hop_mac.data(), next_hop, 6));
    EXPECT_EQ(log_lines::instance().all(),
              std::vector<std::string>{"[TUN]: Switching local IPv4 address for the  to 192.0.2.10"})
        << "no default adapter yet: an empty name";

    // The same again: nothing new to learn, no line.
    EXPECT_EQ(outgoing(t, ipv4_type, ip), packet_action::pass);
    // The second, identical datagram changed nothing, so the log still holds only the first line.
    EXPECT_EQ(log_lines::instance().all().size(), 1u);

    // Below level 2 the address is learned without a line.
    log_lines::instance().clear();
    // At log level 1 the address switch still happens, but the line is not written.
    t.set_log_level(1);
    EXPECT_EQ(outgoing(t, ipv4_type, ipv4(17, udp(local_port, wg_server_port, pattern(32)), 5, 0x4000, ipv4_b, ipv4_b)),
              packet_action::pass);
    EXPECT_EQ(t.address_switching.local_ipv4_address, tunnel_test::ipv4(198, 51, 100, 7));
    EXPECT_TRUE(log_lines::instance().all().empty());
}

TEST_F(tunnel_handlers, other_frames_are_classified_and_teach_nothing)
{
    // Log level 3 makes any learning line visible; the log must still stay empty.
    auto& t = make(3);
    int classified = 0;
    // The counter proves that each non-own frame went through the classifier exactly once.
    // Returning false keeps every one of them out of the tunnel.
    decide = [&](_INTERMEDIATE_BUFFER&) {
        ++classified;
        return false;
    };
    // Each frame misses the own-datagram pattern in one way: wrong destination port, wrong source
    // port, TCP instead of UDP, ICMP, or the right ports but in an IPv6 frame while the server is
    // IPv4.
    const std::vector<std::pair<std::uint16_t, bytes>> frames{
        {ipv4_type, ipv4(17, udp(local_port, wg_server_port + 1, pattern(148)))},
        {ipv4_type, ipv4(17, udp(local_port + 1, wg_server_port, pattern(148)))},
        {ipv4_type, ipv4(6, tcp(local_port, wg_server_port, {}))},
        {ipv4_type, ipv4(1, echo(8, pattern(20)))},
        {ipv6_type, ipv6(17, udp(local_port, wg_server_port, pattern(148)))},
    };
    for (const auto& [type, ip] : frames) {
        EXPECT_EQ(outgoing(t, type, ip), packet_action::pass);
        EXPECT_EQ(after, frame_of(type, ip));
    }
    EXPECT_EQ(classified, 5);
    // An ether type other than IPv4 or IPv6 passes without the classifier being asked, so the
    // count stays at 5.
    EXPECT_EQ(outgoing(t, 0x0806, pattern(28)), packet_action::pass) << "ARP is not classified";
    EXPECT_EQ(classified, 5);
    // None of the five frames taught a local address or next hop; both stay zero.
    EXPECT_EQ(t.address_switching.local_ipv4_address, 0u);
    EXPECT_EQ(t.address_switching.next_hop_mac, (std::array<std::uint8_t, 6>{}));
    EXPECT_TRUE(log_lines::instance().all().empty());
}

TEST_F(tunnel_handlers, the_socket_s_ipv6_datagram_teaches_the_header_word_once)
{
    // An IPv6 server, so own datagrams are the builder's IPv6 UDP packets and their first word is
    // learned.
    auto& t = make(2, true);
    const bytes ip = ipv6(17, udp(local_port, wg_server_port, pattern(148)));
    EXPECT_EQ(outgoing(t, ipv6_type, ip), packet_action::pass);
    EXPECT_EQ(after, frame_of(ipv6_type, ip));
    // The default IPv6 builder writes 0x60012345 (version 6, traffic class and flow label), and
    // the word is stored exactly as it is.
    EXPECT_EQ(t.ipv6_header_word.load(), 0x60012345u) << "as the frame holds it";
    EXPECT_EQ(t.outer_ipv6_header_word(), 0x60012345u);
    EXPECT_EQ(t.address_switching.local_ipv6_address, ipv6_a);
    EXPECT_EQ(log_lines::instance().all(),
              std::vector<std::string>{"[TUN]: Switching local IPv6 address for the  to 2001:db8::1"});

    // While the word is known, the source is not learned again.
    EXPECT_EQ(outgoing(t, ipv6_type, ipv6(17, udp(local_port, wg_server_port, pattern(32)), ipv6_b)), packet_action::pass);
    // The second own datagram came from ipv6_b, but the word was already known, so the local
    // address stays ipv6_a.
    EXPECT_EQ(t.address_switching.local_ipv6_address, ipv6_a);
    // A forced handshake clears the word; the next own frame sets both again.
    t.ipv6_header_word = 0;
    // With no word stored, the outer header still carries version 6 with a zero traffic class and
    // flow label.
    EXPECT_EQ(t.outer_ipv6_header_word(), 0x60000000u) << "never 0 on the wire";
    EXPECT_EQ(outgoing(t, ipv6_type, ipv6(17, udp(local_port, wg_server_port, pattern(32)), ipv6_b)), packet_action::pass);
    // With the word cleared, the own datagram from ipv6_b sets the word and the local address
    // again, which adds the second log line.
    EXPECT_EQ(t.address_switching.local_ipv6_address, ipv6_b);
    EXPECT_EQ(log_lines::instance().all().size(), 2u);
}

TEST_F(tunnel_handlers, initiations_go_through_a_ready_relay_and_wait_for_one_that_is_not)
{
    using namespace socks5_test;
    const bytes relay_reply = {5, 0, 0, 1, 127, 0, 0, 1, 0x9C, 0x41}; // relay port 40001
    // The ready proxy reads the 4-byte greeting, picks no authentication, reads the 10-byte UDP
    // ASSOCIATE request and answers with the relay address. The silent one reads the greeting and
    // never answers, so its client never becomes ready.
    scripted_proxy ready_proxy({step::recv(4), step::reply({5, 0}), step::recv(10), step::reply(relay_reply)});
    scripted_proxy silent_proxy({step::recv(4)});
    auto& t = make(2);
    // 148 bytes is the size of a handshake initiation; a 32-byte datagram on the same ports is
    // handled as a keep-alive.
    const bytes initiation = ipv4(17, udp(local_port, wg_server_port, pattern(148)));
    const bytes keepalive = ipv4(17, udp(local_port, wg_server_port, pattern(32)));

    t.socks5_proxy_endpoint = tunnel_test::ipv4_endpoint(127, 0, 0, 1, silent_proxy.port());
    t.reset_socks5_client();
    // Waiting until the silent proxy has read the greeting makes sure the client is in the
    // not-ready state before the first frame.
    ASSERT_TRUE(wait_until([&] { return silent_proxy.scripts_done() == 1; }));
    // While the relay is not ready, an initiation is dropped rather than sent straight to the
    // server, and the pending count does not move.
    EXPECT_EQ(outgoing(t, ipv4_type, initiation), packet_action::drop) << "relay not ready";
    EXPECT_EQ(outgoing(t, ipv4_type, keepalive), packet_action::pass) << "a keep-alive never waits for the relay";
    EXPECT_EQ(after, frame_of(ipv4_type, keepalive));
    EXPECT_EQ(t.socks5_pending.load(), 0);

    t.socks5_proxy_endpoint = tunnel_test::ipv4_endpoint(127, 0, 0, 1, ready_proxy.port());
    t.reset_socks5_client();
    // Once the client reports ready, the relay endpoint is known and initiations can be wrapped.
    ASSERT_TRUE(wait_until([&] { return t.socks5.get()->ready(); }));
    EXPECT_EQ(outgoing(t, ipv4_type, initiation), packet_action::pass);
    // The 10 added bytes are the SOCKS5 UDP header: 2 reserved, 1 fragment, 1 address type, a
    // 4-byte IPv4 address and a 2-byte port.
    ASSERT_EQ(after.size(), frame_of(ipv4_type, initiation).size() + 10) << "the SOCKS5 header in front";
    // Offset 36 is the UDP destination port (14 Ethernet + 20 IPv4 + 2). Offsets 30 to 33 are the
    // IPv4 destination, checked here at its first and last bytes.
    EXPECT_EQ(get16(&after[36]), 40001) << "to the relay port";
    EXPECT_EQ(after[30], 127);
    EXPECT_EQ(after[33], 1) << "at the proxy's address";
    // The UDP length is 8 header bytes + 10 SOCKS5 bytes + 148 initiation bytes = 166.
    EXPECT_EQ(get16(&after[38]), 166);
    EXPECT_TRUE(ipv4_header_verifies(guarded.record) && ipv4_transport_verifies(guarded.record))
        << "checksums recomputed";
    // Each initiation sent through the relay raises the pending count; a keep-alive leaves it at
    // 1.
    EXPECT_EQ(t.socks5_pending.load(), 1);
    EXPECT_EQ(outgoing(t, ipv4_type, keepalive), packet_action::pass);
    EXPECT_EQ(after, frame_of(ipv4_type, keepalive)) << "keep-alives leave unwrapped";
    EXPECT_EQ(t.socks5_pending.load(), 1);

    // A datagram from the relay is unwrapped, counts as the server's and resets the count.
    bytes relayed = testpkt::concat(bytes{0, 0, 0, 1}, testpkt::concat(bytes(ipv4_b.begin(), ipv4_b.end()), bytes{0xCA, 0x6C}));
    // The relayed datagram is the 10-byte SOCKS5 header (IPv4 type, server address, port 0xCA6C =
    // 51820) followed by 40 payload bytes.
    relayed = testpkt::concat(relayed, pattern(40));
    EXPECT_EQ(incoming(t, ipv4_type, ipv4(17, udp(40001, local_port, relayed), 5, 0, {127, 0, 0, 1}, ipv4_a)),
              packet_action::pass) << "not a handshake response or transport data: passes";
    // Any datagram from the relay that counts as the server's sets the pending count back to zero.
    EXPECT_EQ(t.socks5_pending.load(), 0);
    // The result is byte for byte the frame the server itself would have sent: source port
    // wg_server_port, the 40-byte payload, and checksums recomputed over the shorter datagram.
    EXPECT_EQ(after, frame_of(ipv4_type, with_checksums(ipv4(17, udp(wg_server_port, local_port, pattern(40)),
                                                                        5, 0, ipv4_b, ipv4_a))))
        << "as if straight from the server";
    // The tunnel belongs to the fixture and outlives the scripted proxies declared in this test
    // body, so its SOCKS5 client is released before they are destroyed.
    t.socks5.reset();
}

// ---- the gate ---------------------------------------------------------------------------------

TEST_F(tunnel_handlers, tunnelled_packets_wait_for_the_first_handshake_while_other_traffic_passes)
{
    // Log level 3 is high enough for the engine's write lines to appear, so their absence at the
    // end means no gate drop reached the engine.
    auto& t = make(3);
    // learn() first, so the tunnel knows the local address and next hop that encryption needs.
    learn(t);
    bool tunnelled = true;
    decide = [&](_INTERMEDIATE_BUFFER&) { return tunnelled; };
    // ICMP echo requests (type 8 for IPv4, type 128 for ICMPv6) from the adapter to the remote
    // inner address, so the only thing that changes between rounds is the gate state.
    const bytes echo4 = ipv4(1, echo(8, pattern(56)), 5, 0x4000, ipv4_a, remote4);
    const bytes echo6 = ipv6(58, echo(128, pattern(56)), ipv6_a, remote6);

    struct gate_case {
        const char* name;
        bool active;
        bool critical;
        bool ipv4_address;
        bool ipv6_address;
        packet_action v4;
        packet_action v6;
    };
    // Each row sets the session flag, the socket-failure flag and which tunnel addresses exist. A
    // packet passes only when the session is active, there is no socket failure and its own family
    // has a tunnel address.
    const std::vector<gate_case> cases{
        {"before_the_first_handshake", false, false, true, true, packet_action::drop, packet_action::drop},
        {"after_a_socket_failure", true, true, true, true, packet_action::drop, packet_action::drop},
        {"no_tunnel_ipv4_address", true, false, false, true, packet_action::drop, packet_action::pass},
        {"no_tunnel_ipv6_address", true, false, true, false, packet_action::pass, packet_action::drop},
    };
    // The real handshake runs once, so the engine always has a session; every drop in the table
    // comes from the tunnel's own flags.
    handshake(t);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        t.active = c.active;
        t.critical_error = c.critical;
        // A zero IPv4 tunnel address or an all-zero IPv6 address counts as "no address" for that
        // family.
        t.address_switching.tunnel_ipv4_address = c.ipv4_address ? as_u32(tunnel4) : 0;
        t.address_switching.tunnel_ipv6_address = c.ipv6_address ? tunnel6 : wireguard::ipv6_bytes{};
        tunnelled = true;
        EXPECT_EQ(outgoing(t, ipv4_type, echo4), c.v4);
        EXPECT_EQ(outgoing(t, ipv6_type, echo6), c.v6);
        // The same packets classified as outside the tunnel pass unchanged in every gate state.
        tunnelled = false;
        EXPECT_EQ(outgoing(t, ipv4_type, echo4), packet_action::pass);
        EXPECT_EQ(after, frame_of(ipv4_type, echo4)) << "outside the tunnel: unchanged";
        EXPECT_EQ(outgoing(t, ipv6_type, echo6), packet_action::pass);
        EXPECT_EQ(after, frame_of(ipv6_type, echo6));
    }
    EXPECT_EQ(log_lines::instance().count_starting("[TUN]: wireguard_write"), 0u) << "gate drops have no line";
}

TEST_F(tunnel_handlers, without_a_session_the_engine_starts_a_handshake_and_then_the_gate_closes)
{
    auto& t = make(3);
    learn(t);
    // The gate is open, but the engine has never completed a handshake, so it has no session for
    // the packet.
    t.active = true; // as if a session had been there
    const bytes echo4 = ipv4(1, echo(8, pattern(56)), 5, 0x4000, ipv4_a, remote4);
    EXPECT_EQ(outgoing(t, ipv4_type, echo4), packet_action::pass) << "the engine's initiation leaves in its place";
    // The frame now carries the engine's 148-byte initiation behind 42 bytes of outer headers, in
    // place of the echo request.
    ASSERT_EQ(after.size(), 42u + 148u);
    // The first payload byte is the WireGuard message type, and 1 is a handshake initiation.
    EXPECT_EQ(after[42], 1) << "a handshake initiation";
    EXPECT_EQ(get16(&after[34]), local_port);
    // A second packet while the handshake runs is kept by the engine, and its write returns
    // nothing to send, so the frame is dropped. This result is the log line checked next.
    EXPECT_EQ(outgoing(t, ipv4_type, echo4), packet_action::drop) << "queued while the handshake runs";
    EXPECT_TRUE(log_lines::instance().contains("[TUN]: wireguard_write result = 0 size = 0"));
    // Although the test set `active`, it is false again after the engine began a handshake that
    // never completed.
    EXPECT_FALSE(t.active.load()) << "no handshake ever completed";
}

// ---- the handshake response -------------------------------------------------------------------

TEST_F(tunnel_handlers, the_handshake_response_is_turned_round_into_the_reply)
{
    // The same steps run for each server family; a new server engine and a new tunnel each round
    // keep handshake state from carrying over.
    for (const bool v6 : {false, true}) {
        SCOPED_TRACE(v6 ? "IPv6 server" : "IPv4 server");
        auto& t = make(2, v6);
        peer = std::make_unique<tunnel_test::engine_peer>(server_keys.private_text, client_keys.public_text);
        events.clear();
        record_events(t);
        learn(t);
        log_lines::instance().clear();
        std::array<std::uint8_t, 256> initiation{};
        // A forced initiation gives the server something to answer without sending any tunnelled
        // packet.
        ASSERT_EQ(wireguard_force_handshake(t.engine_handle.get(), initiation.data(), initiation.size()).size, 148u);
        const auto response = peer->read(bytes(initiation.begin(), initiation.begin() + 148));
        ASSERT_EQ(response.data.size(), 92u);

        const bytes in_ip = with_checksums(from_server(t, response.data));
        // The frame before the handler runs is kept so that lengths and header fields can be
        // compared with the reply.
        const bytes in = frame_of(server_type(t), in_ip);
        ASSERT_EQ(incoming(t, server_type(t), in_ip), packet_action::revert);
        // The 92-byte response is replaced by a 32-byte reply, so the frame shrinks by 60 bytes.
        ASSERT_EQ(after.size() + 60, in.size()) << "92-byte response, 32-byte reply";
        // load() put next_hop as destination and stack_mac as source. The reply goes back the
        // other way, so stack_mac is now the destination and next_hop the source.
        EXPECT_EQ(0, std::memcmp(&after[0], stack_mac, 6)) << "MACs swapped";
        EXPECT_EQ(0, std::memcmp(&after[6], next_hop, 6));
        // The UDP header starts after 14 Ethernet bytes and a 40-byte IPv6 or 20-byte IPv4 header.
        const std::size_t udp_at = v6 ? 54 : 34;
        EXPECT_EQ(get16(&after[udp_at]), local_port);
        EXPECT_EQ(get16(&after[udp_at + 2]), wg_server_port);
        // UDP length 40 = 8 header bytes + the 32-byte reply.
        EXPECT_EQ(get16(&after[udp_at + 4]), 40);
        if (v6) {
            // The IPv6 payload length, at frame offset 18, shrinks by the same 60 bytes.
            EXPECT_EQ(get16(&after[18]) + 60, get16(&in[18]));
            // The outer IPv6 header of the reply starts with the word that learn() taught
            // (0x6ABCDEF0), not with the incoming frame's word.
            EXPECT_EQ(get16(&after[14]), 0x6ABC) << "the learned header word";
            // Hop limit (IPv6) and TTL (IPv4) of the reply are both 128.
            EXPECT_EQ(after[21], 128);
            EXPECT_EQ(0, std::memcmp(&after[22], ipv6_a.data(), 16));
            EXPECT_EQ(0, std::memcmp(&after[38], ipv6_b.data(), 16));
            EXPECT_TRUE(ipv6_upper_verifies(guarded.record, 54, 17));
        } else {
            // IPv4 total length at frame offset 16 also shrinks by 60, and both IPv4 checksums are
            // recomputed.
            EXPECT_EQ(get16(&after[16]) + 60, get16(&in[16]));
            EXPECT_EQ(after[22], 128);
            EXPECT_EQ(0, std::memcmp(&after[26], ipv4_a.data(), 4));
            EXPECT_EQ(0, std::memcmp(&after[30], ipv4_b.data(), 4));
            EXPECT_TRUE(ipv4_header_verifies(guarded.record));
            EXPECT_TRUE(ipv4_transport_verifies(guarded.record));
        }
        // The reply's payload starts right after the UDP header. The server accepting it proves
        // the turned-round frame carries the handshake's confirmation.
        EXPECT_EQ(peer->read(bytes(after.begin() + static_cast<std::ptrdiff_t>(udp_at + 8), after.end())).op,
                  WIREGUARD_DONE)
            << "the server takes the 32-byte reply";
        EXPECT_TRUE(t.active.load());
        ASSERT_EQ(events.size(), 1u);
        // Accepting the response raises exactly one event, with value 0.
        EXPECT_EQ(events[0].type, wireguard::tunnel_event::handshake_response_accepted);
        EXPECT_EQ(events[0].value, 0);
        EXPECT_EQ(log_lines::instance().all(),
                  std::vector<std::string>{std::string("[TUN]: Handshake response received from ") +
                                           (v6 ? "2001:db8::2" : "198.51.100.7") + " : 51820"});
        // The tunnel is destroyed so that the next round's make() builds a fresh one with the
        // other server family.
        tunnel.reset();
    }
}

TEST_F(tunnel_handlers, a_cookie_reply_keys_the_mac2_of_the_next_initiation_and_goes_no_further)
{
    namespace wg = wireguard::engine;
    // An IPv4 server; learn() gives the tunnel the addresses it needs to send.
    auto& t = make(2);
    learn(t);
    std::array<std::uint8_t, 148> first{};
    ASSERT_EQ(wireguard_force_handshake(t.engine_handle.get(), first.data(), first.size()).size, 148u);
    // The server's cookie, sealed under HASH("cookie--" || its key) with mac1 as data.
    const wg::cookie cookie = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    // The cookie reply is built by hand: type 3, the receiver index copied from the initiation's
    // sender index, and the cookie sealed with XChaCha20-Poly1305 under the key hashed from the
    // label and the server's public key. The initiation's mac1 is the additional data.
    bytes reply(wg::cookie_reply::size);
    reply[0] = 3;
    std::copy_n(first.begin() + wg::initiation::sender, 4, reply.begin() + wg::cookie_reply::receiver);
    static constexpr std::uint8_t label[] = {'c', 'o', 'o', 'k', 'i', 'e', '-', '-'};
    std::uint8_t key[wg::crypto::hash_size];
    // The label and the decoded server public key are hashed together to give the key that seals
    // the cookie.
    wg::crypto::hash(key, {label, wg::decode_key(server_keys.public_text).value()});
    wg::crypto::xaead_seal(reply.data() + wg::cookie_reply::encrypted_cookie, key, reply.data() + wg::cookie_reply::nonce,
                           cookie, std::span(first).subspan(wg::initiation::mac1, wg::crypto::mac_size));
    // The cookie reply is consumed by the engine and never reaches the stack: the frame is
    // dropped.
    EXPECT_EQ(incoming(t, ipv4_type, from_server(t, reply)), packet_action::drop);

    std::array<std::uint8_t, 148> next{};
    ASSERT_EQ(wireguard_force_handshake(t.engine_handle.get(), next.data(), next.size()).size, 148u);
    // The next initiation carries a mac2 computed over the cookie, which shows the engine stored
    // the cookie from the reply.
    EXPECT_TRUE(wg::check_mac2(cookie, next)) << "the server under load accepts it";
    const auto response = peer->read(bytes(next.begin(), next.end()));
    ASSERT_EQ(response.op, WRITE_TO_NETWORK);
    // The server engine here is not under load and answers the second initiation; the response
    // completes the handshake as usual.
    EXPECT_EQ(incoming(t, ipv4_type, from_server(t, response.data)), packet_action::revert);
    EXPECT_TRUE(t.active.load()) << "the handshake completes";
}

TEST_F(tunnel_handlers, responses_that_are_not_whole_or_not_accepted)
{
    auto& t = make(3);
    learn(t);
    std::array<std::uint8_t, 256> initiation{};
    // A forced initiation that the server answers; the response is then varied in several ways
    // before the real one is delivered.
    ASSERT_EQ(wireguard_force_handshake(t.engine_handle.get(), initiation.data(), initiation.size()).size, 148u);
    const auto response = peer->read(bytes(initiation.begin(), initiation.begin() + 148));
    ASSERT_EQ(response.data.size(), 92u);

    // One byte more: dropped unread. One byte less: the engine refuses it, it passes up.
    EXPECT_EQ(incoming(t, ipv4_type, from_server(t, concat(response.data, {0}))), packet_action::drop);
    // 91 bytes is not a valid response for the engine: it is refused and the frame passes up
    // unchanged.
    const bytes short_one = from_server(t, bytes(response.data.begin(), response.data.end() - 1));
    EXPECT_EQ(incoming(t, ipv4_type, short_one), packet_action::pass);
    EXPECT_EQ(after, frame_of(ipv4_type, short_one));
    // From the server's address but another port: not the server's.
    const bytes other_port = from_server(t, response.data, wg_server_port + 1);
    // The source port differs from wg_server_port, so the datagram is not treated as the server's
    // at all.
    EXPECT_EQ(incoming(t, ipv4_type, other_port), packet_action::pass);
    EXPECT_EQ(after, frame_of(ipv4_type, other_port));
    // A forged response of the right size: refused, passes up unchanged.
    bytes forged = response.data;
    // One flipped bit inside the 92 bytes is enough for the engine to refuse the response; the
    // session stays inactive.
    forged[60] ^= 1;
    // A refused response that has the right size still passes up unchanged instead of being
    // dropped.
    EXPECT_EQ(incoming(t, ipv4_type, from_server(t, forged)), packet_action::pass);
    EXPECT_FALSE(t.active.load());
    // The real one still completes the handshake.
    EXPECT_EQ(incoming(t, ipv4_type, from_server(t, response.data)), packet_action::revert);
    // The failed attempts left the engine's pending handshake intact, so the real response still
    // completes it.
    EXPECT_TRUE(t.active.load());
    // The same response again: the engine has no initiation for it; it passes up.
    EXPECT_EQ(incoming(t, ipv4_type, from_server(t, response.data)), packet_action::pass);
}

// ---- encryption: the four outer forms -----------------------------------------------------------

TEST_F(tunnel_handlers, tunnelled_packets_leave_encrypted_in_the_four_outer_forms)
{
    // Each of the four outer forms (IPv4 or IPv6 server, IPv4 or IPv6 inner packet) gets a fresh
    // tunnel, server engine and event list.
    for (const bool v6_server : {false, true}) {
        for (const bool v6_inner : {false, true}) {
            SCOPED_TRACE(std::string(v6_server ? "IPv6" : "IPv4") + " server, " + (v6_inner ? "IPv6" : "IPv4") +
                         " packet");
            auto& t = make(2, v6_server);
            peer = std::make_unique<tunnel_test::engine_peer>(server_keys.private_text, client_keys.public_text);
            events.clear();
            record_events(t);
            learn(t);
            handshake(t);
            // A known starting value for the outer IPv4 identification counter, so the number it
            // moves to can be checked.
            t.ipv4_identification = 0x4110;
            // The IPv4 packet carries the builder's identification 0x1234 and the DF flag; the
            // IPv6 packet carries the builder's first word 0x60012345 and hop limit 64.
            bytes packet = v6_inner ? ipv6(58, echo(128, pattern(100)), ipv6_a, remote6)
                                    : ipv4(1, echo(8, pattern(100)), 5, 0x4000, ipv4_a, remote4);
            if (!v6_inner)
                packet[1] = 0x28; // type of service
            const std::uint16_t inner_type = v6_inner ? ipv6_type : ipv4_type;
            ASSERT_EQ(outgoing(t, inner_type, packet), packet_action::pass);
            // Transport data adds 32 bytes to the inner packet: a 16-byte header and a 16-byte
            // authentication tag.
            const std::size_t n = packet.size() + 32;
            ASSERT_EQ(after.size(), outer_size(t) + n);
            EXPECT_EQ(0, std::memcmp(&after[0], next_hop, 6)) << "to the learned next hop";
            EXPECT_EQ(0, std::memcmp(&after[6], stack_mac, 6)) << "the stack's source MAC";
            if (v6_server) {
                EXPECT_EQ(get16(&after[12]), ipv6_type);
                // Before an IPv6 server an inner IPv6 packet lends its own first word to the outer
                // header. An inner IPv4 packet uses the word learned from the socket, 0x6ABCDEF0.
                EXPECT_EQ(get16(&after[14]), v6_inner ? 0x6001 : 0x6ABC) << "inner word, or the learned one";
                EXPECT_EQ(get16(&after[16]), v6_inner ? 0x2345 : 0xDEF0);
                // IPv6 payload length = UDP header 8 + n.
                EXPECT_EQ(get16(&after[18]), n + 8);
                EXPECT_EQ(after[20], 17);
                EXPECT_EQ(after[21], v6_inner ? 64 : 128) << "inner hop limit, or 128";
                EXPECT_EQ(0, std::memcmp(&after[22], ipv6_a.data(), 16)) << "from the learned address";
                EXPECT_EQ(0, std::memcmp(&after[38], ipv6_b.data(), 16));
                EXPECT_TRUE(ipv6_upper_verifies(guarded.record, 54, 17));
            } else {
                EXPECT_EQ(get16(&after[12]), ipv4_type);
                EXPECT_EQ(after[14], 0x45);
                // The outer type of service is copied from an inner IPv4 packet (0x28 here) and is
                // 0 for an inner IPv6 one.
                EXPECT_EQ(after[15], v6_inner ? 0 : 0x28);
                // IPv4 total length = 20 + 8 + n.
                EXPECT_EQ(get16(&after[16]), n + 28);
                // An inner IPv4 packet lends its identification and its flags to the outer header.
                // An inner IPv6 packet takes the next value of the tunnel's counter and gets no
                // flags.
                EXPECT_EQ(get16(&after[18]), v6_inner ? 0x4111 : 0x1234) << "counter, or the inner identification";
                EXPECT_EQ(get16(&after[20]), v6_inner ? 0 : 0x4000);
                EXPECT_EQ(after[22], 128);
                EXPECT_EQ(after[23], 17);
                EXPECT_EQ(0, std::memcmp(&after[26], ipv4_a.data(), 4)) << "from the learned address";
                EXPECT_EQ(0, std::memcmp(&after[30], ipv4_b.data(), 4));
                EXPECT_TRUE(ipv4_header_verifies(guarded.record));
                EXPECT_TRUE(ipv4_transport_verifies(guarded.record));
            }
            // The UDP header is the last 8 bytes of the outer headers, at offset 34 or 54.
            const std::size_t udp_at = outer_size(t) - 8;
            EXPECT_EQ(get16(&after[udp_at]), local_port);
            EXPECT_EQ(get16(&after[udp_at + 2]), wg_server_port);
            EXPECT_EQ(get16(&after[udp_at + 4]), n + 8);
            // The counter advances only when an IPv6 packet is sent before an IPv4 server; in the
            // other three forms it stays at 0x4110.
            EXPECT_EQ(t.ipv4_identification, v6_inner && !v6_server ? 0x4111 : 0x4110);

            // The server opens the packet as the tunnel sent it: from the tunnel address.
            const bytes inside = opened(t);
            // Encryption does not change the inner packet's size, only its source address.
            ASSERT_EQ(inside.size(), packet.size());
            if (v6_inner) {
                // The inner source moves from the adapter's address to the tunnel address: IPv6
                // source at offset 8, IPv4 source at offset 12.
                EXPECT_EQ(0, std::memcmp(&inside[8], tunnel6.data(), 16));
            } else {
                EXPECT_EQ(0, std::memcmp(&inside[12], tunnel4.data(), 4));
            }
            // The inner checksums were updated to match the new source.
            EXPECT_TRUE(packet_verifies(inside));
            // The first event came from the handshake; the second is the packet sent, counted as
            // the frame's bytes after the 14-byte Ethernet header.
            ASSERT_EQ(events.size(), 2u);
            EXPECT_EQ(events[1].type, wireguard::tunnel_event::packet_sent);
            EXPECT_EQ(events[1].value, static_cast<std::int64_t>(after.size() - 14));
            tunnel.reset();
        }
    }
}

TEST_F(tunnel_handlers, the_ipv6_source_teaches_the_local_address)
{
    // The server is IPv4, so learn() sets no local IPv6 address and it starts out all zero.
    auto& t = make(2);
    learn(t);
    handshake(t);
    log_lines::instance().clear();
    struct source_case {
        ipv6_address source;
        ipv6_address learned;
    };
    // A link-local source leaves the local IPv6 address as it was; a global address and the tunnel
    // address itself are both taken.
    const std::vector<source_case> cases{
        {link_local, {}},       // not learned
        {ipv6_a, ipv6_a},       // a global address
        {tunnel6, tunnel6},     // the tunnel address itself
    };
    for (const auto& c : cases) {
        // A 16-byte ICMPv6 echo behind a 40-byte IPv6 header makes the 56-byte packet checked
        // below.
        EXPECT_EQ(outgoing(t, ipv6_type, ipv6(58, echo(128, pattern(8)), c.source, remote6)), packet_action::pass);
        EXPECT_EQ(t.address_switching.local_ipv6_address, c.learned);
        const bytes inside = opened(t);
        ASSERT_EQ(inside.size(), 56u);
        EXPECT_EQ(0, std::memcmp(&inside[8], tunnel6.data(), 16)) << "the tunnel address in every case";
    }
    // Only the two real changes of address are logged; the link-local case writes no line.
    EXPECT_EQ(log_lines::instance().all(),
              (std::vector<std::string>{"[TUN]: Switching local IPv6 address for the  to 2001:db8::1",
                                        "[TUN]: Switching local IPv6 address for the  to fd00::2"}));
}

TEST_F(tunnel_handlers, neighbour_discovery_leaves_unchanged)
{
    // Neighbour discovery must be left alone whether or not a session is active, so both states
    // are run.
    auto& t = make(3);
    for (const bool active : {false, true}) {
        t.active = active;
        // Types 135 and 136 are neighbour solicitation and neighbour advertisement.
        for (const std::uint8_t type : {135, 136}) {
            // Link-local source to a solicited-node multicast address, as neighbour discovery
            // uses. The default classifier would tunnel it, yet the handler passes it unchanged.
            const bytes nd = ipv6(58, echo(type, pattern(16)), link_local, solicited);
            EXPECT_EQ(outgoing(t, ipv6_type, nd), packet_action::pass);
            EXPECT_EQ(after, frame_of(ipv6_type, nd));
        }
    }
}

// ---- the MTU ------------------------------------------------------------------------------------

TEST_F(tunnel_handlers, packets_above_the_mtu_are_answered_or_dropped)
{
    auto& t = make(3);
    learn(t);
    handshake(t);
    // IPv4 headers here are 20 + 8 UDP = 28 bytes and IPv6 ones 40 + 8 = 48, so `total` is the
    // whole IP packet length that is compared with the MTU.
    auto ipv4_of = [](std::size_t total, std::uint16_t flags) {
        return ipv4(17, udp(5000, 6000, pattern(total - 28)), 5, flags, ipv4_a, remote4);
    };
    auto ipv6_of = [](std::size_t total) { return ipv6(17, udp(5000, 6000, pattern(total - 48)), ipv6_a, remote6); };

    // The default MTU here is 1420: a 1420-byte packet is encrypted, giving 42 + 1420 + 32 = 1494
    // bytes on the wire.
    EXPECT_EQ(outgoing(t, ipv4_type, ipv4_of(1420, 0x4000)), packet_action::pass) << "exactly the MTU";
    EXPECT_EQ(after.size(), 42u + 1420u + 32u);
    EXPECT_EQ(opened(t).size(), 1420u);

    // One byte over with DF set is answered: the frame is turned back to the sender as an ICMP
    // message.
    EXPECT_EQ(outgoing(t, ipv4_type, ipv4_of(1421, 0x4000)), packet_action::revert);
    // 70 = 14 Ethernet + 20 IPv4 + 8 ICMP + the first 28 bytes of the offending packet (its
    // 20-byte header and 8 bytes of UDP).
    ASSERT_EQ(after.size(), 70u) << "an ICMP fragmentation-needed message";
    // ICMP type 3 code 4, fragmentation needed; the next-hop MTU sits in the low half of the ICMP
    // header's second word, at frame offset 40.
    EXPECT_EQ(after[34], 3);
    EXPECT_EQ(after[35], 4);
    EXPECT_EQ(get16(&after[40]), 1420);
    EXPECT_EQ(0, std::memcmp(&after[30], ipv4_a.data(), 4)) << "to the sender";
    EXPECT_TRUE(log_lines::instance().contains(
        "[TUN]: Packet size is above MTU: ip_len = 1421 MTU = 1420 => Injecting ICMP unreachable"));

    // Without DF the oversized packet cannot be answered this way and is dropped with its own log
    // line.
    EXPECT_EQ(outgoing(t, ipv4_type, ipv4_of(1421, 0x0000)), packet_action::drop) << "DF clear";
    EXPECT_TRUE(log_lines::instance().contains("[TUN]: Packet size is above MTU: Dropping \n"));

    EXPECT_EQ(outgoing(t, ipv6_type, ipv6_of(1420)), packet_action::pass);
    EXPECT_EQ(opened(t).size(), 1420u);
    EXPECT_EQ(outgoing(t, ipv6_type, ipv6_of(1421)), packet_action::revert);
    // ICMPv6 type 2, Packet Too Big; offset 60 is the low half of the 32-bit MTU field that starts
    // at 58.
    EXPECT_EQ(after[54], 2) << "ICMPv6 packet too big";
    EXPECT_EQ(get16(&after[60]), 1420);
    EXPECT_TRUE(log_lines::instance().contains(
        "[TUN]: Packet size is above MTU: ip_len = 1421 MTU = 1420 => Injecting ICMP Packet Too Big"));

    // A configured MTU above a frame's room (1514 - 42 - 32 before an IPv4 server) is held to the room.
    t.mtu = 1500;
    // Marking the MTU as configured makes the tunnel take 1500 as asked, and the frame's room then
    // caps it.
    t.mtu_configured = true;
    // With an IPv4 server a frame has room for 1514 - 42 - 32 = 1440 inner bytes, so a 1441-byte
    // packet is answered with 1440.
    EXPECT_EQ(outgoing(t, ipv4_type, ipv4_of(1441, 0x4000)), packet_action::revert);
    EXPECT_EQ(get16(&after[40]), 1440);
    // The MSS clamp follows the same room: 1440 - 40, not 1500 - 40.
    EXPECT_EQ(outgoing(t, ipv4_type, ipv4(6, tcp(5000, 443, {}, 0x02, 1), 5, 0x4000, ipv4_a, remote4)),
              packet_action::pass);
    // The MSS option's value sits 22 bytes into the TCP header, after the 20-byte fixed header and
    // the option's kind and length bytes: 1440 - 20 - 20 = 1400.
    EXPECT_EQ(get16(&opened(t)[20 + 22]), 1400);
}

// ---- MSS ----------------------------------------------------------------------------------------

std::uint16_t mss_of(const bytes& ip, std::size_t tcp_at)
{
    // The builder puts the MSS option first, right after the 20-byte fixed TCP header, so its
    // value is 22 bytes in.
    return get16(&ip[tcp_at + 22]);
}

TEST_F(tunnel_handlers, syn_is_clamped_going_out_and_syn_ack_coming_in)
{
    // Default MTU 1420 here, so an IPv4 SYN's MSS is clamped to 1420 - 20 - 20 = 1380.
    auto& t = make(3);
    learn(t);
    handshake(t);

    // Outgoing: a bare SYN is clamped (1460 - 80 with the default MTU), a SYN+ACK is not.
    EXPECT_EQ(outgoing(t, ipv4_type, ipv4(6, tcp(5000, 443, {}, 0x02, 1), 5, 0x4000, ipv4_a, remote4)),
              packet_action::pass);
    // The outgoing SYN's MSS option comes out at 1380; the builder's SYN asked for 1460.
    bytes inside = opened(t);
    EXPECT_EQ(mss_of(inside, 20), 1380);
    EXPECT_TRUE(packet_verifies(inside));
    // Flags 0x12 are SYN+ACK. Going out, only a bare SYN is clamped, so the value stays 1460.
    EXPECT_EQ(outgoing(t, ipv4_type, ipv4(6, tcp(5000, 443, {}, 0x12, 1), 5, 0x4000, ipv4_a, remote4)),
              packet_action::pass);
    inside = opened(t);
    EXPECT_EQ(mss_of(inside, 20), 1460);
    EXPECT_TRUE(packet_verifies(inside));
    EXPECT_EQ(outgoing(t, ipv6_type, ipv6(6, tcp(5000, 443, {}, 0x02, 1), ipv6_a, remote6)), packet_action::pass);
    inside = opened(t);
    // An IPv6 SYN is clamped on the way out too; its TCP header starts at offset 40.
    EXPECT_EQ(mss_of(inside, 40), 1380);
    EXPECT_TRUE(packet_verifies(inside));

    // Incoming: a SYN+ACK is clamped before it reaches the stack, a SYN is not.
    EXPECT_EQ(incoming(t, ipv4_type, sealed(t, ipv4(6, tcp(443, 5000, {}, 0x12, 1), 5, 0x4000, remote4, tunnel4))),
              packet_action::pass);
    // Coming in, it is the SYN+ACK that is clamped, before it reaches the stack. The TCP header
    // starts at 14 + 20, and the checksum is updated to match.
    EXPECT_EQ(get16(&after[14 + 20 + 22]), 1380);
    EXPECT_TRUE(ipv4_transport_verifies(guarded.record));
    EXPECT_EQ(incoming(t, ipv4_type, sealed(t, ipv4(6, tcp(443, 5000, {}, 0x02, 1), 5, 0x4000, remote4, tunnel4))),
              packet_action::pass);
    // A bare SYN coming in keeps its MSS.
    EXPECT_EQ(get16(&after[14 + 20 + 22]), 1460);
    EXPECT_TRUE(ipv4_transport_verifies(guarded.record));
    // The last argument 0 builds a SYN+ACK without an MSS option, so the handler has to add one.
    EXPECT_EQ(incoming(t, ipv4_type, sealed(t, ipv6(6, tcp(443, 5000, {}, 0x12, 0), remote6, tunnel6))),
              packet_action::pass);
    // The 4-byte option grows the TCP header from 20 to 24 bytes, and the frame with it.
    ASSERT_EQ(after.size(), 14u + 40u + 24u) << "the option inserted";
    EXPECT_EQ(get16(&after[14 + 40 + 22]), 1360) << "1420 - 60";
    // The IPv6 upper-layer checksum over the TCP segment at offset 54 is correct after the
    // insertion.
    EXPECT_TRUE(ipv6_upper_verifies(guarded.record, 54, 6));

}

// ---- transport data -------------------------------------------------------------------------------

TEST_F(tunnel_handlers, transport_data_is_decrypted_in_place_for_the_address_it_arrived_on)
{
    // Each server family gets its own tunnel, server engine and events.
    for (const bool v6_server : {false, true}) {
        SCOPED_TRACE(v6_server ? "IPv6 server" : "IPv4 server");
        auto& t = make(2, v6_server);
        peer = std::make_unique<tunnel_test::engine_peer>(server_keys.private_text, client_keys.public_text);
        events.clear();
        record_events(t);
        learn(t);
        handshake(t);
        // The learned addresses stand for the other family.
        t.address_switching.local_ipv4_address = tunnel_test::ipv4(192, 168, 7, 7);
        // These addresses differ from the outer ones. The test can thus tell whether a decrypted
        // packet's destination came from the outer header or from the learned address of the other
        // family.
        t.address_switching.local_ipv6_address = tunnel_test::ipv6_bytes("2001:db8:7::7");

        // An echo reply from the remote inner address to the tunnel address, sealed by the server.
        const bytes reply4 = with_checksums(ipv4(1, echo(0, pattern(100)), 5, 0x4000, remote4, tunnel4));
        const bytes in = sealed(t, reply4);
        // The length of the frame as it arrived, kept for the event's value.
        const std::size_t frame_length = 14 + in.size();
        // Decryption happens in place: the frame now holds the inner packet behind the original
        // Ethernet header.
        ASSERT_EQ(incoming(t, server_type(t), in), packet_action::pass);
        ASSERT_EQ(after.size(), 14u + reply4.size());
        EXPECT_EQ(get16(&after[12]), ipv4_type);
        // The MAC addresses are left as they arrived: load() set next_hop as destination.
        EXPECT_EQ(0, std::memcmp(&after[0], next_hop, 6)) << "the MACs as received";
        EXPECT_EQ(0, std::memcmp(&after[26], remote4.data(), 4));
        // If the outer and inner families match, the destination becomes the outer destination
        // (ipv4_a). Otherwise it becomes the learned local address of the inner family, here
        // 192.168.7.7.
        EXPECT_EQ(0, std::memcmp(&after[30], v6_server ? std::array<std::uint8_t, 4>{192, 168, 7, 7}.data()
                                                        : ipv4_a.data(),
                                 4))
            << "to the outer destination, or the learned IPv4 address";
        EXPECT_TRUE(ipv4_header_verifies(guarded.record));
        EXPECT_TRUE(ipv4_transport_verifies(guarded.record));
        // The decrypted frame keeps the incoming direction.
        EXPECT_EQ(guarded.record.direction, rimcap::direction_incoming);
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[1].type, wireguard::tunnel_event::packet_received);
        // The received event counts the outer IP packet, which is the arrived frame minus its
        // 14-byte Ethernet header.
        EXPECT_EQ(events[1].value, static_cast<std::int64_t>(frame_length - 14));

        const bytes reply6 = with_checksums(ipv6(58, echo(129, pattern(100)), remote6, tunnel6));
        ASSERT_EQ(incoming(t, server_type(t), sealed(t, reply6)), packet_action::pass);
        ASSERT_EQ(after.size(), 14u + reply6.size());
        EXPECT_EQ(get16(&after[12]), ipv6_type);
        // The same rule for IPv6: the outer destination ipv6_a before an IPv6 server, and the
        // learned 2001:db8:7::7 before an IPv4 one.
        EXPECT_EQ(0, std::memcmp(&after[38], v6_server ? ipv6_a.data() : tunnel_test::ipv6_bytes("2001:db8:7::7").data(),
                                 16))
            << "to the outer destination, or the learned IPv6 address";
        EXPECT_TRUE(ipv6_upper_verifies(guarded.record, 54, 58));
        // Destroying the tunnel lets the next round build one with the other server family.
        tunnel.reset();
    }
}

TEST_F(tunnel_handlers, transport_data_before_the_first_handshake_passes_up_unread)
{
    auto& t = make(3);
    learn(t);
    handshake(t);
    // A session exists in the engine, but the tunnel has not marked itself active.
    t.active = false;
    const bytes in = sealed(t, ipv4(1, echo(0, pattern(10)), 5, 0, remote4, tunnel4));
    // While inactive, transport data is not handed to the engine and passes up as it came.
    EXPECT_EQ(incoming(t, ipv4_type, in), packet_action::pass);
    EXPECT_EQ(after, frame_of(ipv4_type, in));
    t.active = true;
    EXPECT_EQ(incoming(t, ipv4_type, in), packet_action::pass);
    // 38 = 20 IPv4 + 8 ICMP + 10 payload bytes. Because the first attempt never reached the
    // engine, its counter was not used and the packet still opens.
    EXPECT_EQ(after.size(), 14u + 38u) << "not read before: it decrypts now";
}

TEST_F(tunnel_handlers, transport_data_that_cannot_be_opened_is_dropped_with_its_line)
{
    auto& t = make(3);
    learn(t);
    handshake(t);
    const bytes in = sealed(t, ipv4(1, echo(0, pattern(10)), 5, 0, remote4, tunnel4));
    // The first delivery decrypts.
    EXPECT_EQ(incoming(t, ipv4_type, in), packet_action::pass);
    // The engine refuses the same counter a second time; the frame is dropped and the engine's
    // result is logged.
    EXPECT_EQ(incoming(t, ipv4_type, in), packet_action::drop) << "replayed";
    EXPECT_TRUE(log_lines::instance().contains("[TUN]: wireguard_read result = 2 size = 11"));
    // The server's keep-alive is transport data with an empty payload: once decrypted there is
    // nothing to deliver, so the frame is dropped.
    const auto keepalive = peer->write({});
    EXPECT_EQ(incoming(t, ipv4_type, from_server(t, keepalive.data)), packet_action::drop);
    EXPECT_TRUE(log_lines::instance().contains("[TUN]: wireguard_read result = 0 size = 0"));
    bytes tampered = peer->write(ipv4(1, echo(0, pattern(10)), 5, 0, remote4, tunnel4)).data;
    // Flipping a bit in the last byte damages the authentication tag, so the engine refuses the
    // packet.
    tampered.back() ^= 0x80;
    EXPECT_EQ(incoming(t, ipv4_type, from_server(t, tampered)), packet_action::drop);
    EXPECT_TRUE(log_lines::instance().contains("[TUN]: wireguard_read result = 2 size = 9"));
}

TEST_F(tunnel_handlers, the_largest_datagrams_that_a_frame_holds_are_decrypted)
{
    // 1514 - 42 = 1472 payload bytes from an IPv4 server (1452 from an IPv6 one): a
    // 1440-byte (1420-byte) packet. The 1500-byte payload bound cannot be reached
    // within a frame; the datagram's own UDP length is what is read.
    for (const bool v6_server : {false, true}) {
        // One round per server family, each with a new tunnel and server engine.
        auto& t = make(2, v6_server);
        peer = std::make_unique<tunnel_test::engine_peer>(server_keys.private_text, client_keys.public_text);
        learn(t);
        handshake(t);
        const std::size_t inner = v6_server ? 1420 : 1440;
        // The inner size is chosen so the sealed datagram fills a frame exactly: 1440 + 32 + 42 =
        // 1514 before an IPv4 server, 1420 + 32 + 62 = 1514 before an IPv6 one.
        const bytes in = sealed(t, ipv4(17, udp(6000, 5000, pattern(inner - 28)), 5, 0, remote4, tunnel4));
        ASSERT_EQ(14 + in.size(), 1514u);
        EXPECT_EQ(incoming(t, server_type(t), in), packet_action::pass);
        // The full inner packet comes out behind the 14-byte Ethernet header.
        EXPECT_EQ(after.size(), 14u + inner);
        EXPECT_TRUE(ipv4_transport_verifies(guarded.record));
        tunnel.reset();
    }
}

TEST_F(tunnel_handlers, decrypted_packets_come_only_from_allowed_ips_or_an_awaited_dns_server)
{
    auto& t = make(3);
    learn(t);
    handshake(t);
    t.allowed_ips = wireguard::parse_prefix_list("10.8.0.0/24");
    t.set_dns_redirect_table(wireguard::dns_slot_table({wireguard::ip_address{{9, 9, 9, 9}}}));
    ASSERT_EQ(outgoing(t, ipv4_type, ipv4(17, udp(5353, 53, pattern(30)), 5, 0, ipv4_a, asked4)), packet_action::pass);
    const bytes answer = ipv4(17, udp(53, 5353, pattern(40)), 5, 0, {9, 9, 9, 9}, tunnel4);
    // In order: a source inside AllowedIPs, a source outside it, the awaited answer from the DNS
    // server, and the same answer again once nothing awaits it.
    const std::pair<bytes, packet_action> cases[] = {
        {ipv4(1, echo(0, pattern(10)), 5, 0, remote4, tunnel4), packet_action::pass},
        {ipv4(1, echo(0, pattern(10)), 5, 0, {192, 168, 1, 5}, tunnel4), packet_action::drop},
        {answer, packet_action::pass},
        {answer, packet_action::drop}, // no longer awaited
    };
    for (const auto& [packet, action] : cases)
        EXPECT_EQ(incoming(t, ipv4_type, sealed(t, with_checksums(packet))), action);
    // The drop of the packet from outside AllowedIPs is logged with its source.
    EXPECT_TRUE(log_lines::instance().contains("[TUN]: Decrypted packet from 192.168.1.5 dropped: its source is outside AllowedIPs"));
    // A stop forgets the awaited answers begun: the tail of one begun before is refused.
    ASSERT_EQ(outgoing(t, ipv4_type, ipv4(17, udp(5354, 53, pattern(30)), 5, 0, ipv4_a, asked4)), packet_action::pass);
    // A 400-byte UDP answer split into fragments. The first fragment arrives before the stop and
    // the last one after it.
    const bytes begun = udp(53, 5354, pattern(400));
    EXPECT_EQ(incoming(t, ipv4_type, sealed(t, tunnel_test::fragment_of(begun, {9, 9, 9, 9}, tunnel4, true))),
              packet_action::pass);
    // stop_internal() is given a running tunnel, so it does its full work, which includes
    // forgetting awaited answers.
    t.run_state = wireguard::run_states::running;
    t.stop_internal();
    // The stop clears the session flag; setting it again lets the next frame reach decryption
    // instead of passing up unread.
    t.active = true;
    // The tail fragment of the answer is dropped: the stop forgot the awaited answer, and its
    // source is outside AllowedIPs.
    EXPECT_EQ(incoming(t, ipv4_type, sealed(t, tunnel_test::fragment_of(begun, {9, 9, 9, 9}, tunnel4, false))),
              packet_action::drop);
}

// ---- DNS ------------------------------------------------------------------------------------------

TEST_F(tunnel_handlers, a_dns_query_is_redirected_and_its_answer_translated_back)
{
    auto& t = make(3);
    learn(t);
    handshake(t);
    // Two DNS servers, one IPv4 and one IPv6, so the IPv6 query split further down also has a
    // configured server.
    wireguard::ip_address server;
    std::copy(dns4.begin(), dns4.end(), server.address.begin());
    wireguard::ip_address server6;
    server6.family = wireguard::family_ipv6;
    std::copy(dns6.begin(), dns6.end(), server6.address.begin());
    t.set_dns_redirect_table(wireguard::dns_slot_table({server, server6}));

    EXPECT_EQ(outgoing(t, ipv4_type, ipv4(17, udp(5353, 53, pattern(30)), 5, 0, ipv4_a, asked4)), packet_action::pass);
    const bytes query = opened(t);
    // 58 = 20 IPv4 + 8 UDP + 30 bytes of query; redirection does not change the size.
    ASSERT_EQ(query.size(), 58u);
    // The inner source is the tunnel address and the destination the configured server; both
    // checksums are updated.
    EXPECT_EQ(0, std::memcmp(&query[12], tunnel4.data(), 4));
    EXPECT_EQ(0, std::memcmp(&query[16], dns4.data(), 4)) << "to the configured server";
    EXPECT_TRUE(packet_verifies(query));
    EXPECT_TRUE(log_lines::instance().contains("[TUN]: DNS request to 8.8.8.8 forwarded to 10.8.0.53"));

    // The server's answer to the redirected query, from dns4 to the tunnel address.
    const bytes answer = ipv4(17, udp(53, 5353, pattern(70)), 5, 0, dns4, tunnel4);
    EXPECT_EQ(incoming(t, ipv4_type, sealed(t, answer)), packet_action::pass);
    EXPECT_EQ(0, std::memcmp(&after[26], asked4.data(), 4)) << "from the address the application asked";
    EXPECT_EQ(0, std::memcmp(&after[30], ipv4_a.data(), 4));
    EXPECT_TRUE(ipv4_header_verifies(guarded.record));
    EXPECT_TRUE(ipv4_transport_verifies(guarded.record));
    EXPECT_TRUE(log_lines::instance().contains("[TUN]: DNS response from 10.8.0.53 translated as from 8.8.8.8"));

    // A second answer finds no record and keeps its source.
    EXPECT_EQ(incoming(t, ipv4_type, sealed(t, answer)), packet_action::pass);
    // The record was used up by the first answer, so a second one keeps dns4 as its source.
    EXPECT_EQ(0, std::memcmp(&after[26], dns4.data(), 4));

    // Both fragments of a split answer come from the address the application asked; a
    // later datagram under the same identification that answers no query keeps the
    // server's address in both.
    EXPECT_EQ(outgoing(t, ipv4_type, ipv4(17, udp(5353, 53, pattern(30)), 5, 0, ipv4_a, asked4)), packet_action::pass);
    // First round: both fragments of the answer to the new query are translated to asked4. Second
    // round: the same identification carries no awaited query, and both fragments keep dns4.
    for (const auto& source : {asked4, dns4}) {
        for (const bool first : {true, false}) {
            // A 400-byte UDP answer split into first and later fragment; only the first one holds
            // the port that identifies the query.
            EXPECT_EQ(incoming(t, ipv4_type, sealed(t, tunnel_test::fragment_of(udp(53, 5353, pattern(400)), dns4,
                                                                               tunnel4, first))),
                      packet_action::pass);
            EXPECT_EQ(0, std::memcmp(&after[26], source.data(), 4));
            // Each fragment's header checksum is redone after its source changes.
            EXPECT_TRUE(ipv4_header_verifies(guarded.record));
        }
    }
    // Both fragments of a split query go to the configured server, over IPv4 and IPv6.
    const auto split_query = [](std::uint16_t port, bool v6, bool first) {
        // A 300-byte query split into fragments, sent from the adapter's address to the address
        // the application asked, in either family.
        const bytes query = udp(port, 53, pattern(300));
        return v6 ? tunnel_test::fragment_of(query, ipv6_a, asked6, first)
                  : tunnel_test::fragment_of(query, ipv4_a, asked4, first);
    };
    const auto sent_to = [&](bool v6, bool configured) {
        // Checks the destination of the packet the server opened: IPv6 destination at offset 24,
        // IPv4 destination at offset 16.
        const bytes sent = opened(t);
        return v6 ? sent.size() > 40 && std::memcmp(&sent[24], (configured ? dns6 : asked6).data(), 16) == 0
                  : sent.size() > 20 && std::memcmp(&sent[16], (configured ? dns4 : asked4).data(), 4) == 0;
    };
    for (const bool v6 : {false, true}) {
        for (const bool first : {true, false}) {
            // Both the first fragment and the later one, which carries no UDP ports, go to the
            // configured server.
            EXPECT_EQ(outgoing(t, v6 ? ipv6_type : ipv4_type, split_query(5354, v6, first)), packet_action::pass);
            EXPECT_TRUE(sent_to(v6, true)) << v6;
        }
    }
    // A stop forgets the split answers and queries begun.
    EXPECT_EQ(outgoing(t, ipv4_type, ipv4(17, udp(5355, 53, pattern(30)), 5, 0, ipv4_a, asked4)), packet_action::pass);
    // An answer whose first fragment arrives before the stop, and a query whose first fragment is
    // sent before it; both have their last fragments sent after.
    const bytes begun = udp(53, 5355, pattern(400));
    EXPECT_EQ(incoming(t, ipv4_type, sealed(t, tunnel_test::fragment_of(begun, dns4, tunnel4, true))), packet_action::pass);
    EXPECT_EQ(outgoing(t, ipv4_type, split_query(5356, false, true)), packet_action::pass);
    // A running tunnel so that stop_internal() does its full work, then active again so that the
    // next frames are handled.
    t.run_state = wireguard::run_states::running;
    t.stop_internal();
    t.active = true;
    // The tail of the answer begun before the stop is not translated: it keeps dns4.
    EXPECT_EQ(incoming(t, ipv4_type, sealed(t, tunnel_test::fragment_of(begun, dns4, tunnel4, false))), packet_action::pass);
    EXPECT_EQ(0, std::memcmp(&after[26], dns4.data(), 4));
    EXPECT_EQ(outgoing(t, ipv4_type, split_query(5356, false, false)), packet_action::pass);
    EXPECT_TRUE(sent_to(false, false)) << "the tail of a query begun before the stop";
}

TEST_F(tunnel_handlers, without_dns_servers_a_query_keeps_its_destination)
{
    // No redirect table is set, so DNS queries are tunnelled like any other packet.
    auto& t = make(3);
    learn(t);
    handshake(t);
    EXPECT_EQ(outgoing(t, ipv4_type, ipv4(17, udp(5353, 53, pattern(30)), 5, 0, ipv4_a, asked4)), packet_action::pass);
    const bytes query = opened(t);
    ASSERT_EQ(query.size(), 58u);
    EXPECT_EQ(0, std::memcmp(&query[16], asked4.data(), 4));
    EXPECT_TRUE(packet_verifies(query));
    EXPECT_EQ(log_lines::instance().count_starting("[TUN]: DNS"), 0u);
}

// ---- fragments ------------------------------------------------------------------------------------

TEST_F(tunnel_handlers, fragments_keep_their_payload_and_leave_without_fragment_flags_outside)
{
    auto& t = make(3);
    learn(t);
    handshake(t);
    // A later fragment: only the header changes; the outer header carries no MF or offset.
    const bytes later = ipv4(17, pattern(64), 5, 0x2000 | 20, ipv4_a, remote4);
    // A later fragment: MF set and an offset of 20 eight-byte units. It carries no UDP header,
    // only 64 bytes of payload.
    EXPECT_EQ(outgoing(t, ipv4_type, later), packet_action::pass);
    // Frame offset 20 is the outer IPv4 flags-and-offset field, which is left at zero.
    EXPECT_EQ(get16(&after[20]), 0) << "no MF, no offset outside";
    const bytes inside = opened(t);
    ASSERT_EQ(inside.size(), later.size());
    // The 64 payload bytes after the inner header arrive unchanged, and the inner flags and offset
    // are kept.
    EXPECT_EQ(bytes(inside.begin() + 20, inside.end()), pattern(64));
    EXPECT_EQ(get16(&inside[6]), 0x2000 | 20);
    // The opened packet is loaded into a fresh record only so that the header checker, which works
    // on records, can check it.
    _INTERMEDIATE_BUFFER r{};
    load(r, ipv4_type, inside);
    EXPECT_TRUE(ipv4_header_verifies(r));
}

// ---- hostile frames ---------------------------------------------------------------------------------

TEST_F(tunnel_handlers, malformed_frames_pass_outside_the_tunnel_and_are_dropped_inside_it)
{
    // Log level 0 and a real session, so every malformed frame meets a tunnel that could encrypt
    // it.
    auto& t = make(0);
    learn(t);
    handshake(t);
    // Each helper copies the packet and overwrites one field: IPv4 total length at offset 2, the
    // version/IHL byte at offset 0, or IPv6 payload length at offset 4.
    auto total = [](bytes ip, std::uint16_t v) {
        put16(ip, 2, v);
        return ip;
    };
    auto first_byte = [](bytes ip, std::uint8_t v) {
        ip[0] = v;
        return ip;
    };
    auto payload_length = [](bytes ip, std::uint16_t v) {
        put16(ip, 4, v);
        return ip;
    };
    const bytes udp4 = ipv4(17, udp(5000, 6000, pattern(100)), 5, 0, ipv4_a, remote4);
    const bytes udp6 = ipv6(17, udp(5000, 6000, pattern(100)), ipv6_a, remote6);
    // A nonzero `length` replaces the record's frame length after loading, so the frame length can
    // disagree with the packet inside.
    struct malformed_case {
        const char* name;
        std::uint16_t type;
        bytes ip;
        std::uint32_t length = 0; // 0: as built
    };
    // Each case breaks one check: lengths past or below the header, an IHL below 5 or past the
    // frame, a version that does not match the ether type, a frame shorter than 14 bytes or longer
    // than the 1514-byte area, and an IPv4 header cut after 19 bytes.
    const std::vector<malformed_case> cases{
        {"total_length_past_the_frame", ipv4_type, total(udp4, 200)},
        {"total_length_below_the_header", ipv4_type, total(udp4, 12)},
        {"ihl_below_five", ipv4_type, first_byte(udp4, 0x44)},
        {"ihl_past_the_frame", ipv4_type, first_byte(total(ipv4(17, {}, 5), 20), 0x4F)},
        {"version_6_in_an_ipv4_frame", ipv4_type, first_byte(udp4, 0x65)},
        {"payload_length_past_the_frame", ipv6_type, payload_length(udp6, 400)},
        {"version_4_in_an_ipv6_frame", ipv6_type, first_byte(udp6, 0x45)},
        {"frame_shorter_than_ethernet", ipv4_type, udp4, 13},
        {"frame_longer_than_the_area", ipv4_type, udp4, 1515},
        {"frame_length_far_out", ipv6_type, udp6, 100000},
        {"ipv4_header_cut_short", ipv4_type, udp4, 14 + 19},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const bool tunnelled : {true, false}) {
            // `tunnelled` is captured by reference, so the classifier follows the loop variable.
            decide = [&](_INTERMEDIATE_BUFFER&) { return tunnelled; };
            std::memset(&guarded.record, 0, sizeof guarded.record);
            load(guarded.record, c.type, c.ip);
            if (c.length)
                guarded.record.length = c.length;
            // The whole record, frame and all, is copied so the test can show that nothing in it
            // moved.
            const _INTERMEDIATE_BUFFER before = guarded.record;
            // A malformed frame meant for the tunnel is dropped; one outside the tunnel passes,
            // and it must pass unchanged.
            EXPECT_EQ(run_outgoing(t), tunnelled ? packet_action::drop : packet_action::pass);
            if (!tunnelled) {
                EXPECT_EQ(0, std::memcmp(&before, &guarded.record, sizeof before)) << "passed unchanged";
            }

            // The same frame received: not from the server, it passes unchanged.
            guarded.record = before;
            guarded.record.direction = rimcap::direction_incoming;
            EXPECT_EQ(run_incoming(t), packet_action::pass);
            // The direction is put back only so that the byte comparison covers every other field.
            guarded.record.direction = before.direction;
            EXPECT_EQ(0, std::memcmp(&before, &guarded.record, sizeof before));
        }
    }
}

TEST_F(tunnel_handlers, malformed_datagrams_claiming_the_server_are_dropped)
{
    auto& t = make(3);
    learn(t);
    handshake(t);
    // Valid transport data from the server; each case damages one field of a copy of it.
    const bytes good = sealed(t, ipv4(1, echo(0, pattern(10)), 5, 0, remote4, tunnel4));
    // The helpers overwrite the UDP length at offset 24 (20-byte IPv4 header + 4), the total
    // length at offset 2, or the flags and fragment offset at offset 6.
    auto udp_length = [](bytes ip, std::uint16_t v) {
        put16(ip, 24, v);
        return ip;
    };
    auto total = [](bytes ip, std::uint16_t v) {
        put16(ip, 2, v);
        return ip;
    };
    auto flags = [](bytes ip, std::uint16_t v) {
        put16(ip, 6, v);
        return ip;
    };
    struct claim_case {
        const char* name;
        bytes ip;
        packet_action expected;
    };
    // A datagram that claims the server but whose lengths or fragment fields do not add up is
    // dropped. One that cannot be tied to the server's port, or that holds no WireGuard message
    // the handler knows, passes up.
    const std::vector<claim_case> cases{
        {"udp_length_past_the_packet", udp_length(good, static_cast<std::uint16_t>(good.size() - 20 + 1)),
         packet_action::drop},
        {"udp_length_below_8", udp_length(good, 7), packet_action::drop},
        {"udp_length_0", udp_length(good, 0), packet_action::drop},
        {"total_length_past_the_frame", total(good, static_cast<std::uint16_t>(good.size() + 1)), packet_action::drop},
        {"first_fragment", flags(good, 0x2000), packet_action::drop},
        {"later_fragment_names_no_port", flags(good, 0x0010), packet_action::pass},
        {"empty_payload", ipv4(17, udp(wg_server_port, local_port, {}), 5, 0, ipv4_b, ipv4_a), packet_action::pass},
        {"unknown_message_type", ipv4(17, udp(wg_server_port, local_port, pattern(40, 9)), 5, 0, ipv4_b, ipv4_a),
         packet_action::pass},
        {"transport_data_too_short", ipv4(17, udp(wg_server_port, local_port, bytes{4, 0, 0, 0, 1, 2}), 5, 0, ipv4_b, ipv4_a),
         packet_action::drop},
    };
    // Each case starts from a zeroed record, so a drop cannot be blamed on a previous frame.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(incoming(t, ipv4_type, c.ip), c.expected);
        if (c.expected == packet_action::pass) {
            // Whatever passes does so unchanged.
            EXPECT_EQ(after, frame_of(ipv4_type, c.ip));
        }
    }
    // Shorter UDP length than the payload: the engine gets only what the length says.
    const bytes shortened = udp_length(good, static_cast<std::uint16_t>(good.size() - 20 - 1));
    // The UDP length is one byte short, so the engine gets one byte less than was sealed: the tag
    // no longer verifies and the frame is dropped.
    EXPECT_EQ(incoming(t, ipv4_type, shortened), packet_action::drop);
    EXPECT_TRUE(log_lines::instance().contains("[TUN]: wireguard_read result = 2 size = 9")) << "tag cut off";
    // The refused attempt used no counter, so the same datagram still opens in full.
    EXPECT_EQ(incoming(t, ipv4_type, good), packet_action::pass) << "the whole one still opens";
}

TEST_F(tunnel_handlers, many_thousand_mutated_frames_through_both_handlers)
{
    // Log level 0 with a real session and one DNS server, so mutated frames can reach decryption,
    // redirection and answer translation.
    auto& t = make(0);
    learn(t);
    handshake(t);
    wireguard::ip_address server;
    std::copy(dns4.begin(), dns4.end(), server.address.begin());
    t.set_dns_redirect_table(wireguard::dns_slot_table({server}));

    // A fixed seed makes the same sequence of mutations repeat on every run.
    frame_mutator mutator(20240611);
    // Frames that reach deep into both paths: transport data of every kind, handshake
    // responses, tunnelled packets of both families, DNS, own datagrams.
    std::vector<std::pair<std::uint16_t, bytes>> seeds;
    // Inner packets that reach deep paths once decrypted: an IPv4 SYN+ACK with MSS, a DNS answer,
    // an IPv4 packet with IHL 6 and MF, an IPv6 SYN+ACK, and an IPv6 fragment of a DNS answer.
    const std::vector<bytes> inner{
        ipv4(6, tcp(443, 5000, {}, 0x12, 1), 5, 0x4000, remote4, tunnel4),
        ipv4(17, udp(53, 5353, pattern(60)), 5, 0, dns4, tunnel4),
        ipv4(1, echo(0, pattern(200)), 6, 0x2000, remote4, tunnel4),
        ipv6(6, tcp(443, 5000, {}, 0x12, 2), remote6, tunnel6),
        ipv6(44, concat(fragment_header(17, 0, true), udp(53, 5353, pattern(40))), remote6, tunnel6),
    };
    // Forty sealed copies use forty successive counters, so some of them still decrypt after the
    // frame mutator has damaged them.
    for (int i = 0; i < 40; ++i)
        seeds.emplace_back(ipv4_type, sealed(t, inner[static_cast<std::size_t>(i) % inner.size()]));
    // A 92-byte datagram of type 2 from the server, shaped like a handshake response.
    seeds.emplace_back(ipv4_type, from_server(t, concat(bytes{2, 0, 0, 0}, pattern(88))));
    seeds.emplace_back(ipv4_type, ipv4(6, tcp(5000, 443, {}, 0x02, 2), 5, 0x4000, ipv4_a, remote4));
    seeds.emplace_back(ipv4_type, ipv4(17, udp(5353, 53, pattern(30)), 5, 0x2000, ipv4_a, asked4));
    seeds.emplace_back(ipv6_type, ipv6(6, tcp(5000, 443, {}, 0x02, 0), ipv6_a, remote6));
    // An IPv6 query with an extension header (next header 0) in front of UDP, so the handler must
    // walk past it.
    seeds.emplace_back(ipv6_type, ipv6(0, concat(options_header(17), udp(5353, 53, pattern(30))), ipv6_a, remote6));
    seeds.emplace_back(ipv4_type, ipv4(17, udp(local_port, wg_server_port, pattern(32))));
    seeds.emplace_back(ipv4_type, ipv4(17, udp(5000, 6000, pattern(1400)), 5, 0x4000, ipv4_a, remote4));

    for (int i = 0; i < 30000; ++i) {
        std::memset(&guarded.record, 0, sizeof guarded.record);
        // Every fifth round the damage goes into the inner packet and the server seals it
        // properly, so it passes the tag check and the decrypted bytes themselves are hostile.
        if (i % 5 == 0) {
            // A hostile packet inside well-sealed transport data.
            bytes packet = inner[static_cast<std::size_t>(i / 5) % inner.size()];
            mutator.damage_packet(packet);
            t.active = true;
            load(guarded.record, ipv4_type, sealed(t, packet));
            guarded.record.direction = rimcap::direction_incoming;
            const auto in = run_incoming(t);
            // The three packet actions are the values 0 to 2; anything above would be an invalid
            // action.
            ASSERT_LE(static_cast<std::uint32_t>(in), 2u);
            ASSERT_TRUE(guarded.canary_intact()) << "sealed, frame " << i;
            if (in == packet_action::pass) {
                rimcap::frame_view f(guarded.record);
                // Any decrypted packet that is delivered must be a frame that the frame view
                // accepts.
                EXPECT_TRUE(f.ok()) << "a delivered packet passes the frame checks";
            }
            continue;
        }
        const auto& [type, ip] = seeds[static_cast<std::size_t>(i) % seeds.size()];
        load(guarded.record, type, ip);
        // The mutator damages the frame as far as its built length, the IP packet plus 14 Ethernet
        // bytes.
        mutator.damage_frame(guarded.record, ip.size() + 14);
        const bool tunnelled = mutator.chance(200);
        decide = [&](_INTERMEDIATE_BUFFER&) { return tunnelled; };
        t.active = mutator.chance(240);
        // The record is copied before the outgoing handler runs, so the incoming handler sees the
        // same damaged frame and not the outgoing result.
        const _INTERMEDIATE_BUFFER copy = guarded.record;
        const auto out = t.outgoing_handler(nullptr, guarded.record, wireguard::classifier_ref(decide));
        ASSERT_TRUE(guarded.canary_intact()) << "outgoing, frame " << i;
        ASSERT_LE(static_cast<std::uint32_t>(out), 2u);
        guarded.record = copy;
        guarded.record.direction = rimcap::direction_incoming;
        const auto in = t.incoming_handler(nullptr, guarded.record);
        ASSERT_TRUE(guarded.canary_intact()) << "incoming, frame " << i;
        ASSERT_LE(static_cast<std::uint32_t>(in), 2u);
        // A delivered frame longer than the area is not inspected. Otherwise it is either accepted
        // by the view or identical to the frame that arrived.
        if (in != packet_action::drop && guarded.record.length <= 1514) {
            // Whatever goes on is a frame that the view accepts, or one that was there.
            rimcap::frame_view f(guarded.record);
            if (!f.ok()) {
                ASSERT_EQ(0, std::memcmp(copy.frame, guarded.record.frame, 1514)) << "incoming, frame " << i;
            }
        }
    }
}

TEST_F(tunnel_handlers, random_frames_through_both_handlers)
{
    auto& t = make(0);
    learn(t);
    handshake(t);
    frame_mutator mutator(99);
    for (int i = 0; i < 20000; ++i) {
        // The whole record, length field included, is filled with random bytes.
        mutator.random_bytes(guarded.record);
        // Often aimed at the tunnel: IPv4 UDP to or from the server.
        if (i % 3 == 0) {
            const bytes ip = i % 2 ? ipv4(17, udp(local_port, wg_server_port, pattern(i % 200)))
                                   : from_server(t, concat(bytes{static_cast<std::uint8_t>(i % 5)}, pattern(i % 300)));
            // At most the first 40 bytes of a datagram from or to the server are copied in and the
            // IPv4 ether type is set. The rest of the frame and its length stay random, so the
            // handlers get deeper than their first checks.
            std::memcpy(guarded.record.frame + 14, ip.data(), std::min<std::size_t>(ip.size(), 40));
            guarded.record.frame[12] = 0x08;
            guarded.record.frame[13] = 0x00;
        }
        guarded.record.length = mutator.random_length();
        // Even rounds are classified as tunnelled, odd ones are not.
        decide = [&](_INTERMEDIATE_BUFFER&) { return i % 2 == 0; };
        // The results are not checked: only that no write lands past the frame area.
        t.outgoing_handler(nullptr, guarded.record, wireguard::classifier_ref(decide));
        t.incoming_handler(nullptr, guarded.record);
        ASSERT_TRUE(guarded.canary_intact());
    }
}

// ---- captures ---------------------------------------------------------------------------------------

std::size_t capture_records(const std::string& file)
{
    // Counts pcap records: the 24-byte file header is skipped, and each 16-byte record header
    // holds the captured length at offset 8, which is used to skip the record's data.
    std::ifstream in(file, std::ios::binary);
    in.seekg(24);
    std::size_t count = 0;
    std::uint8_t header[16];
    while (in.read(reinterpret_cast<char*>(header), 16)) {
        std::uint32_t captured;
        std::memcpy(&captured, header + 8, 4);
        // The captured length is read in host byte order, so this holds for files written on the
        // same machine.
        in.seekg(captured, std::ios::cur);
        ++count;
    }
    return count;
}

TEST_F(tunnel_handlers, every_capture_point_holds_its_frames_with_good_checksums)
{
    namespace fs = std::filesystem;
    // The process id in the folder name keeps runs at the same time apart; the folder is emptied
    // first so old captures are not counted.
    const fs::path folder = fs::temp_directory_path() / ("lorrivan_paths_" + std::to_string(::GetCurrentProcessId()));
    fs::remove_all(folder);
    fs::create_directories(folder);
    const std::string base = (folder / "lorrivan").string();
    {
        // This tunnel is built directly with a capture path, so it writes four capture files. The
        // inner scope destroys it before the files are read, so their records are complete on
        // disk.
        wireguard::wg_tunnel t(base, client_keys.private_text, server_keys.public_text, std::nullopt, 25, nullptr, 0);
        t.server_endpoint.family = wireguard::family_ipv4;
        std::copy(ipv4_b.begin(), ipv4_b.end(), t.server_endpoint.address.begin());
        t.server_endpoint.port = wg_server_port;
        t.local_udp_port = local_port;
        t.address_switching.tunnel_ipv4_address = as_u32(tunnel4);
        t.allowed_ips = wireguard::parse_prefix_list("0.0.0.0/0");
        // These are not the fixture's tunnel, but learn() and handshake() work on any tunnel they
        // are given.
        learn(t);           // enc 1
        handshake(t);       // enc 2 (the response and the reply)
        bool tunnelled = true;
        decide = [&](_INTERMEDIATE_BUFFER&) { return tunnelled; };
        // lcl 1, tun 1, enc 1
        EXPECT_EQ(outgoing(t, ipv4_type, with_checksums(ipv4(1, echo(8, pattern(40)), 5, 0x4000, ipv4_a, remote4))),
                  packet_action::pass);
        // lcl 2 (the packet and the reply)
        EXPECT_EQ(outgoing(t, ipv4_type, with_checksums(ipv4(17, udp(5000, 6000, pattern(1400)), 5, 0x4000, ipv4_a, remote4))),
                  packet_action::revert);
        // The last outgoing frame is classified outside the tunnel and is captured only at the
        // external point.
        tunnelled = false;
        // ext 1
        EXPECT_EQ(outgoing(t, ipv4_type, with_checksums(ipv4(6, tcp(5000, 80, pattern(10)), 5, 0x4000, ipv4_a, asked4))),
                  packet_action::pass);
        // enc 1, tun 1, lcl 1
        EXPECT_EQ(incoming(t, ipv4_type, with_checksums(sealed(t, with_checksums(ipv4(1, echo(0, pattern(40)), 5, 0, remote4, tunnel4))))),
                  packet_action::pass);
        // ext 1
        EXPECT_EQ(incoming(t, ipv4_type, with_checksums(ipv4(17, udp(40001, 40002, pattern(20)), 5, 0, asked4, ipv4_a))),
                  packet_action::pass);
    }
    // The expected counts are the sums of the per-frame notes above.
    EXPECT_EQ(capture_records(base + "_enc.pcap"), 5u);
    EXPECT_EQ(capture_records(base + "_tun.pcap"), 2u);
    EXPECT_EQ(capture_records(base + "_lcl.pcap"), 4u);
    EXPECT_EQ(capture_records(base + "_ext.pcap"), 2u);
    // The check with tshark runs only where the tool is installed; the record counts do not depend
    // on it.
    if (testpkt::tshark_available()) {
        for (const char* suffix : {"_enc", "_tun", "_lcl", "_ext"}) {
            SCOPED_TRACE(suffix);
            const auto lines = testpkt::tshark_packet_lines(base + suffix + ".pcap");
            ASSERT_TRUE(lines.has_value());
            for (const std::string& line : *lines) {
                std::vector<std::string> fields = testpkt::tshark_fields(line);
                // Resizing to 8 lets missing trailing fields read as empty.
                fields.resize(8);
                // An entry in field 1 marks the frame as malformed.
                EXPECT_TRUE(fields[1].empty()) << "malformed: " << line;
                for (std::size_t k = 3; k < 8; ++k) {
                    std::size_t at = 0;
                    // Fields 3 to 7 may hold comma-separated values, one per header of that kind.
                    // `at <= size` makes an empty field yield one empty item, and "0" in any item
                    // is taken as a failed checksum.
                    for (std::size_t comma; at <= fields[k].size(); at = comma + 1) {
                        comma = fields[k].find(',', at);
                        if (comma == std::string::npos)
                            comma = fields[k].size();
                        EXPECT_NE(fields[k].substr(at, comma - at), "0") << "a bad checksum: " << line;
                    }
                }
            }
        }
    }
    // The captures are removed only at the end, so a failing run leaves them behind until the next
    // run of this test empties the folder.
    fs::remove_all(folder);
}
} // namespace
