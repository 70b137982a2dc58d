// The addresses of first fragments, for the later fragments.
#include "fragment_addresses.h"

#include <cstring>

#include "inner_rewrite.h"

namespace wireguard
{
std::optional<bool> fragment_addresses::follow(const fragment_place& place, rimcap::frame_view& frame,
                                               bool other_stack) noexcept
{
    // The family comes from the fragment key, not from the frame; `length` is how many bytes of
    // the 16-byte arrays an address fills.
    const bool ipv4 = place.key.family == family_ipv4;
    const std::size_t source_field = ipv4 ? inner_field::ipv4_source : inner_field::ipv6_source;
    const std::size_t destination_field = ipv4 ? inner_field::ipv4_destination : inner_field::ipv6_destination;
    const std::size_t length = ipv4 ? 4 : 16;
    // A first fragment is remembered only when both addresses can be read, and it never gets a
    // stack back.
    if (place.role == fragment_role::first) {
        addresses a;
        a.other_stack = other_stack;
        if (frame.read(source_field, a.source.data(), length) &&
            frame.read(destination_field, a.destination.data(), length))
            memory_.remember(place.key, a);
        return std::nullopt;
    }
    if (place.role != fragment_role::later)
        return std::nullopt;
    // The key is the datagram's key from before any rewrite, so it matches the key under which its
    // first fragment was stored.
    const std::optional<addresses> a = memory_.find(place.key);
    if (!a)
        return std::nullopt;
    if (ipv4) {
        std::uint32_t source = 0;
        std::uint32_t destination = 0;
        // The bytes are copied as stored, so the addresses keep the order they had in the frame.
        std::memcpy(&source, a->source.data(), 4);
        std::memcpy(&destination, a->destination.data(), 4);
        replace_ipv4_address(frame, source_field, source);
        replace_ipv4_address(frame, destination_field, destination);
        // Only IPv4 needs this step after the replacements; the IPv6 header has no checksum.
        finish_inner_ipv4(frame);
    } else {
        replace_ipv6_address(frame, source_field, a->source);
        replace_ipv6_address(frame, destination_field, a->destination);
    }
    return a->other_stack;
}
} // namespace wireguard
