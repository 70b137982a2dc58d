// The Lorrivan virtual adapter object on the simulated host: each construction failure
// with its message and the host left as it was, a construction and destruction that
// leave the host as it was, the address families, activation, the connection name, and
// the undo of addresses and the deactivation that are refused for a while.
#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "test_support.h"
#include "virtnet_adapter.h"
#include <sddl.h> // after windows.h

namespace
{
using test_support::server_address;
using simhost::iphelper_function;
using wireguard::ipv4_interface_address;
using wireguard::ipv6_interface_address;
using wireguard::wg_virtnet_adapter;

// The request codes of the adapter list, the activation and the deactivation, as the tests pass
// them to the simulated driver's fail_next and call_count.
constexpr DWORD list_code = 0x830020C0;
constexpr DWORD activate_code = 0x830020C4;
constexpr DWORD deactivate_code = 0x830020C8;

// The address is the parsed sockaddr's s_addr, so it stays in network byte order, as
// ipv4_interface_address expects.
ipv4_interface_address ipv4(std::string_view text, std::uint8_t length)
{
    return {simhost::parse_ip(text).Ipv4.sin_addr.s_addr, length};
}

// Copies the parsed address's 16 bytes. "::" gives all zeros, which configure_interface treats as
// no IPv6 address.
ipv6_interface_address ipv6(std::string_view text, std::uint8_t length)
{
    ipv6_interface_address a;
    std::memcpy(a.address.data(), simhost::address_bytes(simhost::parse_ip(text)).data(), 16);
    a.prefix_length = length;
    return a;
}

// While it lives, a registry key's access list is the given one (SDDL).
struct key_access {
    HKEY key = nullptr;
    // Room for the key's DACL as read before the change. RegGetKeySecurity fails on a larger one,
    // and the constructor then throws.
    std::vector<BYTE> original = std::vector<BYTE>(4096);
    // Opens the key under HKEY_LOCAL_MACHINE, saves its DACL and converts the SDDL text. If any of
    // the three fails, it throws before the DACL is changed.
    key_access(const std::string& path, const char* dacl)
    {
        DWORD size = static_cast<DWORD>(original.size());
        PSECURITY_DESCRIPTOR changed = nullptr;
        if (::RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, READ_CONTROL | WRITE_DAC, &key) != ERROR_SUCCESS ||
            ::RegGetKeySecurity(key, DACL_SECURITY_INFORMATION, original.data(), &size) != ERROR_SUCCESS ||
            !::ConvertStringSecurityDescriptorToSecurityDescriptorA(dacl, SDDL_REVISION_1, &changed, nullptr))
            throw std::runtime_error("cannot change the access to " + path);
        ::RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, changed);
        ::LocalFree(changed);
    }
    // Puts back the saved DACL before closing the key, so a locked key regains its access when the
    // guard leaves scope.
    ~key_access() { ::RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, original.data()), ::RegCloseKey(key); }
};

// The defaults of construct(): one address of each family and a DNS server of each family.
const std::optional<ipv4_interface_address> tunnel_ipv4 = ipv4("10.9.0.2", 24);
const std::optional<ipv6_interface_address> tunnel_ipv6 = ipv6("fd00::2", 64);
const std::vector<wireguard::ip_address> dns_servers{server_address("10.9.0.1"), server_address("fd00::1")};

class virtnet_adapter_test : public test_support::simulated_host_test
{
protected:
    // made goes first. Its destructor then undoes the adapter's work before check_virtnet looks
    // for an open device or a pending request, and before the base class tears the host down.
    void TearDown() override
    {
        made.reset();
        check_virtnet();
        simulated_host_test::TearDown();
    }

    static simhost::virtnet_driver& virtnet() { return simhost::virtnet_driver::instance(); }

    void check_virtnet()
    {
        for (const auto& error : virtnet().errors())
            ADD_FAILURE() << "virtual adapter driver rule broken: " << error;
        EXPECT_EQ(virtnet().open_device_count(), 0u) << "the device was left open";
        // cancel_io with no handle and no overlapped record answers true when some request is
        // still pending.
        EXPECT_FALSE(virtnet().cancel_io(nullptr, nullptr)) << "a request left pending, to complete into a record that is gone";
    }

    // A fresh host with the driver loaded; the host's state then.
    test_support::virtual_adapter_state load(simhost::virtnet_options options = {})
    {
        // A reset per call, so each loop case starts from the same host. The returned state is the
        // baseline that later state() comparisons expect to come back.
        host().reset();
        adapter = virtnet().load(std::move(options));
        return state();
    }

