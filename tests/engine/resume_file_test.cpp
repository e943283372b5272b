// The program's resume file: folder creation, the replacing write, the
// record a torrent writes and what is read back from one.

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <libtorrent/alert_types.hpp>
#include <libtorrent/bdecode.hpp>
#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/entry.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_info.hpp>

#include <kz/resume_file.hpp>

#include "loopback.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Gives the path as the wide string the engine calls here take. std::filesystem keeps a forward
// slash that a path was built with, so each one is turned: "a/b" becomes "a\b".
std::wstring Win(const fs::path& p) {
    std::wstring s = p.wstring();
    for (auto& c : s)
        if (c == L'/') c = L'\\';
    return s;
}

// The dictionary of an lt::entry is kept sorted by key, so equal entries encode to equal bytes.
// The tests rely on this when they compare a whole file with Encode(e).
std::vector<char> Encode(const lt::entry& e) {
    std::vector<char> out;
    lt::bencode(std::back_inserter(out), e);
    return out;
}

TEST(CreateDirectoriesW, CreatesMissingParentsAndRefusesUncAndNull) {
    const fs::path root = kztest::fresh_temp_dir("mkdirs");
    // Only "a" is made beforehand, so the next call starts from an existing parent with two levels
    // missing, while x/y/z further down has none of its levels yet.
    fs::create_directories(root / "a");
    EXPECT_EQ(lt::create_directories_w(Win(root / "a" / "b" / "c").c_str()), 0);
    EXPECT_TRUE(fs::is_directory(root / "a" / "b" / "c"));
    EXPECT_EQ(lt::create_directories_w(Win(root / "a" / "b" / "c").c_str()), 0) << "exists";
    EXPECT_EQ(lt::create_directories_w(Win(root / "x" / "y" / "z").c_str()), 0);
    EXPECT_TRUE(fs::is_directory(root / "x" / "y" / "z"));
    // The escaped literal is \\server\share\folder. The refusal must be exactly E_INVALIDARG,
    // whereas the blocked path at the end may fail with any nonzero code.
    EXPECT_EQ(lt::create_directories_w(L"\\\\server\\share\\folder"), E_INVALIDARG);
    EXPECT_EQ(lt::create_directories_w(nullptr), E_INVALIDARG);
    // A file in the way is an error.
    std::ofstream(root / "file") << "x";
    EXPECT_NE(lt::create_directories_w(Win(root / "file" / "sub").c_str()), 0);
}

TEST(WriteStatusFile, ReplacesTheFileWholeAndCreatesItsFolder) {
    const fs::path root = kztest::fresh_temp_dir("statusfile");
    // Neither "new" nor "folder" exists yet, so the first write has to create two levels before it
    // can place the file.
    const fs::path path = root / "new" / "folder" / "x.twbt";
    lt::entry e;
    e["file-format"] = "kzbt resume file";
    e["pieces"] = std::string(3, '\1');
    ASSERT_TRUE(lt::write_status_file(Win(path), e));
    EXPECT_EQ(kztest::read_bytes(path), Encode(e));

    // A longer old file is replaced, not partly overwritten.
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        // 5000 bytes are far more than the encoded record. If the new content were written over
        // the start of the old, the rest of the z's would stay and the byte comparison below would
        // fail.
        out << std::string(5000, 'z');
    }
    ASSERT_TRUE(lt::write_status_file(Win(path), e));
    EXPECT_EQ(kztest::read_bytes(path), Encode(e));
    // The suffix is appended to the full name, giving x.twbt.tmp. A successful write must not
    // leave a file of that name beside the target.
    EXPECT_FALSE(fs::exists(fs::path(path.wstring() + L".tmp")));

    // A target that cannot be replaced: false, and nothing left behind.
    fs::create_directories(root / "dir.twbt");
    // A folder already has the target's name, so a file can't take its place. The call must report
    // this, leave the folder alone and clear away its own temporary file.
    EXPECT_FALSE(lt::write_status_file(Win(root / "dir.twbt"), e));
    EXPECT_TRUE(fs::is_directory(root / "dir.twbt"));
    EXPECT_FALSE(fs::exists(root / "dir.twbt.tmp"));
    EXPECT_FALSE(lt::write_status_file(L"", e));
}

