/*
 * Simulates the virtual adapter driver: loading adds an adapter with its registry keys to the
 * simulated host and announces its interface, unloading takes both away, and the device answers
 * four I/O controls. A call through io_control is counted and checked by check_request. It fails
 * with the stale-handle error when the driver is gone or the handle predates an unload, and
 * otherwise reaches handle_call, which checks exact lengths and the adapter id before any injected
 * failure and then acts. All driver state shares mutex_ with the device bookkeeping; add_adapter
 * and remove_adapter lock it themselves, so their callers must not hold it. Announcements follow
 * the host's change.
 */
#include "virtnet_driver.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "host_network.h"
#include "packet_driver.h"

namespace simhost
{
namespace
{
// The driver's codes and record layouts, written out here from the driver's description
// rather than taken from the library's headers.
constexpr DWORD code_get_adapter_list = 0x830020C0;
constexpr DWORD code_activate = 0x830020C4;
constexpr DWORD code_deactivate = 0x830020C8;
constexpr DWORD code_statistics = 0x830020CC;

// The list output is 4100 bytes: a 32-bit count at 0, the adapter id at 4, the 64-bit LUID at 1028
// and the flags byte at 3076; every other byte holds the filler.
constexpr DWORD list_size = 4100;
constexpr std::size_t list_adapter_id = 4;
constexpr std::size_t list_luid = 1028;
constexpr std::size_t list_flags = 3076;
constexpr std::uint8_t list_filler = 0xA5; // the bytes that the library must not read
constexpr DWORD adapter_id_size = 4;
// The statistics input is the 32-bit adapter id followed by four 64-bit counters: 4 + 4 × 8 = 36
// bytes.
constexpr DWORD statistics_size = 36;
// With this flag the interface is up from the start, and activation leaves its status alone.
constexpr std::uint8_t flag_no_activation = 0x10;

// Windows keeps per-interface TCP/IP settings below these keys; appending the adapter's GUID gives
// its own key.
constexpr const char* tcpip_interfaces = "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\";
constexpr const char* tcpip6_interfaces = "SYSTEM\\CurrentControlSet\\Services\\Tcpip6\\Parameters\\Interfaces\\";
constexpr const char* connection_suffix = "\\Connection";

// Creates the key, with a string value when one is named.
void create_key(const std::string& path, const char* value = nullptr, const std::string& text = {})
{
    HKEY key = nullptr;
    // The key is closed even when setting the value failed, and the error is thrown only after
    // that.
    LONG result = ::RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                                    nullptr);
    // The stored size includes the terminating null: "Ethernet 7" takes 11 bytes.
    if (result == ERROR_SUCCESS && value != nullptr)
        result = ::RegSetValueExA(key, value, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                                  static_cast<DWORD>(text.size() + 1));
    if (key != nullptr)
        ::RegCloseKey(key);
    if (result != ERROR_SUCCESS)
        throw std::runtime_error("simhost: cannot write the registry key " + path);
}

// The adapter's own keys: its network key (with Connection below it) and its interface
// keys of both stacks.
std::vector<std::string> adapter_keys(const std::string& guid)
{
    // Cutting the suffix turns the Connection key into its parent, e.g. "...\{GUID}\Connection"
    // into "...\{GUID}", so deleting that tree removes Connection with it.
    std::string network = connection_key_path(guid);
    network.resize(network.size() - std::strlen(connection_suffix));
    return {network, tcpip_interfaces + guid, tcpip6_interfaces + guid};
}

void delete_keys(const std::string& guid)
{
    // Results are not checked, so a key that was never created, such as a Connection key skipped
    // for an empty name, is passed over.
    for (const auto& path : adapter_keys(guid))
        ::RegDeleteTreeA(HKEY_LOCAL_MACHINE, path.c_str());
}

void create_keys(const std::string& guid, const virtnet_options& options)
{
    // An empty connection name creates no Connection key, and the interface then goes by its
    // friendly name.
    if (!options.connection_name.empty())
        create_key(connection_key_path(guid), "Name", options.connection_name);
    create_key(tcpip_interfaces + guid);
    create_key(tcpip6_interfaces + guid);
}
} // namespace

virtnet_driver& virtnet_driver::instance()
{
    // Built on first use; its destructor runs at process exit and deletes the keys of an adapter
    // that is still loaded.
    static virtnet_driver driver;
    return driver;
}

virtnet_driver::~virtnet_driver()
{
    if (adapter_)
        delete_keys(adapter_->guid);
}

void virtnet_driver::reset()
{
    std::lock_guard lock(mutex_);
    if (adapter_)
        delete_keys(adapter_->guid);
    adapter_.reset();
    options_ = {};
    activated_ = false;
    stale_handle_error_ = ERROR_DEVICE_NOT_CONNECTED;
    reset_device();
    statistics_.clear();
    call_counts_.clear();
    errors_.clear();
}

