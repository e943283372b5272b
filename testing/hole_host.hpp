// A stand-in for an introducer host of the UDP NAT traversal, on 127.0.0.1:
// it records every datagram it receives (keep-alives and introduction
// requests) and sends introductions. Its pairing policy: a client is any
// endpoint that sent it a keep-alive; when a client asks for a peer whose
// endpoint is that of another client, the host (when auto_introduce is on)
// tells that other client to connect to the asking one, for the same
// torrent. It stops by itself after its lifetime.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <libtorrent/time.hpp>

namespace kztest {

// A 127.0.0.1 endpoint in host byte order.
struct LoopbackEndpoint {
    std::uint32_t address = 0;  // e.g. 0x7f000001
    std::uint16_t port = 0;
    bool operator==(const LoopbackEndpoint& o) const {
        return address == o.address && port == o.port;
    }
};

// The fields of a 39-byte introducer datagram.
struct Introduction {
    std::uint32_t type = 0;
    std::uint8_t family = 0;
    LoopbackEndpoint peer;
    std::array<std::uint8_t, 20> info_hash{};
};

constexpr std::uint32_t kIntroduceRequest = 20;
constexpr std::uint32_t kIntroduceConnect = 21;

// The 39 bytes of a datagram; parse gives false for any other length or
// other magics.
std::vector<std::uint8_t> build_introduction(const Introduction& i);
bool parse_introduction(const std::vector<std::uint8_t>& bytes, Introduction& out);

struct ReceivedDatagram {
    // when the host read it, on the engine's clock (the one its timers run
    // on): late under load, never early
    lt::clock_type::time_point at;
    LoopbackEndpoint from;
    std::vector<std::uint8_t> bytes;
};

class HoleHost {
public:
    // Binds a UDP socket on 127.0.0.1 (port 0: one of the system's choice)
    // and starts receiving. ok() is false when the socket cannot be bound.
    explicit HoleHost(std::uint16_t port = 0,
                      std::chrono::seconds lifetime = std::chrono::seconds(300));
    ~HoleHost();
    HoleHost(const HoleHost&) = delete;
    HoleHost& operator=(const HoleHost&) = delete;

    bool ok() const { return m_socket != ~std::uintptr_t(0); }
    std::uint16_t port() const { return m_port; }

    void set_auto_introduce(bool on) { m_auto = on; }

    // Sends raw bytes from the host's socket to a 127.0.0.1 port.
    bool send_to(std::uint16_t port, const std::vector<std::uint8_t>& bytes);

    // Everything received so far, in order.
    std::vector<ReceivedDatagram> received() const;
    // Received datagrams that are keep-alives (one byte 0) from `from`
    // (any sender when from.port is 0).
    std::vector<ReceivedDatagram> keepalives(LoopbackEndpoint from = {}) const;
    // Received introduction requests.
    std::vector<std::pair<ReceivedDatagram, Introduction>> requests() const;
    // Introductions the host sent by its own pairing.
    int introductions_sent() const { return m_sent; }

    // Stops receiving now (also done by the destructor and the lifetime).
    void stop();

private:
    void run(std::chrono::steady_clock::time_point until);
    void pair(const ReceivedDatagram& d, const Introduction& request);

    std::uintptr_t m_socket = ~std::uintptr_t(0);
    std::uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_auto{false};
    std::atomic<int> m_sent{0};
    mutable std::mutex m_mutex;
    std::vector<ReceivedDatagram> m_received;
    std::vector<LoopbackEndpoint> m_clients;
    std::thread m_thread;
};

}  // namespace kztest