// Metadata of four pieces of 32 blocks each but the last, which has 7
// (3.1 MiB in pieces of 512 KiB); the piece hashes are never checked here.
std::shared_ptr<lt::torrent_info> FourPieces() {
    lt::file_storage fs;
    // Three full pieces and 100 KiB. With 16 KiB blocks a full piece has 512 / 16 = 32 blocks, and
    // the last has 100 / 16 = 6.25, rounded up to 7. The tests of block masks depend on these
    // counts.
    fs.add_file("pkg/a.bin", 3 * 512 * 1024 + 100 * 1024);
    lt::create_torrent ct(fs, 512 * 1024, lt::create_torrent::v1_only);
    // fs.end_piece() is usable only now: the create_torrent constructor has set the piece length
    // and count in fs, which it takes by reference. Each piece needs a hash before generate() is
    // called.
    for (lt::piece_index_t i(0); i < fs.end_piece(); ++i)
        ct.set_hash(i, lt::sha1_hash("0123456789abcdefghij"));
    std::vector<char> bytes;
    lt::bencode(std::back_inserter(bytes), ct.generate());
    return std::make_shared<lt::torrent_info>(bytes, lt::from_span);
}

// A record of that torrent as the engine writes it.
lt::entry Record(const lt::sha1_hash& ih) {
    // Builds a record that reads back without error for the FourPieces torrent. The failing cases
    // each start from it and change what they test, so a change here must keep it valid.
    lt::entry e;
    e["file-format"] = "kzbt resume file";
    e["file-version"] = 1;
    e["info-hash"] = std::string(ih.data(), ih.size());
    e["blocks per piece"] = 32;
    // One byte per piece: pieces 0 and 2 are there, 1 and 3 are not. The length is given because a
    // plain C string would end at the first zero byte.
    e["pieces"] = std::string("\1\0\1\0", 4);
    e["added_time"] = 1000;
    // Earlier than added_time on purpose, so that ReadsTheRecordsKeys can see the time corrected
    // to 1000.
    e["completed_time"] = 500;
    e["num_incomplete"] = 7;
    // 2^40 does not fit in 32 bits, so a reader that narrowed the count would be noticed.
    e["total_uploaded"] = std::int64_t(1) << 40;
    lt::entry piece;
    piece["piece"] = 1;
    // Block b is bit b % 8 of byte b / 8, counted from the lowest bit. 0x01 in byte 0 is block 0,
    // and 0x02 in byte 1 is block 8 + 1 = 9. A piece of 32 blocks needs exactly 4 bytes.
    piece["bitmask"] = std::string("\x01\x02\x00\x00", 4);
    e["unfinished"].list().push_back(piece);
    e["peers"] = std::string("\x7f\x00\x00\x01\x1a\xe1", 6);
    e["banned_peers"] = std::string("\x7f\x00\x00\x02\x00\x50", 6);
    e["url-list"].list().push_back("http://127.0.0.1/seed");
    // An empty address is to be dropped on reading; ReadsTheRecordsKeys expects only the first one
    // back.
    e["url-list"].list().push_back("");
    return e;
}

