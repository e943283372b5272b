// A BitTorrent peer on a raw socket, for byte-level tests against an engine
// session on 127.0.0.1: it writes and reads exactly the bytes a test names.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <libtorrent/alert_types.hpp>
#include <libtorrent/session.hpp>

namespace kztest {

using Bytes = std::vector<std::uint8_t>;

class RawPeer {
public:
    ~RawPeer();
    RawPeer(RawPeer&&) noexcept;
    RawPeer& operator=(RawPeer&&) noexcept;

    // connects to 127.0.0.1:port; empty when it cannot
    static std::optional<RawPeer> connect(int port);

    bool send(const Bytes& b);
    // exactly n bytes, or false after `limit` or when the peer closes
    bool recv_exact(std::size_t n, Bytes& out,
                    std::chrono::milliseconds limit = std::chrono::seconds(10));
    // true when the engine closes the connection within `limit` (any bytes
    // that arrive before are dropped)
    bool closed_within(std::chrono::milliseconds limit);

private:
    friend class RawListener;
    explicit RawPeer(std::uintptr_t s) : m_sock(s) {}
    std::uintptr_t m_sock;
};

// A listening socket on 127.0.0.1 for the engine's outgoing connections.
class RawListener {
public:
    RawListener();
    ~RawListener();
    int port() const { return m_port; }
    std::optional<RawPeer> accept(std::chrono::milliseconds limit = std::chrono::seconds(15));

private:
    std::uintptr_t m_sock;
    int m_port = 0;
};

// One message read by read_message: whether one or more piece markers
// preceded it, its length prefix and its body (message id first).
struct Message {
    int markers = 0;
    std::uint32_t length = 0;
    Bytes body;
    int id() const { return body.empty() ? -1 : body[0]; }
};

// Reads one message, skipping and counting markers in front of it.
std::optional<Message> read_message(RawPeer& p,
                                    std::chrono::milliseconds limit = std::chrono::seconds(10));
// Reads messages until one with `id` arrives (dropping the others).
std::optional<Message> read_until(RawPeer& p, int id,
                                  std::chrono::milliseconds limit = std::chrono::seconds(10));

// Byte builders.
void put32(Bytes& b, std::uint32_t v);
std::uint32_t get32(const Bytes& b, std::size_t at);
Bytes marker();
Bytes handshake(const std::string& id19, const std::uint8_t (&reserved)[8],
                const std::string& info_hash20, const std::string& peer_id20);
// a message with a length prefix: id and 32-bit fields
Bytes message(std::uint8_t id, const std::vector<std::uint32_t>& fields = {});
// framed request/cancel/reject: marker, length 14, id, reserved byte, fields
Bytes framed(std::uint8_t id, std::uint32_t piece, std::uint32_t start, std::uint32_t length,
             std::uint8_t reserved = 0);

// The error of the next disconnect of a peer (from the disconnect and peer
// error alerts, or the peer log for connections without a torrent; the
// session needs all alert categories), or empty after `limit`.
std::optional<lt::error_code> wait_disconnect(lt::session& ses, std::chrono::milliseconds limit);

}  // namespace kztest