    test_support::virtual_adapter_state state() const { return test_support::read_virtual_adapter_state(adapter); }
    std::vector<std::string> addresses() const { return test_support::address_texts(network().snapshot(), adapter.guid); }
    std::optional<std::string> connection_name() const
    {
        return test_support::registry_text(simhost::connection_key_path(adapter.guid), "Name");
    }

    // The construction's exception message; empty when it succeeded (the object is kept
    // in made).
    std::string construct(const std::optional<ipv4_interface_address>& v4 = tunnel_ipv4,
                          const std::optional<ipv6_interface_address>& v6 = tunnel_ipv6,
                          const std::vector<wireguard::ip_address>& dns = dns_servers)
    {
        // The object lives in bytes the test keeps in memory until the test ends. destroy_only
        // runs only the destructor, so a request the driver completes late still writes into
        // memory that exists.
        memory.push_back(std::make_unique<std::byte[]>(sizeof(wg_virtnet_adapter)));
        made.reset(new (memory.back().get()) wg_virtnet_adapter);
        try {
            // On a runtime_error, made.reset() runs the destructor, whose undo takes back what
            // prepare had done. The test then compares the message.
            made->prepare(v4, v6, dns);
            return {};
        } catch (const std::runtime_error& e) {
            made.reset(); // undone as it goes
            return e.what();
        }
    }

    // An object's memory stays the test's until the test ends: a request that the driver
    // completes after the object is gone writes there, not into freed memory.
    struct destroy_only {
        void operator()(wg_virtnet_adapter* object) const { object->~wg_virtnet_adapter(); }
    };
    simhost::adapter adapter;
    std::vector<std::unique_ptr<std::byte[]>> memory;
    std::unique_ptr<wg_virtnet_adapter, destroy_only> made;
};

// ---- construction failures --------------------------------------------------------------

struct failure_case {
    const char* name;
    // Run after load() and before construct(), to inject the failures of one case.
    std::function<void()> arrange;
    std::vector<wireguard::ip_address> dns;
    const char* message;
};