TEST(ReadStatusFile, ChecksTheTagAndTheTorrentFirst) {
    const auto ti = FourPieces();
    const lt::sha1_hash ih = ti->info_hashes().v1;
    struct Case {
        const char* name;
        lt::entry record;
        lt::error_code expected;
    };
    std::vector<Case> cases;
    cases.push_back({"valid", Record(ih), lt::error_code()});
    {
        lt::entry e = Record(ih);
        e["file-format"] = "libtorrent resume file";
        cases.push_back({"another tag", e, lt::errors::invalid_file_tag});
    }
    {
        lt::entry e = Record(ih);
        e.dict().erase("file-format");
        cases.push_back({"no tag", e, lt::errors::invalid_file_tag});
    }
    {
        lt::entry e = Record(ih);
        e.dict().erase("info-hash");
        cases.push_back({"no info-hash", e, lt::errors::missing_info_hash});
    }
    {
        lt::entry e = Record(ih);
        // One byte short of a SHA-1 hash. The key is present, so the error is a mismatch and not a
        // missing hash.
        e["info-hash"] = std::string(19, 'a');
        cases.push_back({"short info-hash", e, lt::errors::mismatching_info_hash});
    }
    {
        lt::entry e = Record(ih);
        e["info-hash"] = std::string(20, 'a');
        cases.push_back({"another torrent", e, lt::errors::mismatching_info_hash});
    }
    {
        lt::entry e = Record(ih);
        // Two faults at once: the tag is wrong and the hash is gone. Getting invalid_file_tag
        // shows which check comes first.
        e["file-format"] = "other";
        e.dict().erase("info-hash");
        cases.push_back({"the tag decides first", e, lt::errors::invalid_file_tag});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<char> bytes = Encode(c.record);
        lt::error_code ec;
        const lt::add_torrent_params p = lt::read_status_file_data(bytes, ec, *ti);
        EXPECT_EQ(ec, c.expected) << ec.message();
        if (ec) EXPECT_TRUE(p.have_pieces.empty());
    }
    lt::error_code ec;
    // "le" is an empty list: valid bencoding, but with no dictionary to look keys up in.
    const std::vector<char> list = {'l', 'e'};
    lt::read_status_file_data(list, ec, *ti);
    EXPECT_TRUE(ec) << "not a dictionary";
    std::vector<char> cut = Encode(Record(ih));
    cut.resize(cut.size() / 2);
    lt::read_status_file_data(cut, ec, *ti);
    EXPECT_TRUE(ec) << "cut short";
}

