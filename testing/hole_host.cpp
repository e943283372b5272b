/*
 * Serves a loopback UDP socket from one background thread. For each datagram read, run notes the
 * sender and time, stores it under m_mutex and learns new clients from one-byte zero datagrams; a
 * request then goes to pair, which may send a connect introduction to the peer asked for. The
 * query methods work on a copy taken under the same mutex, so a test can call them while the
 * thread is receiving. The stop flag, the pairing switch and the sent count are atomics outside
 * that lock.
 */
#include "hole_host.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cstring>

namespace kztest {

namespace {

constexpr std::uint32_t kMagic1 = 0x10791982;
constexpr std::uint32_t kMagic2 = 0x10731988;
constexpr std::size_t kSize = 39;

// Most significant byte first, whatever the machine's order: 0x7f000001 is written as 7f 00 00 01.
// get32 must stay its exact inverse.
void put32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

std::uint32_t get32(const std::uint8_t* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) |
           (std::uint32_t(p[2]) << 8) | std::uint32_t(p[3]);
}

SOCKET sock_of(std::uintptr_t s) { return static_cast<SOCKET>(s); }

}  // namespace

// Layout by offset: the two magics at 0 and 4, type at 8, family at 12, address at 13, port at 17
// and the info-hash at 19, so 19 + 20 makes kSize. parse_introduction reads the same offsets, and
// the two must change together.
std::vector<std::uint8_t> build_introduction(const Introduction& i) {
    std::vector<std::uint8_t> b(kSize, 0);
    put32(&b[0], kMagic1);
    put32(&b[4], kMagic2);
    put32(&b[8], i.type);
    b[12] = i.family;
    put32(&b[13], i.peer.address);
    b[17] = static_cast<std::uint8_t>(i.peer.port >> 8);
    b[18] = static_cast<std::uint8_t>(i.peer.port);
    std::copy(i.info_hash.begin(), i.info_hash.end(), b.begin() + 19);
    return b;
}

bool parse_introduction(const std::vector<std::uint8_t>& b, Introduction& out) {
    // The length is tested first because the reads after it use fixed offsets. On false, `out` is
    // left untouched.
    if (b.size() != kSize || get32(&b[0]) != kMagic1 || get32(&b[4]) != kMagic2) return false;
    out.type = get32(&b[8]);
    out.family = b[12];
    out.peer.address = get32(&b[13]);
    out.peer.port = static_cast<std::uint16_t>((b[17] << 8) | b[18]);
    std::copy(b.begin() + 19, b.end(), out.info_hash.begin());
    return true;
}

HoleHost::HoleHost(std::uint16_t port, std::chrono::seconds lifetime) {
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
    SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s == INVALID_SOCKET) return;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        closesocket(s);
        return;
    }
    int len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    m_port = ntohs(a.sin_port);
    // a receive waits at most 100 ms, so that stop and the lifetime are seen
    DWORD timeout = 100;
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout),
               sizeof timeout);
    // Stored only once the bind has succeeded, so ok() stays false after a failure, and before the
    // thread starts, because run reads it at once.
    m_socket = static_cast<std::uintptr_t>(s);
    const auto until = std::chrono::steady_clock::now() + lifetime;
    m_thread = std::thread([this, until] { run(until); });
}

HoleHost::~HoleHost() {
    // The thread is joined before the socket closes, so run never receives on a closed handle; the
    // Winsock cleanup comes last.
    stop();
    if (ok()) closesocket(sock_of(m_socket));
    WSACleanup();
}

void HoleHost::stop() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
}

bool HoleHost::send_to(std::uint16_t port, const std::vector<std::uint8_t>& bytes) {
    if (!ok()) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    const int n = sendto(sock_of(m_socket), reinterpret_cast<const char*>(bytes.data()),
                         static_cast<int>(bytes.size()), 0,
                         reinterpret_cast<sockaddr*>(&a), sizeof a);
    return n == static_cast<int>(bytes.size());
}

void HoleHost::run(std::chrono::steady_clock::time_point until) {
    std::vector<char> buf(2048);
    // Reaching the lifetime ends only the receiving: the socket stays open, and send_to keeps
    // working until the destructor.
    while (!m_stop && std::chrono::steady_clock::now() < until) {
        sockaddr_in from{};
        int len = sizeof from;
        const int n = recvfrom(sock_of(m_socket), buf.data(), static_cast<int>(buf.size()), 0,
                               reinterpret_cast<sockaddr*>(&from), &len);
        // A result of 0 is an empty datagram, which is recorded like the others.
        if (n < 0) continue;  // timeout, or an ICMP error reported on the socket
        ReceivedDatagram d;
        d.at = lt::clock_type::now();
        d.from.address = ntohl(from.sin_addr.s_addr);
        d.from.port = ntohs(from.sin_port);
        d.bytes.assign(buf.begin(), buf.begin() + n);
        Introduction request;
        const bool is_request = parse_introduction(d.bytes, request) &&
                                request.type == kIntroduceRequest;
        {
            std::lock_guard<std::mutex> l(m_mutex);
            m_received.push_back(d);
            if (d.bytes.size() == 1 && d.bytes[0] == 0 &&
                std::find(m_clients.begin(), m_clients.end(), d.from) == m_clients.end())
                m_clients.push_back(d.from);
        }
        // Called after the lock's scope has ended: pair takes m_mutex itself, and locking it twice
        // on one thread would deadlock.
        if (is_request && m_auto) pair(d, request);
    }
}

void HoleHost::pair(const ReceivedDatagram& d, const Introduction& request) {
    if (request.family != 0) return;
    {
        std::lock_guard<std::mutex> l(m_mutex);
        if (std::find(m_clients.begin(), m_clients.end(), request.peer) == m_clients.end())
            return;
    }
    // only loopback clients are ever told anything
    if ((request.peer.address >> 24) != 127) return;
    // The roles are swapped: when port 5001 asks for the client at port 5002, the message goes to
    // 5002 and names 5001 as the peer, with the same info-hash.
    Introduction connect;
    connect.type = kIntroduceConnect;
    connect.peer = d.from;
    connect.info_hash = request.info_hash;
    // Counts only introductions the socket accepted whole; UDP gives no sign of their arrival.
    if (send_to(request.peer.port, build_introduction(connect))) ++m_sent;
}

std::vector<ReceivedDatagram> HoleHost::received() const {
    std::lock_guard<std::mutex> l(m_mutex);
    return m_received;
}

std::vector<ReceivedDatagram> HoleHost::keepalives(LoopbackEndpoint from) const {
    std::vector<ReceivedDatagram> out;
    for (const auto& d : received()) {
        if (d.bytes.size() != 1 || d.bytes[0] != 0) continue;
        // Port 0, the default, matches any sender; otherwise address and port must both be equal.
        if (from.port != 0 && !(d.from == from)) continue;
        out.push_back(d);
    }
    return out;
}

std::vector<std::pair<ReceivedDatagram, Introduction>> HoleHost::requests() const {
    std::vector<std::pair<ReceivedDatagram, Introduction>> out;
    for (const auto& d : received()) {
        Introduction i;
        if (parse_introduction(d.bytes, i) && i.type == kIntroduceRequest) out.emplace_back(d, i);
    }
    return out;
}

}  // namespace kztest
