/*
 * Relays loopback TCP connections to a target port and slows down what the target sends back. The
 * constructor opens the listener and starts the accept thread, which joins a client to a new
 * target connection and starts two pump threads for the pair, one for each direction. Waits are
 * cut into slices of about 100 ms so that the threads notice stop_. The destructor sets that flag,
 * joins the threads and closes the sockets after that, so no pump uses a socket number that is
 * already closed.
 */
#include "slow_link.hpp"

#include <winsock2.h>

#include <algorithm>
#include <chrono>

namespace kztest {

namespace {

SOCKET sock_of(std::uintptr_t s) { return static_cast<SOCKET>(s); }

// Waits at most 100 ms for `s` to be readable (or writable), so that the
// loops see the stop flag.
bool ready(SOCKET s, bool write) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(s, &set);
    timeval tv{0, 100000};
    // Winsock ignores the first argument. A time-out gives 0 and an error a negative number; both
    // count as not ready.
    return select(0, write ? nullptr : &set, write ? &set : nullptr, nullptr, &tv) > 0;
}

// Sends all of p[0..n) on a non-blocking socket; false when the connection
// fails or the link stops.
bool send_all(SOCKET s, const char* p, int n, const std::atomic<bool>& stop) {
    while (n > 0) {
        if (stop) return false;
        // send() may take part of the data: if it takes 400 of 1000 bytes, p moves on by 400 and
        // 600 remain for the next round.
        const int k = send(s, p, n, 0);
        if (k > 0) {
            p += k;
            n -= k;
        } else if (k < 0 && WSAGetLastError() == WSAEWOULDBLOCK) {
            ready(s, true);
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace

// The rate is raised to at least 1 because pump() divides by it. On an early return port_ stays 0,
// which ok() reports, and no thread runs.
SlowLink::SlowLink(int target_port, int bytes_per_second)
    : target_port_(target_port),
      rate_(std::max(1, bytes_per_second)),
      listener_(static_cast<std::uintptr_t>(INVALID_SOCKET)) {
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof a;
    // The port in a is still 0, so bind() lets the system pick one and getsockname() writes it
    // back into a.
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 16) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        closesocket(s);
        return;
    }
    listener_ = static_cast<std::uintptr_t>(s);
    port_ = ntohs(a.sin_port);
    // Started last, because accept_loop() reads listener_ as soon as it runs.
    acceptor_ = std::thread([this] { accept_loop(); });
}

SlowLink::~SlowLink() {
    stop_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    // No thread is added once the acceptor has ended.
    for (auto& t : threads_) t.join();
    for (std::uintptr_t s : sockets_) closesocket(sock_of(s));
    if (sock_of(listener_) != INVALID_SOCKET) closesocket(sock_of(listener_));
    WSACleanup();
}

void SlowLink::accept_loop() {
    const SOCKET listener = sock_of(listener_);
    while (!stop_) {
        // The listener is a blocking socket; going to accept() without a waiting client would keep
        // the thread from seeing stop_.
        if (!ready(listener, false)) continue;
        SOCKET client = accept(listener, nullptr, nullptr);
        if (client == INVALID_SOCKET) continue;
        SOCKET target = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<u_short>(target_port_));
        if (target == INVALID_SOCKET ||
            connect(target, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            if (target != INVALID_SOCKET) closesocket(target);
            closesocket(client);
            continue;
        }
        u_long nonblocking = 1;
        // Set after connect(), which therefore finishes or fails above instead of returning while
        // still in progress.
        ioctlsocket(client, FIONBIO, &nonblocking);
        ioctlsocket(target, FIONBIO, &nonblocking);
        const auto c = static_cast<std::uintptr_t>(client);
        const auto t = static_cast<std::uintptr_t>(target);
        std::lock_guard<std::mutex> l(mutex_);
        sockets_.push_back(c);
        sockets_.push_back(t);
        threads_.emplace_back([this, c, t] { pump(c, t, false); });
        threads_.emplace_back([this, c, t] { pump(t, c, true); });
    }
}

void SlowLink::pump(std::uintptr_t from_socket, std::uintptr_t to_socket, bool limited) {
    using clock = std::chrono::steady_clock;
    const SOCKET from = sock_of(from_socket);
    const SOCKET to = sock_of(to_socket);
    // The limited way moves a tenth of a second's worth at a time.
    std::vector<char> buf(limited ? static_cast<std::size_t>(std::clamp(rate_ / 10, 1, 65536))
                                  : 65536);
    const auto start = clock::now();
    std::int64_t sent = 0;
    while (!stop_) {
        if (!ready(from, false)) continue;
        // At a rate of 50000 this takes at most 5000 bytes. Rates below 10 still get a buffer of 1
        // byte.
        const int n = recv(from, buf.data(), static_cast<int>(buf.size()), 0);
        if (n < 0 && WSAGetLastError() == WSAEWOULDBLOCK) continue;
        if (n <= 0 || !send_all(to, buf.data(), n, stop_)) break;
        if (!limited) continue;
        // With a rate of 50000, due is start + 0.1 s after 5000 bytes and start + 0.2 s after
        // 10000. Idle time counts as well, so data after a pause may pass without a sleep until
        // the total catches up.
        sent += n;
        passed_ += n;
        // What has gone through never runs ahead of the rate times the time
        // since the connection opened.
        const auto due = start + std::chrono::microseconds(sent * 1000000 / rate_);
        for (auto now = clock::now(); !stop_ && now < due; now = clock::now())
            std::this_thread::sleep_for(std::min<clock::duration>(due - now, std::chrono::milliseconds(100)));
    }
    // Closes just the sending half: the receiver sees the end of the data while the other pump can
    // still carry bytes the opposite way.
    shutdown(to, SD_SEND);
}

}  // namespace kztest