// A record whose counts do not fit the torrent is not used at all, whatever
// the count, and nothing is built from it.
TEST(ReadStatusFile, RefusesCountsThatDoNotFitTheTorrent) {
    const auto ti = FourPieces();
    const lt::sha1_hash ih = ti->info_hashes().v1;
    // Builds an "unfinished" list from pairs of piece index and mask. The index is 64 bits wide
    // and unchecked, so cases can hold negative or repeated pieces.
    const auto unfinished = [](std::vector<std::pair<std::int64_t, std::string>> pieces) {
        lt::entry::list_type l;
        for (const auto& p : pieces) {
            lt::entry e;
            e["piece"] = p.first;
            e["bitmask"] = p.second;
            l.push_back(e);
        }
        return lt::entry(l);
    };
    // Four bytes is the right length for 32 blocks and no block is set, so cases using this mask
    // can fail only by their piece indices.
    const std::string mask(4, '\0');
    struct Case {
        const char* name;
        std::function<void(lt::entry&)> change;
        lt::error_code expected;
    };
    // Some values are chosen for integer limits: 2^32 + 32 cut to 32 bits is 32, the correct
    // count, so it must be compared before narrowing; 2147483617 is the smallest int to which
    // adding 31 overflows. For the last piece, with blocks 0 to 6, mask byte 0x80 sets block 7 and
    // is refused, while 0x40 sets block 6 and is accepted.
    const Case cases[] = {
        {"blocks per piece 2^30", [](lt::entry& e) { e["blocks per piece"] = 1 << 30; },
         lt::errors::invalid_blocks_per_piece},
        {"blocks per piece 2147483617",
         [](lt::entry& e) { e["blocks per piece"] = std::int64_t(2147483617); },
         lt::errors::invalid_blocks_per_piece},
        {"blocks per piece 2^32 + 32",
         [](lt::entry& e) { e["blocks per piece"] = (std::int64_t(1) << 32) + 32; },
         lt::errors::invalid_blocks_per_piece},
        {"blocks per piece of another piece size",
         [](lt::entry& e) { e["blocks per piece"] = 16; }, lt::errors::invalid_blocks_per_piece},
        {"no blocks per piece", [](lt::entry& e) { e.dict().erase("blocks per piece"); },
         lt::errors::invalid_blocks_per_piece},
        {"a piece too few", [](lt::entry& e) { e["pieces"] = std::string(3, '\1'); },
         lt::errors::missing_pieces},
        {"a piece too many", [](lt::entry& e) { e["pieces"] = std::string(5, '\1'); },
         lt::errors::missing_pieces},
        {"no pieces", [](lt::entry& e) { e.dict().erase("pieces"); }, lt::errors::missing_pieces},
        {"more unfinished entries than pieces",
         [&](lt::entry& e) {
             // Five entries for four pieces. Their indices are all in range, but piece 0 has to
             // come twice to make up the number.
             e["unfinished"] = unfinished({{0, mask}, {1, mask}, {2, mask}, {3, mask}, {0, mask}});
         },
         lt::errors::invalid_piece_index},
        {"an unfinished piece past the end",
         [&](lt::entry& e) { e["unfinished"] = unfinished({{4, mask}}); },
         lt::errors::invalid_piece_index},
        {"a negative unfinished piece",
         [&](lt::entry& e) { e["unfinished"] = unfinished({{-1, mask}}); },
         lt::errors::invalid_piece_index},
        {"a piece listed twice",
         [&](lt::entry& e) { e["unfinished"] = unfinished({{1, mask}, {1, mask}}); },
         lt::errors::invalid_piece_index},
        {"an unfinished entry that is not a dictionary",
         [](lt::entry& e) { e["unfinished"].list().push_back(lt::entry(7)); },
         lt::errors::invalid_piece_index},
        {"a bitmask a byte short",
         [&](lt::entry& e) { e["unfinished"] = unfinished({{1, std::string(3, '\x01')}}); },
         lt::errors::invalid_blocks_per_piece},
        {"a bitmask of 2^20 bytes",
         [&](lt::entry& e) { e["unfinished"] = unfinished({{1, std::string(1 << 20, '\x01')}}); },
         lt::errors::invalid_blocks_per_piece},
        {"a block past the end of the last piece",
         [&](lt::entry& e) { e["unfinished"] = unfinished({{3, std::string("\x80\0\0\0", 4)}}); },
         lt::errors::invalid_blocks_per_piece},
        {"the last block of the last piece",
         [&](lt::entry& e) { e["unfinished"] = unfinished({{3, std::string("\x40\0\0\0", 4)}}); },
         lt::error_code()},
        {"no unfinished list", [](lt::entry& e) { e.dict().erase("unfinished"); },
         lt::error_code()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh record for each case, so that one case's change does not carry over into the
        // next.
        lt::entry e = Record(ih);
        c.change(e);
        lt::error_code ec;
        const lt::add_torrent_params p = lt::read_status_file_data(Encode(e), ec, *ti);
        EXPECT_EQ(ec, c.expected) << ec.message();
        // On an error neither list may be partly filled, even where only the unfinished entries
        // were at fault and "pieces" itself was good.
        if (ec) {
            EXPECT_TRUE(p.have_pieces.empty());
            EXPECT_TRUE(p.unfinished_pieces.empty());
        } else {
            EXPECT_EQ(p.have_pieces.size(), 4);
        }
    }
}

TEST(ReadStatusFile, ReadsTheRecordsKeys) {
    const auto ti = FourPieces();
    const lt::sha1_hash ih = ti->info_hashes().v1;
    lt::error_code ec;
    const lt::add_torrent_params p = lt::read_status_file_data(Encode(Record(ih)), ec, *ti);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(p.info_hashes.v1, ih);
    ASSERT_EQ(p.have_pieces.size(), 4);
    EXPECT_TRUE(p.have_pieces.get_bit(lt::piece_index_t(0)));
    EXPECT_FALSE(p.have_pieces.get_bit(lt::piece_index_t(1)));
    EXPECT_TRUE(p.have_pieces.get_bit(lt::piece_index_t(2)));
    // bytes 01 02 00 00 of a 32-block piece: blocks 0 and 9
    ASSERT_EQ(p.unfinished_pieces.size(), 1u);
    const lt::bitfield& mask = p.unfinished_pieces.at(lt::piece_index_t(1));
    // Must stop the test if it fails, since the loop below reads bits 0 to 31 and would go past
    // the end of a shorter mask.
    ASSERT_EQ(mask.size(), 32);
    for (int b = 0; b < 32; ++b) EXPECT_EQ(mask.get_bit(b), b == 0 || b == 9) << b;
    // a completion before the addition becomes the addition
    EXPECT_EQ(p.added_time, 1000);
    EXPECT_EQ(p.completed_time, 1000);
    // counts not in the record are unknown
    EXPECT_EQ(p.num_complete, -1);
    EXPECT_EQ(p.num_downloaded, -1);
    EXPECT_EQ(p.num_incomplete, 7);
    EXPECT_EQ(p.total_uploaded, std::int64_t(1) << 40);
    ASSERT_EQ(p.peers.size(), 1u);
    EXPECT_EQ(p.peers[0], lt::tcp::endpoint(lt::make_address_v4("127.0.0.1"), 6881));
    ASSERT_EQ(p.banned_peers.size(), 1u);
    EXPECT_EQ(p.banned_peers[0], lt::tcp::endpoint(lt::make_address_v4("127.0.0.2"), 80));
    EXPECT_EQ(p.url_seeds, std::vector<std::string>{"http://127.0.0.1/seed"});
    // Record writes no "httpseeds" key; its absence means an empty list, not an error.
    EXPECT_TRUE(p.http_seeds.empty());
}

// A seed saves its record into its status file, and no alert carries it; a
// torrent without a status file saves nothing anywhere.
TEST(TorrentRecord, SeedWritesItsStatusFileAndPostsNoAlert) {
    const fs::path root = kztest::fresh_temp_dir("seedrecord");
    // 5 * 16384 + 3 bytes in pieces of 16 KiB make six pieces, the last of only 3 bytes. The
    // "pieces" check below expects six bytes for this reason.
    const fs::path pkg = kztest::make_package(root, "package", {{"a.bin", 5 * 16384 + 3}});
    const std::vector<char> bytes = kztest::make_torrent(pkg, 16384);
    auto ti = std::make_shared<lt::torrent_info>(bytes.data(), static_cast<int>(bytes.size()));
    auto settings = kztest::loopback_settings();
    // With every category on, a resume data alert would reach the queue if one were posted, so
    // finding none at the end means something.
    settings.set_int(lt::settings_pack::alert_mask, lt::alert_category::all);
    auto ses = kztest::make_session(settings);

    lt::add_torrent_params p;
    p.ti = ti;
    // The package already lies under root, so checking the files is enough to make this a seed
    // without any peer.
    p.save_path = root.u8string();
    p.url_seeds = {"http://127.0.0.1:1/webseed"};
    const fs::path status = root / "state" / "package.twbt";
    p.status_file_path = Win(status);
    lt::torrent_handle with = ses->add_torrent(p);
    ASSERT_TRUE(kztest::wait_for([&] { return with.status().is_seeding; }, 30s));
    with.save_resume_data(lt::torrent_handle::flush_disk_cache);
    // The save runs in the background, so the test polls for its result. It reads the file as soon
    // as the name exists and so depends on the file appearing there complete.
    ASSERT_TRUE(kztest::wait_for([&] { return fs::exists(status); }, 10s));

    lt::error_code ec;
    const std::vector<char> record = kztest::read_bytes(status);
    // The decoded nodes point into record's buffer, so record must stay alive and unchanged for as
    // long as rd is used.
    const lt::bdecode_node rd = lt::bdecode(record, ec);
    ASSERT_FALSE(ec);
    EXPECT_EQ(rd.dict_find_string_value("file-format"), "kzbt resume file");
    EXPECT_EQ(rd.dict_find_string_value("kzbt-version"), "3.6.0.1");
    EXPECT_EQ(rd.dict_find_int_value("file-version"), 1);
    EXPECT_EQ(rd.dict_find_string_value("info-hash"),
              std::string(ti->info_hashes().v1.data(), 20));
    // A piece of 16 KiB is exactly one block.
    EXPECT_EQ(rd.dict_find_int_value("blocks per piece"), 1);
    EXPECT_EQ(rd.dict_find_string_value("pieces"), std::string(6, '\1'));
    EXPECT_FALSE(rd.dict_find("unfinished")) << "a seed has no unfinished pieces";
    ASSERT_TRUE(rd.dict_find_list("url-list"));
    EXPECT_EQ(rd.dict_find_list("url-list").list_size(), 1);
    ASSERT_TRUE(rd.dict_find_list("httpseeds"));
    EXPECT_EQ(rd.dict_find_list("httpseeds").list_size(), 0);
    // These keys must be present even when there are no peers to list; only their existence as
    // strings is checked.
    for (const char* key : {"peers", "banned_peers", "peers6", "banned_peers6"})
        EXPECT_TRUE(rd.dict_find_string(key)) << key;
    for (const char* key : {"trackers", "save_path", "paused", "file_priority", "info"})
        EXPECT_FALSE(rd.dict_find(key)) << key;
    EXPECT_EQ(rd.dict_find_int_value("num_seeds"), 16777215) << "no tracker has answered";
    // What it wrote reads back as the same torrent's record.
    const lt::add_torrent_params back =
        lt::read_status_file_data(record, ec, *ti);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_TRUE(back.have_pieces.all_set());

    // The same torrent without a status file.
    ses->remove_torrent(with);
    p.status_file_path.clear();
    p.url_seeds.clear();
    lt::torrent_handle without;
    ASSERT_TRUE(kztest::wait_for(
        [&] {
            // Removal is asynchronous, and adding a torrent the session still has would hand back
            // the old one. With this flag such an add fails instead, so the loop retries until the
            // old torrent is gone and a new one without a status file is added.
            p.flags |= lt::torrent_flags::duplicate_is_error;
            lt::error_code aec;
            without = ses->add_torrent(p, aec);
            return !aec;
        },
        10s));
    ASSERT_TRUE(kztest::wait_for([&] { return without.status().is_seeding; }, 30s));
    without.save_resume_data();
    int saves = 0;
    // That nothing is posted can only be shown by watching for a fixed time. No alerts were popped
    // earlier in this test, so the loop also takes in those still queued from the first save.
    const auto end = std::chrono::steady_clock::now() + 1500ms;
    while (std::chrono::steady_clock::now() < end) {
        ses->wait_for_alert(100ms);
        std::vector<lt::alert*> alerts;
        ses->pop_alerts(&alerts);
        for (lt::alert* a : alerts)
            if (lt::alert_cast<lt::save_resume_data_alert>(a) ||
                lt::alert_cast<lt::save_resume_data_failed_alert>(a))
                ++saves;
    }
    EXPECT_EQ(saves, 0);
    // Counts the entries of the state folder: still only package.twbt, so the second save added no
    // file there.
    EXPECT_EQ(std::distance(fs::directory_iterator(root / "state"), fs::directory_iterator()), 1);
}

}  // namespace
