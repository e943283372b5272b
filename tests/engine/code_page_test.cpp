// Code pages of torrent metadata: the names an "encoding" key stands for,
// which key wins, and torrent files with GBK, Big5 and Shift-JIS names
// (made by tests/engine/make_code_page_torrents.py) downloaded between two
// sessions under the names they should have. The CodePageTorrents suite
// runs in a Wine prefix whose ANSI code page is 936.

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/bdecode.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>

#include "kz/code_page.hpp"
#include "loopback.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Tests the code page logic from the smallest step up: an encoding name to a number, a bencoded
// dictionary to a number, bytes to UTF-8, and at last whole torrents. The fixture reads its cases
// from a text file next to the torrents, and each case is loaded into a torrent_info. One test
// compares the names held in that object; the other hands it to a seeder and a downloader, so that
// the same names decide which files are read and which are created.
struct EncodingCase {
    const char* value;
    int code_page;  // with default -7
};

class EncodingNames : public ::testing::TestWithParam<EncodingCase> {};

// The default is -7 because no row expects it as a real code page, so falling back can be told
// from an answer such as 0 for "ansi".
TEST_P(EncodingNames, GiveTheirCodePage) {
    const EncodingCase& c = GetParam();
    EXPECT_EQ(lt::code_page_of_encoding(c.value, -7), c.code_page) << '"' << c.value << '"';
}

// Digits after "cp" or "windows-" give the number: a space before them is skipped, as in "cp 874",
// and reading stops at the first other character, so "cp1251x" is 1251. No digits, or a value of
// 0, gives the default. Fixed names must match in full, so "GBK " with its trailing space does
// not.
INSTANTIATE_TEST_SUITE_P(Table, EncodingNames, ::testing::Values(
    EncodingCase{"UTF-8", 65001}, EncodingCase{"utf8", 65001}, EncodingCase{"UTF8", 65001},
    EncodingCase{"ansi", 0}, EncodingCase{"ANSI", 0},
    EncodingCase{"BIG5", 950}, EncodingCase{"big5", 950},
    EncodingCase{"Korean", 949}, EncodingCase{"uhc", 949},
    EncodingCase{"Chinese", 936}, EncodingCase{"GB2312", 936},
    EncodingCase{"gbk", 936}, EncodingCase{"GBK", 936},
    EncodingCase{"Japanese", 932}, EncodingCase{"shift-jis", 932}, EncodingCase{"Shift-JIS", 932},
    EncodingCase{"windows-1252", 1252}, EncodingCase{"Windows-936", 936},
    EncodingCase{"cp1251", 1251}, EncodingCase{"CP936", 936}, EncodingCase{"cp 874", 874},
    EncodingCase{"cp1251x", 1251},
    // the default
    EncodingCase{"CP0", -7}, EncodingCase{"Windows-", -7}, EncodingCase{"CPabc", -7},
    EncodingCase{"cp", -7}, EncodingCase{"gb", -7}, EncodingCase{"", -7},
    EncodingCase{"UTF-16", -7}, EncodingCase{"Shift_JIS", -7}, EncodingCase{"GBK ", -7},
    EncodingCase{"windows1252", -7}));

// The parsed node points into the bencoded text, which therefore has to outlive the call; the
// caller's temporary string does.
int Detect(const std::string& bencoded, int def) {
    lt::error_code ec;
    const lt::bdecode_node n = lt::bdecode(bencoded, ec);
    EXPECT_FALSE(ec) << bencoded;
    return lt::detect_code_page(n, def);
}