adapter virtnet_driver::load(virtnet_options options)
{
    {
        // The lock is released before add_adapter because add_adapter locks mutex_ itself and
        // std::mutex is not recursive.
        std::lock_guard lock(mutex_);
        if (adapter_)
            throw std::logic_error("simhost: the virtual adapter driver is loaded already");
    }
    const adapter added = add_adapter(std::move(options), nullptr);
    host_network& network = host_network::instance();
    // The arrival is announced only after the host has the adapter, so a callback that looks up
    // the interface finds it.
    network.announce_interface_change(network.interface_of(added.guid), MibAddInstance);
    return added;
}

void virtnet_driver::unload()
{
    // When the driver is not loaded nothing is announced, but remove_adapter still marks open
    // handles stale.
    std::optional<adapter> removed;
    if (const std::optional<ip_interface> left = remove_adapter(removed))
        host_network::instance().announce_interface_change(*left, MibDeleteInstance);
}

adapter virtnet_driver::reload()
{
    std::optional<adapter> removed;
    // remove_adapter leaves options_ alone, so the adapter comes back with the options it was
    // loaded with.
    const std::optional<ip_interface> left = remove_adapter(removed); // the options stay
    if (!left)
        throw std::logic_error("simhost: the virtual adapter driver is not loaded");
    // Passing the removed adapter reuses its GUID, LUID and interface index; add_adapter sets
    // activation back to false.
    const adapter back = add_adapter(options_, &*removed);
    host_network& network = host_network::instance();
    // The leaving is announced with the interface as it was before removal, then the arrival with
    // the one just added.
    network.announce_interface_change(*left, MibDeleteInstance);
    network.announce_interface_change(network.interface_of(back.guid), MibAddInstance);
    return back;
}

adapter virtnet_driver::add_adapter(virtnet_options options, const adapter* same)
{
    adapter_spec spec;
    // A reload keeps the GUID; a first load draws a random one and leaves LUID and index unset in
    // the spec.
    spec.guid = same != nullptr ? same->guid : host::random_guid();
    if (same != nullptr) {
        spec.ip.luid = same->luid;
        spec.ip.if_index = same->if_index;
    }
    spec.ip.physical_medium = 0; // a virtual interface
    spec.ip.hardware_interface = false;
    spec.ip.metric = virtual_adapter_metric; // below a physical adapter's, as a tunnel adapter's is
    spec.ip.description = L"Lorrivan Virtual Adapter";
    spec.ip.friendly_name = options.friendly_name;
    spec.ip.name_from_connection_key = true;
    // With flag 0x10 the interface starts up; otherwise it stays down until an activation brings
    // it up.
    spec.ip.oper_status = (options.flags & flag_no_activation) != 0 ? IfOperStatusUp : IfOperStatusDown;
    adapter added;
    try {
        // The keys are created first so that a failure in the host or the packet driver deletes
        // them in the catch before rethrowing.
        create_keys(spec.guid, options);
        added = host::instance().add_adapter(spec);
        // What it sends toward the network is this driver's, never the wire's.
        packet_driver::instance().keep_off_wire(added.filter_handle);
    } catch (...) {
        delete_keys(spec.guid);
        throw;
    }
    // Driver state is written only after every step succeeded, so a failed load leaves the driver
    // unloaded.
    std::lock_guard lock(mutex_);
    adapter_ = added;
    options_ = std::move(options);
    activated_ = false;
    return added;
}

std::optional<ip_interface> virtnet_driver::remove_adapter(std::optional<adapter>& removed)
{
    {
        std::lock_guard lock(mutex_);
        // Open handles become stale in the same locked step that drops the adapter, so no I/O
        // control sees one without the other.
        removed = std::exchange(adapter_, std::nullopt);
        activated_ = false;
        make_open_handles_stale();
    }
    if (!removed)
        return std::nullopt;
    // The interface is looked up before the host drops the adapter, since afterwards nothing would
    // be found; the caller announces this copy.
    const std::optional<ip_interface> left = host_network::instance().find_interface(removed->guid);
    host::instance().remove_adapter(removed->guid);
    delete_keys(removed->guid);
    return left;
}

void virtnet_driver::set_stale_handle_error(DWORD error)
{
    std::lock_guard lock(mutex_);
    stale_handle_error_ = error;
}

bool virtnet_driver::activated() const
{
    std::lock_guard lock(mutex_);
    return activated_;
}

std::vector<virtnet_statistics_record> virtnet_driver::statistics() const
{
    std::lock_guard lock(mutex_);
    return statistics_;
}

std::size_t virtnet_driver::call_count(DWORD code) const
{
    std::lock_guard lock(mutex_);
    const auto found = call_counts_.find(code);
    return found == call_counts_.end() ? 0 : found->second;
}

std::vector<std::string> virtnet_driver::errors() const
{
    std::lock_guard lock(mutex_);
    return errors_;
}

// ---- the device -------------------------------------------------------------------

