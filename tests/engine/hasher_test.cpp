// The engine's hashers and random bytes, as the engine is built: SHA-1,
// SHA-256 and SHA-512 and the secure random bytes come from our OpenSSL.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>

#include <libtorrent/aux_/hasher512.hpp>
#include <libtorrent/hasher.hpp>
#include <libtorrent/hex.hpp>
#include <libtorrent/random.hpp>

#if !defined TORRENT_USE_LIBCRYPTO || TORRENT_USE_CNG || TORRENT_USE_CRYPTOAPI
#error "the engine is expected to hash with OpenSSL's libcrypto, not Windows' own providers"
#endif

namespace {

template <class Digest>
std::string Hex(const Digest& d) {
    return lt::aux::to_hex({d.data(), static_cast<std::ptrdiff_t>(d.size())});
}

// The message of a case: "abc", the empty one, the 56-byte one whose
// padding takes a second block, and a million 'a's.
std::string Message(int which) {
    switch (which) {
        case 0: return "abc";
        case 1: return "";
        case 2: return "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
        default: return std::string(1000000, 'a');
    }
}

// Fed in pieces of uneven sizes that cross the 64-byte blocks.
template <class Hasher>
Hasher InPieces(const std::string& m) {
    Hasher h;
    std::size_t at = 0, step = 1;
    while (at < m.size()) {
        const std::size_t n = std::min(step, m.size() - at);
        h.update({m.data() + at, static_cast<std::ptrdiff_t>(n)});
        at += n;
        step = step * 3 % 257 + 1;
    }
    return h;
}

TEST(Hasher, StandardVectorsInOneGoAndInPieces) {
    struct Case {
        int message;
        const char* sha1;
        const char* sha256;
    } cases[] = {
        {0, "a9993e364706816aba3e25717850c26c9cd0d89d",
         "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {1, "da39a3ee5e6b4b0d3255bfef95601890afd80709",
         "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {2, "84983e441c3bd26ebaae4aa1f95129e5e54670f1",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {3, "34aa973cd4c4daa4f61eeb2bdbad27316534016f",
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) {
        const std::string m = Message(c.message);
        const lt::span<const char> all(m.data(), static_cast<std::ptrdiff_t>(m.size()));
        SCOPED_TRACE("message " + std::to_string(c.message) + " of " + std::to_string(m.size()) +
                     " bytes");
        EXPECT_EQ(Hex(lt::hasher(all).final()), c.sha1);
        EXPECT_EQ(Hex(InPieces<lt::hasher>(m).final()), c.sha1);
        EXPECT_EQ(Hex(lt::hasher256(all).final()), c.sha256);
        EXPECT_EQ(Hex(InPieces<lt::hasher256>(m).final()), c.sha256);
    }
}

TEST(Hasher, CopyGoesOnAloneAndResetStartsAgain) {
    lt::hasher h(lt::span<const char>("ab", 2));
    lt::hasher copy(h);
    copy.update(lt::span<const char>("c", 1));
    EXPECT_EQ(Hex(copy.final()), "a9993e364706816aba3e25717850c26c9cd0d89d");
    h.update(lt::span<const char>("c", 1));
    EXPECT_EQ(Hex(h.final()), "a9993e364706816aba3e25717850c26c9cd0d89d");
    h.reset();
    EXPECT_EQ(Hex(h.final()), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

// The DHT's signatures (ed25519) hash with SHA-512.
TEST(Hasher, Sha512Abc) {
    EXPECT_EQ(Hex(lt::aux::hasher512(lt::span<const char>("abc", 3)).final()),
              "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
              "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
}

// A sanity check of the sources, not of their statistics: two draws of 32
// bytes are neither all zero nor equal.
TEST(RandomBytes, TwoDrawsDifferAndAreNotZero) {
    struct Case {
        const char* name;
        void (*draw)(lt::span<char>);
    } cases[] = {
        {"random_bytes", lt::aux::random_bytes},
        {"crypto_random_bytes (OpenSSL)", lt::aux::crypto_random_bytes},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::array<char, 32> a{}, b{};
        c.draw(a);
        c.draw(b);
        EXPECT_NE(a, (std::array<char, 32>{}));
        EXPECT_NE(b, (std::array<char, 32>{}));
        EXPECT_NE(a, b);
    }
}

}  // namespace
