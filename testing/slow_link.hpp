// A slow link between two programs on 127.0.0.1 (Windows): a TCP relay in
// front of a local port that passes what that port sends back at no more
// than a set rate. The engine puts peers on 127.0.0.1 in its unlimited
// local class, so a program that only has the kernel's interface cannot
// hold its own upload to a local peer; a transfer through this link lasts
// at least its size divided by the rate, however fast the machine is.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace kztest {

class SlowLink {
public:
    // Listens on a free 127.0.0.1 port; every connection to it is joined to
    // a new connection to 127.0.0.1:target_port. ok() is false when it
    // cannot listen.
    SlowLink(int target_port, int bytes_per_second);
    // Closes every connection and waits for its threads.
    ~SlowLink();
    SlowLink(const SlowLink&) = delete;
    SlowLink& operator=(const SlowLink&) = delete;

    bool ok() const { return port_ != 0; }
    int port() const { return port_; }
    // Bytes passed from the target so far, over all connections.
    std::int64_t passed() const { return passed_; }

private:
    void accept_loop();
    void pump(std::uintptr_t from, std::uintptr_t to, bool limited);

    int target_port_;
    int rate_;
    int port_ = 0;
    std::uintptr_t listener_;
    std::atomic<bool> stop_{false};
    std::atomic<std::int64_t> passed_{0};
    std::mutex mutex_;
    std::vector<std::uintptr_t> sockets_;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

}  // namespace kztest
