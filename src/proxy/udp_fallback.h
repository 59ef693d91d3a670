// The "udp" DNS transport of our runtimes: a query to a server reached
// through the proxy chain that gets no answer over UDP within its budget is
// asked again over TCP, since many proxies drop or refuse UDP.
#pragma once

#include <chrono>

#include "proxy/engine/registry.h"

namespace wrenmoor::proxy {

// How long the UDP attempt of one exchange may take: 2 s, or half the time
// left until the deadline when that is less (time_point::max(): none).
std::chrono::steady_clock::duration UdpAttemptBudget(std::chrono::steady_clock::time_point deadline,
                                                     std::chrono::steady_clock::time_point now);

// Replaces the registry's "udp" transport: servers with a detour get the TCP
// fallback, the others keep the plain UDP transport.
void RegisterUdpFallbackTransport(engine::Registry& registry);

}  // namespace wrenmoor::proxy
