/*
 * Opens blocking TCP sockets on the loopback address through Winsock, moves exact byte counts over
 * them, and builds and parses length-prefixed peer messages. A connection, made in either
 * direction, ends up in a RawPeer that owns the socket and closes it once. Tests send what the
 * byte builders return and read replies through read_message or read_until, which both rest on
 * recv_exact. Reads wait with select before each recv, so a silent engine ends in false or an
 * empty result instead of a hang. wait_disconnect looks from the other side, taking the reason a
 * connection ended from the session's alerts.
 */
#include "raw_peer.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdlib>
#include <cstring>
#include <thread>

namespace kztest {

namespace {

struct WinsockInit {
    WinsockInit() {
        WSADATA d;
        WSAStartup(MAKEWORD(2, 2), &d);
    }
};
// A function-local static runs WSAStartup once, on the first call. Winsock calls fail before that,
// so both places that create a socket from nothing call this first.
void winsock() { static WinsockInit init; }

SOCKET sock(std::uintptr_t s) { return static_cast<SOCKET>(s); }

// waits for the socket to become readable; false on time-out
bool readable(SOCKET s, std::chrono::milliseconds limit) {
    // Winsock ignores select's first argument, hence the 0. The limit is split into seconds and
    // microseconds: 1500 ms becomes 1 and 500000. A closed connection also counts as readable, and
    // so does a listening socket with a connection waiting.
    fd_set set;
    FD_ZERO(&set);
    FD_SET(s, &set);
    timeval tv;
    tv.tv_sec = static_cast<long>(limit.count() / 1000);
    tv.tv_usec = static_cast<long>((limit.count() % 1000) * 1000);
    return ::select(0, &set, nullptr, nullptr, &tv) > 0;
}

}  // namespace

RawPeer::~RawPeer() {
    if (m_sock != static_cast<std::uintptr_t>(INVALID_SOCKET)) ::closesocket(sock(m_sock));
}

RawPeer::RawPeer(RawPeer&& o) noexcept : m_sock(o.m_sock) {
    // The source gives up the handle, so its destructor does not close the socket now owned here.
    o.m_sock = static_cast<std::uintptr_t>(INVALID_SOCKET);
}

RawPeer& RawPeer::operator=(RawPeer&& o) noexcept {
    // Without this test a self-move would close the socket it is about to keep.
    if (this != &o) {
        if (m_sock != static_cast<std::uintptr_t>(INVALID_SOCKET)) ::closesocket(sock(m_sock));
        m_sock = o.m_sock;
        o.m_sock = static_cast<std::uintptr_t>(INVALID_SOCKET);
    }
    return *this;
}

std::optional<RawPeer> RawPeer::connect(int port) {
    winsock();
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return std::nullopt;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<u_short>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        ::closesocket(s);
        return std::nullopt;
    }
    // Turns off Nagle's algorithm, so small messages leave at once instead of waiting for earlier
    // data to be acknowledged.
    BOOL nodelay = TRUE;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&nodelay), sizeof(nodelay));
    return RawPeer(static_cast<std::uintptr_t>(s));
}

bool RawPeer::send(const Bytes& b) {
    // One send call may take only part of the data, so the loop goes on from done. On false, some
    // of the bytes may already have gone out.
    std::size_t done = 0;
    while (done < b.size()) {
        const int n = ::send(sock(m_sock), reinterpret_cast<const char*>(b.data()) + done,
                             static_cast<int>(b.size() - done), 0);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool RawPeer::recv_exact(std::size_t n, Bytes& out, std::chrono::milliseconds limit) {
    // The buffer gets its full size up front; after a failure it holds the bytes that came, then
    // zeros. With n = 0 the result is true and the socket is not touched.
    out.assign(n, 0);
    std::size_t done = 0;
    // One deadline covers the whole read, so data trickling in byte by byte cannot stretch it.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (done < n) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !readable(sock(m_sock), left)) return false;
        const int r = ::recv(sock(m_sock), reinterpret_cast<char*>(out.data()) + done,
                             static_cast<int>(n - done), 0);
        if (r <= 0) return false;
        done += static_cast<std::size_t>(r);
    }
    return true;
}

bool RawPeer::closed_within(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    char buf[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !readable(sock(m_sock), left)) return false;
        const int r = ::recv(sock(m_sock), buf, sizeof(buf), 0);
        // 0 is an orderly close and a negative result an error such as a reset; both count as
        // closed. Data is read and dropped above because the close is seen only after the bytes
        // before it.
        if (r <= 0) return true;
    }
}

RawListener::RawListener() {
    winsock();
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // Port 0 lets the system pick a free port; getsockname then tells which one, in network byte
    // order.
    a.sin_port = 0;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    ::listen(s, 4);
    int len = sizeof(a);
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    m_port = ntohs(a.sin_port);
    m_sock = static_cast<std::uintptr_t>(s);
}

RawListener::~RawListener() { ::closesocket(sock(m_sock)); }

std::optional<RawPeer> RawListener::accept(std::chrono::milliseconds limit) {
    if (!readable(sock(m_sock), limit)) return std::nullopt;
    SOCKET c = ::accept(sock(m_sock), nullptr, nullptr);
    if (c == INVALID_SOCKET) return std::nullopt;
    BOOL nodelay = TRUE;
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&nodelay), sizeof(nodelay));
    return RawPeer(static_cast<std::uintptr_t>(c));
}

