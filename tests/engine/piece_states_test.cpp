// Piece states and complete files given with add_torrent: taken on trust,
// no file checked; the blocks of complete files are not downloaded again.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_status.hpp>

#include "loopback.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int kPiece = 64 * 1024;

struct Fixture {
    fs::path root;
    fs::path package;
    std::shared_ptr<lt::torrent_info> ti;
};

// A package and its torrent, with the files in the order given.
Fixture MakeFixture(const std::string& tag, const std::vector<kztest::PackageFile>& files) {
    Fixture f;
    f.root = kztest::fresh_temp_dir(tag);
    f.package = kztest::make_package(f.root / "seed", "pkg", files, 9);
    lt::file_storage fs;
    for (const auto& file : files) fs.add_file("pkg/" + file.name, file.size);
    lt::create_torrent ct(fs, kPiece, lt::create_torrent::v1_only);
    lt::set_piece_hashes(ct, (f.root / "seed").u8string());
    std::vector<char> bytes;
    lt::bencode(std::back_inserter(bytes), ct.generate());
    f.ti = std::make_shared<lt::torrent_info>(bytes.data(), static_cast<int>(bytes.size()));
    return f;
}

// Files of the package's sizes full of zero bytes: wrong data that a check
// would reject.
void WriteWrongFiles(const Fixture& f, const fs::path& save) {
    const lt::file_storage& fs = f.ti->files();
    for (lt::file_index_t i{0}; i < fs.end_file(); ++i) {
        const fs::path p = save / fs::u8path(fs.file_path(i));
        fs::create_directories(p.parent_path());
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        const std::string zeros(static_cast<std::size_t>(fs.file_size(i)), '\0');
        out.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
    }
}

bool Checked(const lt::torrent_status& st) {
    return st.state == lt::torrent_status::downloading ||
           st.state == lt::torrent_status::finished || st.state == lt::torrent_status::seeding;
}

std::set<int> HadPieces(const lt::torrent_handle& h) {
    std::set<int> had;
    const auto st = h.status(lt::torrent_handle::query_pieces);
    for (int i = 0; i < st.pieces.size(); ++i)
        if (st.pieces.get_bit(lt::piece_index_t{i})) had.insert(i);
    return had;
}

std::set<int> Range(int from, int to) {
    std::set<int> s;
    for (int i = from; i < to; ++i) s.insert(i);
    return s;
}

struct StatesCase {
    const char* label;
    std::vector<int> states;
    bool resume_has_all;  // resume data that claims every piece
    std::set<int> had;    // pieces had once the torrent is checked
    bool seeding;
};

class PieceStates : public ::testing::TestWithParam<StatesCase> {};

TEST_P(PieceStates, AreTakenOnTrust) {
    const StatesCase& c = GetParam();
    // 10 pieces and a bit.
    const Fixture f = MakeFixture(std::string("states-") + c.label, {{"game.pak", 10 * kPiece + 1000}});
    ASSERT_EQ(f.ti->num_pieces(), 11);
    const fs::path save = f.root / "down";
    WriteWrongFiles(f, save);

    auto ses = kztest::make_session(kztest::loopback_settings());
    lt::add_torrent_params p;
    p.ti = f.ti;
    p.save_path = save.u8string();
    p.piece_states = c.states;
    if (c.resume_has_all) p.have_pieces.resize(f.ti->num_pieces(), true);
    lt::torrent_handle h = ses->add_torrent(p);
    ASSERT_TRUE(kztest::wait_for([&] { return Checked(h.status()); }, 60s)) << int(h.status().state);
    EXPECT_EQ(HadPieces(h), c.had);
    EXPECT_EQ(h.status().is_seeding, c.seeding);
}

const std::vector<int> kAllZero(11, 0);

INSTANTIATE_TEST_SUITE_P(
    Cases, PieceStates,
    ::testing::Values(
        // without states the engine checks the wrong files and has nothing
        StatesCase{"none", {}, false, {}, false},
        StatesCase{"allHad", kAllZero, false, Range(0, 11), true},
        StatesCase{"someHad", {0, 0, 0, 0, 1, 2, -1, 1, 1, 1, 1}, false, Range(0, 4), false},
        StatesCase{"longer", std::vector<int>(40, 0), false, Range(0, 11), true},
        StatesCase{"shorter", {0, 0, 0, 0, 0}, false, Range(0, 5), false},
        // the engine believes resume data that claims every piece...
        StatesCase{"resumeOnly", {}, true, Range(0, 11), true},
        // ...but not when piece states come with it
        StatesCase{"resumeAndStates", std::vector<int>(11, 1), true, {}, false}),
    [](const ::testing::TestParamInfo<StatesCase>& i) { return std::string(i.param.label); });

// ---- complete files -----------------------------------------------------------

struct CompleteCase {
    const char* label;
    std::vector<kztest::PackageFile> files;  // in this order in the torrent
    std::vector<int> complete;
    std::vector<int> states;                 // empty: 1 for every piece
    std::set<int> had;                       // after the check
    std::map<int, std::set<int>> finished;   // finished blocks of partial pieces
};

class CompleteFiles : public ::testing::TestWithParam<CompleteCase> {};

