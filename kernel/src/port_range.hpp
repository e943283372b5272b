// The start-up rule for the listen port range.
#pragma once

#include <cstdint>

namespace kzbt {

// An end port of 0, a start above the end, or a start of 32765 or more asks
// for a random range of eleven ports: the first is 1025 plus `random`
// (0..32767) modulo 31642. Returns true when the range was replaced.
inline bool ChoosePortRange(std::uint16_t& startPort, std::uint16_t& endPort, int random) {
    if (endPort != 0 && startPort <= endPort && startPort < 32765) return false;
    startPort = static_cast<std::uint16_t>(1025 + random % 31642);
    endPort = static_cast<std::uint16_t>(startPort + 10);
    return true;
}

}  // namespace kzbt