// The order is a usable "codepage" integer, then "encoding", then the default. The large number
// below is 2^32 + 936, so its low 32 bits are 936.
TEST(DetectCodePage, IntegerKeyWinsOverTheName) {
    EXPECT_EQ(Detect("d8:codepagei936e8:encoding5:UTF-8e", 0), 936);
    EXPECT_EQ(Detect("d8:encoding5:UTF-8e", 0), 65001);
    EXPECT_EQ(Detect("d8:codepagei950ee", 65001), 950);
    // only the low 32 bits count, and -2 is no code page
    EXPECT_EQ(Detect("d8:codepagei4294968232ee", 0), 936);
    EXPECT_EQ(Detect("d8:codepagei-2e8:encoding3:GBKe", 0), 936);
    EXPECT_EQ(Detect("d8:codepagei-2ee", 65001), 65001);
    // Unlike -2, a -1 is handed back as it is and does not give way to the default 65001.
    EXPECT_EQ(Detect("d8:codepagei-1ee", 65001), -1);
    // a string "codepage" or a number "encoding" is not read
    EXPECT_EQ(Detect("d8:codepage3:936e", 5), 5);
    EXPECT_EQ(Detect("d8:encodingi936ee", 5), 5);
    EXPECT_EQ(Detect("d4:name1:xe", 65001), 65001);
    // The root is a list here, not a dictionary, so there are no keys to look up and the default 7
    // comes back.
    EXPECT_EQ(Detect("li936ee", 7), 7);
}

TEST(ConvertNameEncoding, KeepsTextForAnsiAndEmpty) {
    EXPECT_EQ(lt::convert_name_encoding("abc\xb0\xa1", 0), "abc\xb0\xa1");
    EXPECT_EQ(lt::convert_name_encoding("abc\xb0\xa1", -1), "abc\xb0\xa1");
    EXPECT_EQ(lt::convert_name_encoding("", 936), "");
    std::string out = "unchanged";
    // A return of 0 means nothing was converted and the output string keeps its old content, both
    // for empty input and for code page 0.
    EXPECT_EQ(lt::convert_from_code_page("", 936, out), 0);
    EXPECT_EQ(lt::convert_from_code_page("abc", 0, out), 0);
    EXPECT_EQ(out, "unchanged");
    // the length counts bytes; -1 stops at the first NUL
    EXPECT_EQ(lt::convert_from_code_page(std::string("ab\0cd", 5), 65001, out), 2);
    EXPECT_EQ(out, "ab");
    EXPECT_EQ(lt::convert_from_code_page("abcdef", 65001, out, 4), 4);
    EXPECT_EQ(out, "abcd");
    // plain ASCII survives every conversion
    EXPECT_EQ(lt::name_element_to_utf8("setup.exe", 936), "setup.exe");
    EXPECT_EQ(lt::name_element_to_utf8("setup.exe", 99999), "setup.exe");
}

// ---- torrent files with names in local code pages ----

struct TorrentCase {
    // Names both the file NAME.torrent and the folder of its data under "seed".
    std::string name;
    std::string root;                // UTF-8; "!" first: anything but this
    // In the order of the torrent's own file list, since they are compared index by index.
    std::vector<std::string> paths;  // UTF-8, '/' separated
};

// One case per line, separated by tabs: name, root, then any number of paths. Blank lines are
// dropped, and a file that cannot be opened gives an empty list, which SetUp reports as a failure.
std::vector<TorrentCase> ReadCases(const fs::path& dir) {
    std::vector<TorrentCase> out;
    std::ifstream in(dir / "cases.txt", std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        TorrentCase c;
        std::string f;
        std::getline(fields, c.name, '\t');
        std::getline(fields, c.root, '\t');
        while (std::getline(fields, f, '\t')) c.paths.push_back(f);
        if (!c.name.empty()) out.push_back(c);
    }
    return out;
}

// libtorrent joins paths with backslashes on Windows while the cases use '/', so the two are
// brought to one form before comparing.
std::string Slashed(std::string p) {
    for (char& c : p)
        if (c == '\\') c = '/';
    return p;
}

class CodePageTorrents : public ::testing::Test {
protected:
    void SetUp() override {
        wchar_t exe[MAX_PATH] = {};
        GetModuleFileNameW(nullptr, exe, MAX_PATH);
        // Two levels up from the executable: for build/bin/x.exe this is
        // build/tests/engine/code-page-torrents.
        dir_ = fs::path(exe).parent_path().parent_path() / "tests" / "engine" / "code-page-torrents";
        if (!fs::is_regular_file(dir_ / "cases.txt"))
            GTEST_SKIP() << "no torrents in " << dir_.u8string() << " (run through ctest)";
        // Checked after the skip: without the torrents the suite is skipped on any machine, but
        // with them a different ANSI code page is a failure.
        ASSERT_EQ(GetACP(), 936u) << "this suite needs the ANSI code page 936";
        cases_ = ReadCases(dir_);
        ASSERT_FALSE(cases_.empty()) << "no cases in " << dir_.u8string();
    }