// The failures of the adapter list, IP Helper, the rename, the NameServer values, an
// address and the activation are each injected into a dual tunnel's start as well
// (dual_failure_injection_test.cpp), with their messages and the host left as it was.
TEST_F(virtnet_adapter_test, each_construction_failure_has_its_message_and_leaves_the_host_as_it_was)
{
    auto& net = network();
    auto& driver = virtnet();
    // "no DNS server": the empty list makes assign_dns fail, and that message has no last error.
    // "both addresses": a count of 2 refuses both creates, IPv6 and then IPv4, so
    // configure_interface throws with the injected error. The third case refuses the activation
    // and one address delete during the undo. The test still expects the host back as it was,
    // through delete_entry's retries.
    const failure_case cases[] = {
        {"no DNS server", [] {}, {}, "[TUN]: Failed to assign DNS to Lorrivan virtual adapter!"},
        {"both addresses are refused",
         [&] { net.fail_next(iphelper_function::create_unicast_ip_address_entry, ERROR_INVALID_PARAMETER, 2); },
         dns_servers, "[TUN]: Failed to assign IP to the Lorrivan virtual adapter! lasterror: 87"},
        {"the activation is refused and so is one address delete",
         [&] {
             driver.fail_next(activate_code, ERROR_DEVICE_NOT_CONNECTED);
             net.fail_next(iphelper_function::delete_unicast_ip_address_entry, ERROR_ACCESS_DENIED);
         },
         dns_servers, "[TUN]: Failed to activate Lorrivan virtual adapter! lasterror: 1167"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = load();
        c.arrange();
        EXPECT_EQ(construct(tunnel_ipv4, tunnel_ipv6, c.dns), c.message);
        EXPECT_EQ(state(), before);
        // No IP Helper call may have broken a rule of the simulated host.
        EXPECT_TRUE(network().take_violations().empty());
        check_virtnet();
    }
}

TEST_F(virtnet_adapter_test, without_the_driver_nothing_but_the_device_is_tried)
{
    // No load() here, so is_open() fails first and the message carries the last error. Both checks
    // below show that nothing past the device was tried.
    EXPECT_EQ(construct(), "[TUN]: Lorrivan virtual adapter driver is not loaded! lasterror: 2");
    EXPECT_TRUE(network().calls().empty()) << "no IP Helper call";
    EXPECT_TRUE(network().service_calls().empty()) << "no DHCP notification";
}

// ---- construction and destruction ---------------------------------------------------------

TEST_F(virtnet_adapter_test, construction_prepares_the_interface_and_destruction_leaves_it_as_it_was)
{
    const auto before = load();
    ASSERT_EQ(construct(), "");
    // The id comes from the driver's adapter list, so it matches the default options the driver
    // was loaded with.
    EXPECT_EQ(made->adapter_id(), simhost::virtnet_options{}.adapter_id);
    EXPECT_EQ(made->adapter_information()->adapter_name, adapter.guid);
    // After the rename, IP Helper, asked by the adapter's LUID, reports the new friendly name.
    EXPECT_EQ(iphelper::get_adapter_by_luid(test_support::luid_of(adapter))->friendly_name, L"Lorrivan")
        << "IP Helper shows the new connection name";

    const auto during = state();
    EXPECT_EQ(addresses(), (std::vector<std::string>{"10.9.0.2/24", "fd00::2/64"}));
    for (const auto& row : during.network.addresses) {
        EXPECT_EQ(row.prefix_origin, 1u);
        EXPECT_EQ(row.suffix_origin, 1u);
        EXPECT_EQ(row.dad_state, 4u);
    }
    EXPECT_EQ(during.ipv4_name_server, "10.9.0.1");
    EXPECT_EQ(during.ipv6_name_server, "fd00::1");
    EXPECT_TRUE(during.activated);

    // Destruction puts the host back, with exactly one deactivation. undo never renames the
    // connection back, so its Name stays.
    made.reset();
    EXPECT_EQ(state(), before);
    EXPECT_EQ(virtnet().call_count(deactivate_code), 1u);
    EXPECT_EQ(connection_name(), "Lorrivan") << "the name stays";
}

struct address_case {
    const char* name;
    std::optional<ipv4_interface_address> v4;
    std::optional<ipv6_interface_address> v6;
    std::vector<std::string> addresses; // empty: the construction fails
};

TEST_F(virtnet_adapter_test, one_family_is_enough_and_zero_addresses_count_as_absent)
{
    // An all-zero address is skipped just like an absent one, through configure_interface's
    // all_zero and != 0 checks. With neither family left, it throws before any create call.
    const address_case cases[] = {
        {"IPv6 only", std::nullopt, tunnel_ipv6, {"fd00::2/64"}},
        {"IPv4 only", tunnel_ipv4, std::nullopt, {"10.9.0.2/24"}},
        {"0.0.0.0 is no IPv4 address", ipv4("0.0.0.0", 24), tunnel_ipv6, {"fd00::2/64"}},
        {":: is no IPv6 address", tunnel_ipv4, ipv6("::", 64), {"10.9.0.2/24"}},
        {"0.0.0.0 and ::", ipv4("0.0.0.0", 24), ipv6("::", 64), {}},
        {"neither", std::nullopt, std::nullopt, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = load();
        const std::string message = construct(c.v4, c.v6);
        if (c.addresses.empty()) {
            // rfind(prefix, 0) == 0 is a starts-with check: the last error after the prefix is not
            // fixed by these cases.
            EXPECT_EQ(message.rfind("[TUN]: Failed to assign IP to the Lorrivan virtual adapter! lasterror: ", 0), 0u)
                << message;
            EXPECT_EQ(network().call_count(iphelper_function::create_unicast_ip_address_entry), 0u);
        } else {
            ASSERT_EQ(message, "");
            EXPECT_EQ(addresses(), c.addresses);
            // Each successful case has one address, so a '.' in it tells whether the IPv4 row is
            // held.
            EXPECT_EQ(made->has_ipv4_address(), c.addresses.front().find('.') != std::string::npos);
            made.reset();
        }
        EXPECT_EQ(state(), before);
        check_virtnet();
    }
}

TEST_F(virtnet_adapter_test, an_adapter_that_needs_no_activation_is_never_activated_but_deactivated)
{
    simhost::virtnet_options options;
    // A flag value under which the driver's adapter needs no activation. prepare still sets
    // deactivation_pending_, so the destructor deactivates once.
    options.flags = 0x10;
    load(options);
    ASSERT_EQ(construct(), "");
    EXPECT_EQ(made->flags(), 0x10);
    EXPECT_EQ(virtnet().call_count(activate_code), 0u);
    made.reset();
    EXPECT_EQ(virtnet().call_count(deactivate_code), 1u);
}

struct name_case {
    const char* connection_name; // the Connection key's Name; "" no key
    const wchar_t* friendly_name; // the name without a key
    bool renamed;
};

TEST_F(virtnet_adapter_test, the_connection_is_renamed_unless_it_is_exactly_lorrivan)
{
    // Without a Connection key a rename would fail the construction.
    const name_case cases[] = {
        {"Ethernet 7", L"", true}, {"lorrivan", L"", true}, {"Lorrivan 2", L"", true}, {"", L"Lorrivan", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.connection_name);
        simhost::virtnet_options options;
        options.connection_name = c.connection_name;
        options.friendly_name = c.friendly_name;
        load(options);
        ASSERT_EQ(construct(), "");
        EXPECT_EQ(made->adapter_information()->friendly_name, L"Lorrivan");
        // A renamed connection's Name reads "Lorrivan". Without a key, registry_text finds
        // nothing.
        EXPECT_EQ(connection_name(), c.renamed ? std::optional<std::string>("Lorrivan") : std::nullopt);
        made.reset();
    }
}

TEST_F(virtnet_adapter_test, an_address_that_exists_already_is_taken_as_created_and_deleted_at_the_end)
{
    load();
    network().add_address(adapter.guid, "10.9.0.2", 24);
    // The clearing of old addresses fails, so the address is still there.
    network().fail_next(iphelper_function::get_unicast_ip_address_table, ERROR_NOT_ENOUGH_MEMORY);
    // The create answers ERROR_OBJECT_ALREADY_EXISTS, yet the object keeps the row. Its delete at
    // destruction then removes the address that was there before.
    ASSERT_EQ(construct(), "");
    EXPECT_TRUE(made->has_ipv4_address());
    EXPECT_EQ(network().calls(iphelper_function::create_unicast_ip_address_entry).back().result,
              static_cast<DWORD>(ERROR_OBJECT_ALREADY_EXISTS));
    made.reset();
    EXPECT_TRUE(addresses().empty());
}

// ---- undo ---------------------------------------------------------------------------------
// (The undo of routes is tested with the routes, in the dual tunnel's tests.)

TEST_F(virtnet_adapter_test, an_undo_step_refused_is_tried_again_at_once_and_then_left_pending_for_the_next_undo)
{
    const struct {
        bool deactivation; // or an address delete
        // In device_gone, a list request still pending counts as an answer. The device is then not
        // taken as gone, and a refused deactivation stays pending.
        bool list_pending; // the driver leaves the adapter list pending after each refusal
    } rows[] = {{false, false}, {true, false}, {true, true}};
    for (const auto [deactivation, list_pending] : rows)
        for (const unsigned times : {1u, 2u, 3u}) {
            SCOPED_TRACE(testing::Message() << (deactivation ? "the deactivation" : "an address delete") << " refused "
                                            << times << " times" << (list_pending ? ", the list left pending" : ""));
            const auto before = load();
            ASSERT_EQ(construct(), "");
            if (list_pending)
                virtnet().fail_next(list_code, ERROR_IO_PENDING, times);
            if (deactivation)
                virtnet().fail_next(deactivate_code, ERROR_GEN_FAILURE, times);
            else
                network().fail_next(iphelper_function::delete_unicast_ip_address_entry, ERROR_ACCESS_DENIED, times);
            EXPECT_EQ(made->undo(), times < 3) << "three tries at once";
            if (times == 3) {
                EXPECT_NE(state(), before) << "something is left";
                // undo goes on past the refused step, so the NameServer values are already
                // deleted.
                EXPECT_FALSE(state().ipv4_name_server) << "the other steps ran";
            }
            // The injected refusals are spent, so the second undo finishes the pending step. It
            // sends a new deactivation only when the deactivation was the pending step. Neither
            // the third undo nor the destructor sends another.
            const auto deactivations = virtnet().call_count(deactivate_code);
            EXPECT_TRUE(made->undo());
            EXPECT_EQ(state(), before);
            EXPECT_TRUE(made->undo()) << "nothing left to do";
            made.reset();
            EXPECT_EQ(virtnet().call_count(deactivate_code), deactivations + (times == 3 && deactivation))
                << "a step done is not repeated";
            check_virtnet();
        }
}

TEST_F(virtnet_adapter_test, a_refused_name_server_delete_is_done_only_once_the_value_is_known_to_be_absent)
{
    // Both ways keep the value's absence from being confirmed. One is a value too long for the
    // read under a DACL granting only key read. The other is an empty DACL granting nothing.
    for (const bool too_long : {true, false}) { // longer than a read takes, or a key that cannot be read
        SCOPED_TRACE(too_long);
        const auto before = load();
        ASSERT_EQ(construct(), "");
        const std::string key = test_support::interface_key("Tcpip", adapter.guid);
        if (too_long)
            test_support::write_registry_text(key, "NameServer", std::string(1100, '1'));
        {
            const key_access locked(key, too_long ? "D:P(A;;KR;;;WD)" : "D:P");
            // While locked, the delete is refused and absence cannot be read, so undo reports the
            // value still pending. Once the guard restores the DACL, the next undo deletes it and
            // the host matches the baseline.
            EXPECT_FALSE(made->undo()) << "the value is still set";
        }
        EXPECT_TRUE(state().ipv4_name_server);
        EXPECT_TRUE(made->undo());
        EXPECT_EQ(state(), before);
        made.reset();
    }
}
} // namespace
