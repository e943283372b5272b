// The third-party libraries built for Windows work under the real runtime:
// minizip writes and reads back an archive through zlib, glog writes its
// log file into the folder it is given.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#define GLOG_NO_ABBREVIATED_SEVERITIES
#include <glog/logging.h>
#include <unzip.h>
#include <zip.h>
#include <zlib.h>

#include "loopback.hpp"

namespace {

// Each test works in a temporary folder of its own, drives one library through its public calls
// and judges it by what ends up on disk or is read back. The archive is written, closed, reopened
// and read; the log is initialised, written, flushed, shut down and then searched for.
TEST(Libraries, MinizipRoundTripCompresses) {
    const auto dir = kztest::fresh_temp_dir("zip");
    const std::string path = (dir / "a.zip").u8string();
    const std::string text(100000, 'k');

    zipFile zf = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
    ASSERT_NE(zf, nullptr);
    ASSERT_EQ(zipOpenNewFileInZip64(zf, "dir/file.txt", nullptr, nullptr, 0, nullptr, 0,
                                    nullptr, Z_DEFLATED, Z_DEFAULT_COMPRESSION, 0),
              ZIP_OK);
    ASSERT_EQ(zipWriteInFileInZip(zf, text.data(), static_cast<unsigned>(text.size())), ZIP_OK);
    ASSERT_EQ(zipCloseFileInZip(zf), ZIP_OK);
    // Closing writes the archive's central directory, which the reader below needs to find the
    // entry.
    ASSERT_EQ(zipClose(zf, nullptr), ZIP_OK);
    // The whole archive, headers included, must stay under 100000 / 10 = 10000 bytes; an entry
    // stored without deflate would take more than 100000.
    EXPECT_LT(std::filesystem::file_size(dir / "a.zip"), text.size() / 10);

    unzFile uf = unzOpen64(path.c_str());
    ASSERT_NE(uf, nullptr);
    ASSERT_EQ(unzLocateFile(uf, "dir/file.txt", 1), UNZ_OK);
    ASSERT_EQ(unzOpenCurrentFile(uf), UNZ_OK);
    // One byte more than the text, so an entry that came back too long would read as 100001 bytes
    // and fail the count.
    std::vector<char> back(text.size() + 1);
    const int n = unzReadCurrentFile(uf, back.data(), static_cast<unsigned>(back.size()));
    EXPECT_EQ(n, static_cast<int>(text.size()));
    EXPECT_EQ(std::string(back.data(), static_cast<std::size_t>(n)), text);
    unzCloseCurrentFile(uf);
    unzClose(uf);
}

TEST(Libraries, GlogWritesIntoItsFolder) {
    const auto dir = kztest::fresh_temp_dir("glog");
    // Set before the first message, because glog chooses the folder when it opens its log file.
    FLAGS_log_dir = dir.u8string();
    google::InitGoogleLogging("libraries_test");
    LOG(ERROR) << "marker-7731";
    google::FlushLogFiles(google::GLOG_INFO);
    google::ShutdownGoogleLogging();

    bool found = false;
    // glog makes up its own file names, so every file in the folder is searched for the marker.
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        std::ifstream in(e.path(), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        if (ss.str().find("marker-7731") != std::string::npos) found = true;
    }
    EXPECT_TRUE(found) << "no log file in " << dir.u8string() << " holds the line";
}

}  // namespace