void put32(Bytes& b, std::uint32_t v) {
    // Most significant byte first: 14 becomes 00 00 00 0E.
    for (int i = 3; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::uint32_t get32(const Bytes& b, std::size_t at) {
    // The caller must make sure that b holds at least at + 4 bytes. Widening before the shift
    // keeps a high byte of 0x80 or more out of the sign bit of an int.
    return (std::uint32_t(b[at]) << 24) | (std::uint32_t(b[at + 1]) << 16) |
           (std::uint32_t(b[at + 2]) << 8) | std::uint32_t(b[at + 3]);
}

// Read as a length prefix this is 4294967197, far above the limit in read_message, so it cannot be
// mistaken for an accepted length.
Bytes marker() { return {0xFF, 0xFF, 0xFF, 0x9D}; }

Bytes handshake(const std::string& id19, const std::uint8_t (&reserved)[8],
                const std::string& info_hash20, const std::string& peer_id20) {
    Bytes b;
    b.push_back(19);
    // A shorter id19 is padded with zero bytes and a longer one cut. The two 20-byte strings get
    // no such padding and must hold at least 20 characters. The result is 1 + 19 + 8 + 20 + 20 =
    // 68 bytes.
    for (int i = 0; i < 19; ++i) b.push_back(i < static_cast<int>(id19.size()) ? static_cast<std::uint8_t>(id19[i]) : 0);
    b.insert(b.end(), reserved, reserved + 8);
    b.insert(b.end(), info_hash20.begin(), info_hash20.begin() + 20);
    b.insert(b.end(), peer_id20.begin(), peer_id20.begin() + 20);
    return b;
}

Bytes message(std::uint8_t id, const std::vector<std::uint32_t>& fields) {
    Bytes b;
    // The prefix counts the id byte and the fields but not itself: three fields give 1 + 12 = 13.
    put32(b, static_cast<std::uint32_t>(1 + 4 * fields.size()));
    b.push_back(id);
    for (auto f : fields) put32(b, f);
    return b;
}

Bytes framed(std::uint8_t id, std::uint32_t piece, std::uint32_t start, std::uint32_t length,
             std::uint8_t reserved) {
    Bytes b = marker();
    // One id byte, one reserved byte and three 4-byte fields; with marker and prefix, 22 bytes are
    // sent.
    put32(b, 14);
    b.push_back(id);
    b.push_back(reserved);
    put32(b, piece);
    put32(b, start);
    put32(b, length);
    return b;
}

std::optional<Message> read_message(RawPeer& p, std::chrono::milliseconds limit) {
    Message m;
    Bytes head;
    for (;;) {
        // The limit applies to each recv_exact call, so it starts anew after every marker and
        // again for the body.
        if (!p.recv_exact(4, head, limit)) return std::nullopt;
        if (head == marker()) {
            ++m.markers;
            continue;
        }
        break;
    }
    m.length = get32(head, 0);
    // Checked before the body is read, since recv_exact allocates the full length at once. A
    // length of 0 is accepted and leaves the body empty, so id() gives -1.
    if (m.length > 11 * 1024 * 1024) return std::nullopt;
    if (m.length > 0 && !p.recv_exact(m.length, m.body, limit)) return std::nullopt;
    return m;
}

std::optional<Message> read_until(RawPeer& p, int id, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        auto m = read_message(p, left);
        if (!m) return std::nullopt;
        if (m->id() == id) return m;
    }
}

namespace {

// the error of a disconnect as the engine logs it: "ERROR: (category:value) ..."
std::optional<lt::error_code> logged_error(const lt::peer_log_alert& a) {
    const std::string ev = a.event_type ? a.event_type : "";
    if (ev != "CONNECTION_CLOSED" && ev != "CONNECTION_FAILED" && ev != "PEER_ERROR")
        return std::nullopt;
    const std::string msg = a.log_message();
    const auto open = msg.find("ERROR: (");
    if (open == std::string::npos) return std::nullopt;
    // The searched text is 8 characters long, so open + 8 is the first letter of the category.
    // "ERROR: (system:10054)" gives "system" and 10054.
    const auto colon = msg.find(':', open + 8);
    const auto close = msg.find(')', open + 8);
    if (colon == std::string::npos || close == std::string::npos || colon > close) return std::nullopt;
    const std::string cat = msg.substr(open + 8, colon - open - 8);
    const int value = std::atoi(msg.substr(colon + 1, close - colon - 1).c_str());
    if (cat == "libtorrent") return lt::error_code(value, lt::libtorrent_category());
    if (cat == "system") return lt::error_code(value, lt::system_category());
    // A category other than the two above is reported as generic, with its number kept.
    return lt::error_code(value, lt::generic_category());
}

}  // namespace

std::optional<lt::error_code> wait_disconnect(lt::session& ses, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        // Waits in slices of at most 100 ms so that the deadline is tested again; it leaves the
        // alert in the queue for pop_alerts.
        ses.wait_for_alert(std::chrono::milliseconds(100));
        std::vector<lt::alert*> alerts;
        ses.pop_alerts(&alerts);
        for (lt::alert* a : alerts) {
            // The error is returned by value, as popped alerts stay valid only until the next
            // pop_alerts. Later alerts of the same batch are lost to the caller.
            if (auto* d = lt::alert_cast<lt::peer_disconnected_alert>(a)) return d->error;
            if (auto* e = lt::alert_cast<lt::peer_error_alert>(a)) return e->error;
            if (auto* l = lt::alert_cast<lt::peer_log_alert>(a)) {
                if (auto ec = logged_error(*l)) return ec;
            }
        }
    }
    return std::nullopt;
}

}  // namespace kztest