    // Gives null after recording the failure, so callers must check the pointer before using it.
    std::shared_ptr<lt::torrent_info> Load(const TorrentCase& c) {
        lt::error_code ec;
        auto ti = std::make_shared<lt::torrent_info>((dir_ / (c.name + ".torrent")).u8string(), ec);
        EXPECT_FALSE(ec) << c.name << ": " << ec.message();
        return ec ? nullptr : ti;
    }

    fs::path dir_;
    std::vector<TorrentCase> cases_;
};

TEST_F(CodePageTorrents, NamesComeOutInUtf8) {
    for (const TorrentCase& c : cases_) {
        SCOPED_TRACE(c.name);
        auto ti = Load(c);
        ASSERT_TRUE(ti);
        // For a root of "!abc" the test fails only if the name is exactly "abc"; the paths of such
        // a case are not compared.
        if (c.root[0] == '!') {
            EXPECT_NE(ti->name(), c.root.substr(1));
            continue;
        }
        EXPECT_EQ(ti->name(), c.root);
        // Must hold before the loop, which uses the file index to read c.paths.
        ASSERT_EQ(ti->num_files(), static_cast<int>(c.paths.size()));
        for (int i = 0; i < ti->num_files(); ++i)
            EXPECT_EQ(Slashed(ti->files().file_path(lt::file_index_t{i})), c.paths[i]);
    }
}

TEST_F(CodePageTorrents, FilesAreCreatedUnderTheirNames) {
    const auto root = kztest::fresh_temp_dir("code-pages");
    auto seeder = kztest::make_session(kztest::loopback_settings());
    auto leecher = kztest::make_session(kztest::loopback_settings());
    const int port = kztest::listen_port(*seeder);
    ASSERT_NE(port, 0);

    struct Running {
        // Points into cases_, which must not change while the transfers run.
        const TorrentCase* c;
        lt::torrent_handle seed, down;
    };
    std::vector<Running> running;
    for (const TorrentCase& c : cases_) {
        // These cases say only what the name is not, so there is no expected path to look for on
        // disk.
        if (c.root[0] == '!') continue;
        auto ti = Load(c);
        ASSERT_TRUE(ti) << c.name;
        lt::add_torrent_params sp;
        sp.ti = ti;
        // the seeder finds its data only under the converted names
        sp.save_path = (dir_ / "seed" / c.name).u8string();
        lt::add_torrent_params lp;
        lp.ti = ti;
        lp.save_path = (root / c.name).u8string();
        running.push_back({&c, seeder->add_torrent(sp), leecher->add_torrent(lp)});
    }
    // All torrents are added before any wait, so they check and download side by side. A
    // downloader is connected only once its seeder has the complete data to offer.
    for (auto& r : running) {
        ASSERT_TRUE(kztest::wait_for([&] { return r.seed.status().is_seeding; }, 60s))
            << r.c->name << ": the seeder did not find its files under the converted names";
        r.down.connect_peer({lt::make_address_v4("127.0.0.1"), static_cast<std::uint16_t>(port)});
    }
    for (auto& r : running) {
        SCOPED_TRACE(r.c->name);
        ASSERT_TRUE(kztest::wait_for([&] { return r.down.status().is_seeding; }, 90s));
        for (const std::string& p : r.c->paths) {
            const fs::path got = root / r.c->name / fs::u8path(p);
            const fs::path want = dir_ / "seed" / r.c->name / fs::u8path(p);
            EXPECT_TRUE(fs::is_regular_file(got)) << p;
            // With an error code file_size does not throw, so a missing file is a failed check and
            // the remaining paths are still examined.
            std::error_code e1, e2;
            EXPECT_EQ(fs::file_size(got, e1), fs::file_size(want, e2)) << p;
        }
        std::string why;
        EXPECT_TRUE(kztest::same_tree(dir_ / "seed" / r.c->name, root / r.c->name, &why)) << why;
    }
}

}  // namespace
