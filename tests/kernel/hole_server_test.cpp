// KZBT_AddHoleServer against the introducer host stand-in on 127.0.0.1.

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "KZBT.h"
#include "hole_host.hpp"
#include "loopback.hpp"
#include "process.hpp"

using namespace std::chrono_literals;

namespace {

const bool g_confined = SetEnvironmentVariableW(L"KZBT_LOOPBACK_ONLY", L"1") != 0;

// Gives the first port of a range of three, or 0 when the start-up fails.
int StartOnFreePorts() {
    const int port = kztest::free_tcp_port(3);
    KZBT_StartupParam p{};
    p.startPort = static_cast<uint16_t>(port);
    p.endPort = static_cast<uint16_t>(port + 2);
    return KZBT_Startup(p, "KZBT private swarm") ? port : 0;
}

TEST(HoleServer, KeepAlivesGoOutFromTheKernelsListenPort) {
    const int port = StartOnFreePorts();
    ASSERT_NE(port, 0);
    kztest::HoleHost host;
    ASSERT_TRUE(host.ok());
    EXPECT_EQ(KZBT_AddHoleServer("127.0.0.1", host.port()), 1);
    const kztest::LoopbackEndpoint kernel{0x7f000001, static_cast<std::uint16_t>(port)};
    EXPECT_TRUE(kztest::wait_for([&] { return host.keepalives(kernel).size() >= 2; }, 5s));
    // Equal counts mean that nothing came from another endpoint or in another form.
    EXPECT_EQ(host.received().size(), host.keepalives(kernel).size());
}

TEST(HoleServer, AddressesThatAreNotNumericAndPortsOutOfRangeAreRefused) {
    ASSERT_NE(StartOnFreePorts(), 0);
    kztest::HoleHost host;
    ASSERT_TRUE(host.ok());
    struct Case {
        const char* address;
        // An int, so that 65536 + host.port() arrives whole: cut to 16 bits it would be the host's
        // own port.
        int port;
        int result;
    } const cases[] = {
        {nullptr, host.port(), 0},
        {"introducer.invalid", host.port(), 0},
        {"127.0.0.1.5", host.port(), 0},
        {"127.0.0.1", 0, 0},
        {"127.0.0.1", -1, 0},
        {"127.0.0.1", 65536, 0},
        // 70000 once stood for 4464 (70000 - 65536), the host's port here
        {"127.0.0.1", 65536 + host.port(), 0},
        {"127.0.0.1", 70000, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(KZBT_AddHoleServer(c.address, c.port), c.result)
            << (c.address ? c.address : "(null)") << ":" << c.port;
    // A keep-alive for a wrongly accepted address would need time to arrive.
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(host.received().empty());
}

}  // namespace
