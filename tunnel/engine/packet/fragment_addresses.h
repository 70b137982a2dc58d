#pragma once
// The addresses of split datagrams whose first fragment a packet path may readdress (a
// DNS query sent to a configured server or given the tunnel's source, an answer given
// back the address the application asked or switched back to the physical adapter's
// address). The later fragments carry no UDP header to find their query by, so they
// take their own first fragment's final addresses, and its stack, from here: the
// receiver puts a datagram together only from fragments of one source and destination.
//
// Every first fragment is remembered, readdressed or not, so that a later fragment
// follows its own datagram's first fragment and never an older datagram's under the
// same key. Keyed by the datagram's fragment key as the packet came in, before any
// rewrite; 256 datagrams (fragment_memory). Used by one thread at a time (the one that
// runs its path); cleared while that thread does not run.
#include <array>
#include <cstdint>
#include <optional>

#include "fragment_decisions.h"
#include "netaccess/frame_view.h"

namespace wireguard
{
class fragment_addresses
{
public:
    // After the rewrites of a packet whose place (fragment_place_of) was taken before
    // them: a first fragment is remembered with the addresses it has now and whether it
    // goes up the other stack; a later fragment of a remembered datagram gets those
    // addresses (and its IPv4 header checksum). The remembered stack for such a later
    // fragment; none for every other packet.
    std::optional<bool> follow(const fragment_place& place, rimcap::frame_view& frame, bool other_stack) noexcept;

    // Forgets every datagram (their addresses belong to a run that is over).
    void clear() noexcept { memory_.clear(); }

private:
    struct addresses {
        std::array<std::uint8_t, 16> source{};      // IPv4: the first 4 bytes
        std::array<std::uint8_t, 16> destination{}; // IPv4: the first 4 bytes
        bool other_stack = false;
    };
    fragment_memory<addresses> memory_;
};
} // namespace wireguard