TEST_P(CompleteFiles, MarkTheWholeBlocksOfTheirHeadAndTailPieces) {
    const CompleteCase& c = GetParam();
    const Fixture f = MakeFixture(std::string("complete-") + c.label, c.files);
    const fs::path save = f.root / "down";
    // The complete files are on disk, the others not.
    for (int index : c.complete) {
        if (index < 0 || index >= f.ti->num_files()) continue;
        const std::string rel = f.ti->files().file_path(lt::file_index_t{index});
        fs::create_directories((save / fs::u8path(rel)).parent_path());
        fs::copy_file(f.root / "seed" / fs::u8path(rel), save / fs::u8path(rel));
    }

    auto ses = kztest::make_session(kztest::loopback_settings());
    lt::add_torrent_params p;
    p.ti = f.ti;
    p.save_path = save.u8string();
    p.piece_states = c.states.empty() ? std::vector<int>(f.ti->num_pieces(), 1) : c.states;
    p.complete_files = c.complete;
    lt::torrent_handle h = ses->add_torrent(p);
    ASSERT_TRUE(kztest::wait_for([&] { return Checked(h.status()) && HadPieces(h) == c.had; }, 30s))
        << "had " << HadPieces(h).size() << " pieces";

    std::map<int, std::set<int>> finished;
    for (const auto& q : h.get_download_queue()) {
        for (int b = 0; b < q.blocks_in_piece; ++b)
            if (q.blocks[b].state == lt::block_info::finished)
                finished[static_cast<int>(q.piece_index)].insert(b);
    }
    EXPECT_EQ(finished, c.finished);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CompleteFiles,
    ::testing::Values(
        // a.bin: 2 pieces and 40 KiB. Its head is piece 0 (all four blocks:
        // checked and had at once); its tail starts one byte after its last
        // 64 KiB begin, inside block 2 of piece 1, and ends inside block 2 of
        // piece 2.
        CompleteCase{"unaligned", {{"a.bin", 2 * kPiece + 40 * 1024}, {"b.bin", 100000}},
                     {0}, {}, {0}, {{1, {3}}, {2, {0, 1}}}},
        // A file of exactly three pieces: block 0 of its last piece is not
        // marked, the middle piece is left to the piece states.
        CompleteCase{"aligned", {{"a.bin", 3 * kPiece}, {"b.bin", 50000}},
                     {0}, {}, {0}, {{2, {1, 2, 3}}}},
        // A file no longer than a piece: its whole blocks only...
        CompleteCase{"small", {{"a.bin", 40000}, {"b.bin", 200000}}, {0}, {}, {}, {{0, {0, 1}}}},
        // ...and nothing when its piece is had anyway.
        CompleteCase{"smallHad", {{"a.bin", 40000}, {"b.bin", 200000}}, {0}, {0, 1, 1, 1}, {0}, {}},
        // A file that starts inside a piece: the partial first block is not
        // marked.
        CompleteCase{"midBlock", {{"a.bin", 10000}, {"b.bin", 60000}, {"c.bin", 100000}},
                     {1}, {}, {}, {{0, {1, 2, 3}}}},
        // Indices outside the file list are skipped.
        CompleteCase{"badIndex", {{"a.bin", 100000}}, {-1, 1, 7}, {}, {}, {}}),
    [](const ::testing::TestParamInfo<CompleteCase>& i) { return std::string(i.param.label); });

TEST(CompleteFiles, TheirBlocksAreNotDownloadedAgain) {
    const Fixture f = MakeFixture("complete-download",
                                  {{"a.bin", 2 * kPiece + 40 * 1024}, {"b.bin", 300000}});
    const fs::path save = f.root / "down";
    fs::create_directories(save / "pkg");
    fs::copy_file(f.package / "a.bin", save / "pkg" / "a.bin");

    auto seeder = kztest::make_session(kztest::loopback_settings());
    auto leecher = kztest::make_session(kztest::loopback_settings());
    lt::add_torrent_params sp;
    sp.ti = f.ti;
    sp.save_path = (f.root / "seed").u8string();
    lt::torrent_handle seed = seeder->add_torrent(sp);
    ASSERT_TRUE(kztest::wait_for([&] { return seed.status().is_seeding; }, 60s));

    lt::add_torrent_params lp;
    lp.ti = f.ti;
    lp.save_path = save.u8string();
    lp.piece_states = std::vector<int>(f.ti->num_pieces(), 1);
    lp.complete_files = {0};
    lt::torrent_handle down = leecher->add_torrent(lp);
    ASSERT_TRUE(kztest::wait_for([&] { return Checked(down.status()); }, 30s));
    const int port = kztest::listen_port(*seeder);
    ASSERT_NE(port, 0);
    down.connect_peer({lt::make_address_v4("127.0.0.1"), static_cast<std::uint16_t>(port)});
    ASSERT_TRUE(kztest::wait_for([&] { return down.status().is_seeding; }, 120s));

    // Piece 0, block 3 of piece 1 and blocks 0 and 1 of piece 2 came from
    // the disk; everything else from the seeder, once.
    const std::int64_t fromDisk = kPiece + 16 * 1024 + 2 * 16 * 1024;
    EXPECT_EQ(down.status().total_payload_download, f.ti->total_size() - fromDisk);
    EXPECT_EQ(down.status().total_failed_bytes, 0);
    down.flush_cache();
    leecher.reset();
    std::string why;
    EXPECT_TRUE(kztest::same_tree(f.package, save / "pkg", &why)) << why;
}

}  // namespace
