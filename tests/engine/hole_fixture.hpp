// Helpers for the traversal tests: running code on a session's network
// thread, reading a peer-list entry's connect bits, recording the outgoing
// connect attempts to one endpoint, and a UDP socket that swallows what it
// gets (a peer that never answers).
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <vector>

#include <boost/asio/post.hpp>

#include <libtorrent/aux_/session_impl.hpp>
#include <libtorrent/aux_/socket_type.hpp>
#include <libtorrent/extensions.hpp>
#include <libtorrent/peer_connection.hpp>
#include <libtorrent/peer_connection_handle.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/torrent.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_peer.hpp>

#include "hole_host.hpp"

namespace kztest {

// Runs f(session_impl&) on the session's network thread and returns its
// result (a default value when the thread does not run it within 10 s).
template <class R>
R on_network(lt::session& ses, std::function<R(lt::aux::session_impl&)> f) {
    auto impl = ses.native_handle();
    auto done = std::make_shared<std::promise<R>>();
    auto result = done->get_future();
    boost::asio::post(impl->get_context(), [impl, f, done] { done->set_value(f(*impl)); });
    if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return R{};
    return result.get();
}

// The connect bits of one peer-list entry.
struct PeerBits {
    bool found = false;
    bool supports_utp = false;
    bool confirmed_supports_utp = false;
    bool supports_holepunch = false;
    bool tcp_failed = false;
    bool traversal_tried = false;
    int failcount = 0;
};

inline PeerBits bits_of(const lt::torrent_peer& p) {
    PeerBits b;
    b.found = true;
    b.supports_utp = p.supports_utp;
    b.confirmed_supports_utp = p.confirmed_supports_utp;
    b.supports_holepunch = p.supports_holepunch;
    b.tcp_failed = p.tcp_failed;
    b.traversal_tried = p.traversal_tried;
    b.failcount = p.failcount;
    return b;
}

// The entry of `ep` in the torrent's peer list, read on the network thread.
inline PeerBits peer_bits(lt::session& ses, const lt::torrent_handle& h,
                          const lt::tcp::endpoint& ep) {
    return on_network<PeerBits>(ses, [h, ep](lt::aux::session_impl&) {
        PeerBits b;
        auto t = h.native_handle();
        if (!t) return b;
        auto range = t->find_peers(ep.address());
        for (auto i = range.first; i != range.second; ++i)
            if ((*i)->port == ep.port()) return bits_of(**i);
        return b;
    });
}

// One outgoing connect attempt to the watched endpoint.
struct Attempt {
    bool utp = false;
    PeerBits at_start;  // as the connection is created
    PeerBits at_end;    // as it is disconnected
    bool ended = false;
    lt::error_code error;
    // on the engine's clock, as the host's stamps
    lt::clock_type::time_point started, finished;
};

// A torrent plugin that records the outgoing connections to one endpoint.
class AttemptRecorder : public lt::torrent_plugin {
public:
    explicit AttemptRecorder(lt::tcp::endpoint target) : m_target(target) {}

    std::shared_ptr<lt::peer_plugin> new_connection(const lt::peer_connection_handle& h) override {
        auto pc = h.native_handle();
        if (!pc || !pc->is_outgoing() || pc->remote() != m_target) return {};
        Attempt a;
        a.utp = lt::aux::is_utp(pc->get_socket());
        if (auto* pi = pc->peer_info_struct()) a.at_start = bits_of(*pi);
        a.started = lt::clock_type::now();
        std::lock_guard<std::mutex> l(m_mutex);
        m_attempts.push_back(a);
        return std::make_shared<Watch>(this, m_attempts.size() - 1, pc.get());
    }

    std::vector<Attempt> attempts() const {
        std::lock_guard<std::mutex> l(m_mutex);
        return m_attempts;
    }

    // the attempts that have ended, waiting until there are n (or limit)
    bool wait_ended(std::size_t n, std::chrono::milliseconds limit) const {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            {
                std::lock_guard<std::mutex> l(m_mutex);
                std::size_t ended = 0;
                for (const auto& a : m_attempts) ended += a.ended ? 1 : 0;
                if (ended >= n) return true;
            }
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

private:
    struct Watch : lt::peer_plugin {
        Watch(AttemptRecorder* r, std::size_t i, lt::peer_connection* pc)
            : rec(r), index(i), conn(pc) {}
        void on_disconnect(const lt::error_code& ec) override {
            std::lock_guard<std::mutex> l(rec->m_mutex);
            Attempt& a = rec->m_attempts[index];
            if (a.ended) return;
            if (auto* pi = conn->peer_info_struct()) a.at_end = bits_of(*pi);
            a.error = ec;
            a.ended = true;
            a.finished = lt::clock_type::now();
        }
        AttemptRecorder* rec;
        std::size_t index;
        lt::peer_connection* conn;
    };

    lt::tcp::endpoint m_target;
    mutable std::mutex m_mutex;
    std::vector<Attempt> m_attempts;
};

inline void add_recorder(lt::torrent_handle& h, std::shared_ptr<AttemptRecorder> rec) {
    h.add_extension([rec](const lt::torrent_handle&, lt::client_data_t) {
        return std::static_pointer_cast<lt::torrent_plugin>(rec);
    });
}

}  // namespace kztest
