// Introducer hosts of the UDP NAT traversal.

#include <boost/asio/ip/address.hpp>
#include <boost/system/system_error.hpp>

#include "kernel.hpp"

namespace kzbt {

bool BTKernel::AddHoleServer(const char* address, int port) {
    if (!address || port < 1 || port > 65535) return false;
    // a numeric address only: host names are not resolved
    boost::system::error_code ec;
    const auto a = boost::asio::ip::make_address(address, ec);
    if (ec) return false;
    // the loopback switch keeps every datagram on this machine
    if (loopbackOnly && !a.is_loopback()) return true;
    try {
        session->add_hole_server(address, port);
    } catch (const boost::system::system_error&) {
        return false;
    }
    return true;
}

}  // namespace kzbt
