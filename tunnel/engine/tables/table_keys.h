#pragma once
// Keys of the tunnel's address tables: an IPv4 address as a u32 that holds the four
// bytes in network order (as read from the packet), an IPv6 address as its 16 bytes.
#include <array>
#include <cstdint>
#include <cstring>

#include "config/ip_types.h"

namespace wireguard
{
using ipv4_key = std::uint32_t;
using ipv6_key = std::array<std::uint8_t, 16>;

// The key of an address of that family.
inline ipv4_key ipv4_key_of(const ip_address& a) noexcept
{
    ipv4_key k;
    std::memcpy(&k, a.address.data(), sizeof k);
    return k;
}
inline ipv6_key ipv6_key_of(const ip_address& a) noexcept
{
    ipv6_key k;
    std::memcpy(k.data(), a.address.data(), k.size());
    return k;
}
} // namespace wireguard