BOOL virtnet_driver::io_control(HANDLE device, DWORD code, void* in, DWORD in_size, void* out,
                                DWORD out_size, DWORD* bytes_returned, OVERLAPPED* overlapped)
{
    DWORD returned = 0;
    std::lock_guard lock(mutex_);
    // Every call is counted, including those that fail their checks.
    ++call_counts_[code];
    std::string violation;
    DWORD error = check_request(device, in, in_size, out, out_size, overlapped, violation);
    // A broken rule is recorded and its error kept; only a passing call reaches the stale check or
    // handle_call.
    if (!violation.empty())
        errors_.push_back(std::move(violation));
    else if (!adapter_ || stale(device))
        error = stale_handle_error_; // unloaded while the handle was open
    else
        error = handle_call(code, in, in_size, out, out_size, returned);
    // ERROR_IO_PENDING can come only from an injected failure inside handle_call, reached after
    // check_request has confirmed the record is non-null. The call still returns FALSE with that
    // error.
    if (error == ERROR_IO_PENDING)
        leave_pending(device, overlapped);
    if (error != NO_ERROR) {
        ::SetLastError(error);
        return FALSE;
    }
    // The byte count is written only on success, and only when the caller passed a pointer.
    if (bytes_returned != nullptr)
        *bytes_returned = returned;
    return TRUE;
}

DWORD virtnet_driver::handle_call(DWORD code, void* in, DWORD in_size, void* out, DWORD out_size,
                                  DWORD& returned)
{
    // Each broken rule is prefixed with the code in eight hex digits, e.g. code 1 gives
    // "0x00000001: ...", and the call fails with ERROR_INVALID_PARAMETER.
    auto broken = [&](std::string text) {
        char hex[16];
        std::snprintf(hex, sizeof(hex), "0x%08lX", static_cast<unsigned long>(code));
        errors_.push_back(std::string(hex) + ": " + std::move(text));
        return static_cast<DWORD>(ERROR_INVALID_PARAMETER);
    };
    DWORD expected_in = 0;
    DWORD expected_out = 0;
    // The list takes no input and 4100 output bytes; activate and deactivate take a 4-byte id,
    // statistics a 36-byte record, and none of the three has output.
    switch (code) {
    case code_get_adapter_list: expected_out = list_size; break;
    case code_activate:
    case code_deactivate: expected_in = adapter_id_size; break;
    case code_statistics: expected_in = statistics_size; break;
    // An unknown code is recorded in decimal, without the hex prefix, and fails before any length
    // check.
    default: errors_.push_back("unknown I/O control code " + std::to_string(code)); return ERROR_INVALID_FUNCTION;
    }
    if (auto bad = check_sizes(in_size, expected_in, out_size, expected_out); !bad.empty())
        return broken(std::move(bad));
    // Every input starts with the adapter id, which must equal the id in the options it was loaded
    // with; the list call has no input and is exempt.
    if (code != code_get_adapter_list && simhost::load<std::uint32_t>(in, 0) != options_.adapter_id)
        return broken("unknown adapter id " + std::to_string(simhost::load<std::uint32_t>(in, 0)));
    // Only a call that passed every check uses up an injection, so a malformed call leaves it for
    // the next valid one.
    if (const auto error = injected_failure(code))
        return *error;

    switch (code) {
    case code_get_adapter_list:
        // The list always reports one adapter: count 1, then this adapter's id, LUID and flags
        // written over the filler.
        std::memset(out, list_filler, list_size);
        store<std::uint32_t>(out, 0, 1);
        store<std::uint32_t>(out, list_adapter_id, options_.adapter_id);
        store<std::uint64_t>(out, list_luid, adapter_->luid);
        store<std::uint8_t>(out, list_flags, options_.flags);
        returned = list_size;
        break;
    case code_activate:
    case code_deactivate: {
        // connects is true only when the state changes: activating twice announces once, and
        // deactivating an adapter that was never activated announces nothing.
        const bool connects = activated_ != (code == code_activate);
        activated_ = code == code_activate;
        // With the no-activation flag the state is still tracked for activated(), but the status
        // and announcements are left alone.
        if ((options_.flags & flag_no_activation) != 0)
            break;
        host_network& network = host_network::instance();
        network.set_oper_status(adapter_->guid, activated_ ? IfOperStatusUp : IfOperStatusDown);
        // The interface connects or disconnects, which Windows announces.
        if (connects)
            network.announce_interface_change(network.interface_of(adapter_->guid), MibParameterNotification);
        break;
    }
    case code_statistics: {
        virtnet_statistics_record r;
        // The offsets follow the 36-byte layout: id at 0, then received bytes, received packets,
        // sent bytes and sent packets at 4, 12, 20 and 28. Records are kept in arrival order.
        r.adapter_id = simhost::load<std::uint32_t>(in, 0);
        r.received_bytes = simhost::load<std::uint64_t>(in, 4);
        r.received_packets = simhost::load<std::uint64_t>(in, 12);
        r.sent_bytes = simhost::load<std::uint64_t>(in, 20);
        r.sent_packets = simhost::load<std::uint64_t>(in, 28);
        statistics_.push_back(r);
        break;
    }
    }
    return NO_ERROR;
}
} // namespace simhost
