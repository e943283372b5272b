// Metadata from peers through ut_metadata: info dictionaries of up to
// 10 MiB are fetched by a session that knows only the info-hash; larger
// ones are not. Metadata without code-page keys is taken as UTF-8, and the
// root folder takes the torrent's custom name.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/hasher.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>

#include "kz/metadata_limits.hpp"
#include "loopback.hpp"

namespace {

using namespace std::chrono_literals;

// Builds info dictionaries of exact sizes around the 10 MiB limit, loads them into a seeding
// session and lets a second session, which has only the info-hashes, fetch them over loopback. The
// limit is also checked directly through metadata_size_taken. Each case is added on both sides and
// connected only when the seeding side has finished checking. Cases that must succeed are polled,
// and the oversized one is judged after all of them, so that it had at least as long. The last
// case also covers UTF-8 names and the renamed root folder.
std::string Str(const std::string& s) { return std::to_string(s.size()) + ":" + s; }

// File paths come back with the platform's separator; turning backslashes into slashes lets one
// expected string serve everywhere.
std::string Slashed(std::string p) {
    for (char& c : p)
        if (c == '\\') c = '/';
    return p;
}

// A single-file info dictionary of exactly `size` bytes, padded by an
// extra key that the engine does not read.
std::string InfoOfSize(const std::string& name, std::size_t size) {
    // The content is a single piece of 16384 zero bytes, so one SHA-1 hash is the whole piece list
    // and the torrent stays valid whatever the padding is.
    const std::string zeros(16384, '\0');
    const lt::sha1_hash h = lt::hasher(zeros).final();
    const std::string head = "d6:lengthi16384e4:name" + Str(name) +
                             "12:piece lengthi16384e6:pieces20:" + h.to_string() + "7:x-extra";
    // head + "<n>:" + n bytes + "e" == size
    std::size_t n = size - head.size() - 2;
    while (head.size() + std::to_string(n).size() + 1 + n + 1 > size) --n;
    // For "meta-10.bin" and 10485760 bytes the head takes 98, so n starts at 10485660 and steps
    // down by 8, the number of its own digits, to 10485652: 98 + 8 + 1 + 10485652 + 1 = 10485760.
    // A size at which n would lose a digit can be unreachable, which the check below would report.
    // The size must exceed the head.
    std::string info = head + std::to_string(n) + ":" + std::string(n, 'x') + "e";
    EXPECT_EQ(info.size(), size);
    return info;
}

std::shared_ptr<lt::torrent_info> TorrentOf(const std::string& info) {
    // The info dictionary is embedded byte for byte, so the hash is computed over exactly the
    // bytes built above.
    const std::string t = "d4:info" + info + "e";
    lt::load_torrent_limits limits;
    // Far above the largest case, so that loading a torrent here is not what turns it away; only
    // the fetch from a peer is under test.
    limits.max_buffer_size = 64 * 1024 * 1024;
    return std::make_shared<lt::torrent_info>(lt::span<char const>(t.data(), t.size()), limits,
                                              lt::from_span);
}

TEST(MetadataLimits, AnnouncedSizesTakenOnlyWithinTheLimit) {
    // The first argument is the size already known, with 0 for none yet; the second is the size a
    // peer announces.
    EXPECT_TRUE(lt::metadata_size_taken(0, 1));
    EXPECT_TRUE(lt::metadata_size_taken(0, 9 * 1024 * 1024));
    // The limit is inclusive: 10 * 1024 * 1024 = 10485760 is still taken and one byte more is not.
    EXPECT_TRUE(lt::metadata_size_taken(0, 10485760));
    EXPECT_FALSE(lt::metadata_size_taken(0, 10485761));
    EXPECT_FALSE(lt::metadata_size_taken(0, 0));
    EXPECT_FALSE(lt::metadata_size_taken(0, -5));
    // Cut to 32 bits this would be 100 and look acceptable, so the comparison has to be made on
    // the full 64-bit value.
    EXPECT_FALSE(lt::metadata_size_taken(0, (std::int64_t(1) << 32) + 100));
    // a size already known is kept
    EXPECT_FALSE(lt::metadata_size_taken(1000, 2000));
}

// One torrent on both sides: fetched is the expected outcome, and the two handles stay empty until
// the sessions have added it.
struct Fetch {
    const char* label;
    std::shared_ptr<lt::torrent_info> ti;
    std::string custom_name;
    bool fetched;
    lt::torrent_handle seed, down;
};

TEST(MetadataFromPeers, FetchedByInfoHashUpTo10MiB) {
    std::vector<Fetch> cases;
    cases.push_back({"9 MiB", TorrentOf(InfoOfSize("meta-9.bin", 9 * 1024 * 1024)), "", true, {}, {}});
    cases.push_back({"10 MiB", TorrentOf(InfoOfSize("meta-10.bin", 10485760)), "", true, {}, {}});
    cases.push_back({"10 MiB + 1", TorrentOf(InfoOfSize("meta-11.bin", 10485761)), "", false, {}, {}});
    // UTF-8 names without a code-page key stay as they are; the root folder
    // is renamed to the custom name
    const std::string zeros(16384, '\0');
    const std::string h = lt::hasher(zeros).final().to_string();
    // Two files of 8192 bytes fill the same 16384-byte piece, so the hash of the zero block serves
    // here as well.
    const std::string multi = "d5:filesld6:lengthi8192e4:pathl" + Str("\xe6\x96\x87\xe4\xbb\xb6.bin") +
                              "eed6:lengthi8192e4:pathl" + Str("b.bin") + "eee4:name" +
                              Str("\xe6\x95\xb0\xe6\x8d\xae\xe5\x8c\x85") +
                              "12:piece lengthi16384e6:pieces20:" + h + "e";
    cases.push_back({"utf-8 renamed", TorrentOf(multi), "Renamed", true, {}, {}});
    for (auto& c : cases) ASSERT_TRUE(c.ti && c.ti->is_valid()) << c.label;

    auto seeder = kztest::make_session(kztest::loopback_settings());
    auto leecher = kztest::make_session(kztest::loopback_settings());
    const int port = kztest::listen_port(*seeder);
    ASSERT_NE(port, 0);
    const auto root = kztest::fresh_temp_dir("metadata");
    for (auto& c : cases) {
        lt::add_torrent_params sp;
        // The seeding side gets the full torrent but no content is written to its folder; serving
        // the metadata does not need any.
        sp.ti = c.ti;
        sp.save_path = (root / "seed").u8string();
        c.seed = seeder->add_torrent(sp);
        lt::add_torrent_params lp;
        // The downloading side gets only the hashes, so everything it later knows about the
        // torrent came from the peer.
        lp.info_hashes = c.ti->info_hashes();
        lp.save_path = (root / "down").u8string();
        lp.custom_name = c.custom_name;
        c.down = leecher->add_torrent(lp);
    }
    for (auto& c : cases) {
        // Either state means that checking is over. Without content the torrent may well end up
        // downloading, which is enough here.
        ASSERT_TRUE(kztest::wait_for([&] {
            const auto s = c.seed.status().state;
            return s == lt::torrent_status::downloading || s == lt::torrent_status::seeding;
        }, 60s)) << c.label;
        c.down.connect_peer({lt::make_address_v4("127.0.0.1"), static_cast<std::uint16_t>(port)});
    }
    const auto start = std::chrono::steady_clock::now();
    for (auto& c : cases) {
        // Waiting for the oversized case would use up the full 240 s, so it is left to the final
        // check.
        if (!c.fetched) continue;
        EXPECT_TRUE(kztest::wait_for([&] { return c.down.status().has_metadata; }, 240s)) << c.label;
    }
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // the larger one had the same time and 10 s more
    std::this_thread::sleep_for(10s);
    for (auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto s = c.down.status();
        EXPECT_EQ(s.has_metadata, c.fetched);
        if (!s.has_metadata) continue;
        auto got = c.down.torrent_file();
        ASSERT_TRUE(got);
        EXPECT_EQ(got->info_section().size(), c.ti->info_section().size());
        // Equal hashes show that the fetched bytes are the original dictionary, including the
        // padding key that the engine does not read.
        EXPECT_EQ(got->info_hashes(), c.ti->info_hashes());
    }
    // Index 3 is the renamed case, so the order in which the cases were added matters here.
    auto renamed = cases[3].down.torrent_file();
    ASSERT_TRUE(renamed);
    // The custom name changes only the root folder in the file paths; name() still gives the name
    // from the dictionary, whose bytes the info-hash covers.
    EXPECT_EQ(renamed->name(), "\xe6\x95\xb0\xe6\x8d\xae\xe5\x8c\x85");
    ASSERT_EQ(renamed->num_files(), 2);
    EXPECT_EQ(Slashed(renamed->files().file_path(lt::file_index_t{0})),
              "Renamed/\xe6\x96\x87\xe4\xbb\xb6.bin");
    EXPECT_EQ(Slashed(renamed->files().file_path(lt::file_index_t{1})), "Renamed/b.bin");
    std::printf("metadata of up to 10 MiB fetched in %.1f s\n", took);
}

}  // namespace
