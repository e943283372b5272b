// The demo deployment as the downloader meets it: the configuration file,
// the zipped torrents, the web seeds and the statistics endpoint on nginx,
// and the whole package downloaded through the kernel from the seeders
// (found through the tracker), compared byte for byte.

#include <gtest/gtest.h>

#include <winsock2.h>
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "ConfigFile.h"
#include "DownloadNames.h"
#include "HttpDownload.h"
#include "KZBT.h"
#include "Unzip.h"
#include "Deployment.h"
#include "common.h"
#include "loopback.hpp"
#include "process.hpp"

namespace {

using namespace std::chrono_literals;

std::string WinPath(const std::string& unixPath) {
    std::string p = "Z:" + unixPath;
    for (char& c : p) {
        if (c == '/') c = '\\';
    }
    return p;
}

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Length of the bencoded value at `at`, or 0 when it is malformed.
size_t BencodedLength(const std::string& b, size_t at) {
    if (at >= b.size()) return 0;
    const char c = b[at];
    if (c == 'i') {
        const size_t e = b.find('e', at);
        return e == std::string::npos ? 0 : e + 1 - at;
    }
    if (c == 'l' || c == 'd') {
        size_t p = at + 1;
        while (p < b.size() && b[p] != 'e') {
            const size_t n = BencodedLength(b, p);
            if (!n) return 0;
            p += n;
        }
        return p < b.size() ? p + 1 - at : 0;
    }
    const size_t colon = b.find(':', at);
    if (colon == std::string::npos) return 0;
    const size_t len = std::strtoul(b.substr(at, colon - at).c_str(), nullptr, 10);
    return colon + 1 + len <= b.size() ? colon + 1 + len - at : 0;
}

// The torrent without its top-level "url-list": the same info-hash, so the
// same swarm, but no web seed.
std::string WithoutWebSeeds(const std::string& torrent) {
    std::string out = "d";
    size_t p = 1;
    while (p < torrent.size() && torrent[p] != 'e') {
        const size_t keyLen = BencodedLength(torrent, p);
        const size_t valueLen = keyLen ? BencodedLength(torrent, p + keyLen) : 0;
        if (!valueLen) return std::string();
        if (torrent.compare(p, keyLen, "8:url-list") != 0) {
            out += torrent.substr(p, keyLen + valueLen);
        }
        p += keyLen + valueLen;
    }
    return out + "e";
}

struct PackageFile {
    std::string name;
    long long size = 0;
    std::string torrentUrl;
    std::string url;  // the file itself on the web seed
};

// STATE_DIR/deployment.txt: "KEY VALUE" lines.
struct Deployment {
    std::string state;  // Windows path
    std::map<std::string, std::vector<std::string>> values;
    std::vector<PackageFile> files;

    std::string Get(const std::string& key) const {
        auto it = values.find(key);
        return it == values.end() || it->second.empty() ? std::string() : it->second[0];
    }
    std::string PackagePath(const std::string& name) const {
        return WinPath(Get("package_dir")) + "\\" + name;
    }
    std::string Log(const std::string& name) const { return state + "\\" + name; }
};

bool LoadDeployment(Deployment* d, std::string* why) {
    const char* unixState = std::getenv("KZ_TEST_DEPLOYMENT");
    if (!unixState || !*unixState) {
        *why = "KZ_TEST_DEPLOYMENT is not set (run the tests through ctest)";
        return false;
    }
    d->state = WinPath(unixState);
    std::ifstream in(d->state + "\\deployment.txt");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream s(line);
        std::string key, value;
        s >> key;
        std::getline(s >> std::ws, value);
        d->values[key].push_back(value);
        if (key == "file") {
            PackageFile f;
            std::istringstream v(value);
            v >> f.name >> f.size >> f.torrentUrl >> f.url;
            d->files.push_back(f);
        }
    }
    if (d->files.size() != 3 || d->Get("config_url").empty()) {
        *why = "no deployment in " + d->state + " (did demo_deployment.start pass?)";
        return false;
    }
    return true;
}

class DemoDeployment : public testing::Test {
protected:
    void SetUp() override {
        std::string why;
        if (!LoadDeployment(&d_, &why)) {
            FAIL() << why;
        }
        work_ = kztest::fresh_temp_dir("deployment").wstring();
    }

    // Fetches and parses the configuration file.
    void LoadConfig(DownloadConfig* config, DownloadFileList* files, std::string* text) {
        const std::string local = ToNarrow(work_) + "\\RKDownloaderInfo.ini";
        ASSERT_EQ(0, DownloadUrlWithRetry(d_.Get("config_url"), local, nullptr));
        ASSERT_TRUE(ReadConfigText(ToWide(local), text));
        files->Init();
        ParseConfigText(*text, *config, *files);
    }

    Deployment d_;
    std::wstring work_;
};

TEST_F(DemoDeployment, ServesTheConfigurationFile) {
    DownloadConfig config;
    DownloadFileList files;
    std::string text;
    LoadConfig(&config, &files, &text);
    // The count item first, every line ended by CR LF.
    EXPECT_EQ(0u, text.find("FileCount=3;\r\n"));
    EXPECT_EQ(std::string::npos, text.find("\r\n\r\n"));
    for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1)) {
        EXPECT_EQ('\r', text[at - 1]) << "at byte " << at;
    }
    EXPECT_EQ(3, config.fileCount);
    EXPECT_EQ(3, files.fileCount);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(d_.files[i].name);
        EXPECT_EQ(ToWide(d_.files[i].torrentUrl), files.torrentUrl[i]);
        EXPECT_EQ(ToWide(d_.files[i].url), files.curUrl[i]);
        EXPECT_EQ(ToWide(d_.files[i].url), files.backupUrl[i]);
    }
    std::wstring version;
    ASSERT_TRUE(ReadAnnouncedVersion(text, &version));
    EXPECT_EQ(ToWide(d_.Get("version")), version);
    EXPECT_FALSE(IsNewerVersionAnnounced(text));
    EXPECT_NE(std::wstring::npos, ReadDownloaderUrl(text).find(L"/RKDownloader/"));
}

TEST_F(DemoDeployment, ServesTheZippedTorrentsAndTheWebSeeds) {
    for (const auto& f : d_.files) {
        SCOPED_TRACE(f.name);
        PackageFileNames names;
        ASSERT_EQ(PACKAGE_NAMES_OK,
                  MakePackageFileNames(work_, ToWide(f.torrentUrl), work_ + L"\\down", &names));
        ASSERT_EQ(0, DownloadUrlWithRetry(f.torrentUrl, ToNarrow(names.zipPath), nullptr));
        ASSERT_EQ(1, ExtractZipToFolder(names.zipPath, work_));
        EXPECT_NE(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(names.torrentPath.c_str()));
        EXPECT_EQ(work_ + L"\\down\\" + ToWide(f.name), names.savedPath);

        // The web seed serves the package file itself.
        const std::string copy = ToNarrow(work_) + "\\" + f.name + ".webseed";
        ASSERT_EQ(0, DownloadUrlWithRetry(f.url, copy, nullptr));
        const std::string bytes = ReadAll(copy);
        EXPECT_EQ(static_cast<size_t>(f.size), bytes.size());
        EXPECT_TRUE(bytes == ReadAll(d_.PackagePath(f.name)));
    }
    // The first file is the installer: a Windows program.
    EXPECT_EQ(0u, ReadAll(d_.PackagePath(d_.files[0].name)).find("MZ"));
    EXPECT_NE(std::string::npos, d_.files[0].name.find(".exe"));
}

TEST_F(DemoDeployment, StatisticsEndpointAnswersAndLogsTheQuery) {
    const std::string query = "userip=127.0.0.1&result=7&mark=" + std::to_string(GetTickCount());
    std::string temp;
    const std::string answer = ToNarrow(work_) + "\\stats.txt";
    EXPECT_EQ(0, DownloadUrlToTarget(d_.Get("stats_url") + query, answer, temp, nullptr, 30));
    const std::string expected = "/RKDownloader/RKlog.php?" + query;
    bool logged = false;
    kztest::wait_for(
        [&] {
            std::istringstream log(ReadAll(d_.Log("stats.log")));
            std::string line;
            while (std::getline(log, line)) {
                logged = logged || line == expected;
            }
            return logged;
        },
        30s);
    EXPECT_TRUE(logged) << "no line " << expected << " in stats.log";
}

// The road of the downloader without its window: configuration file, zip,
// torrent and resume-file names, and one kernel download after the other,
// from the seeders and the web seeds.
TEST_F(DemoDeployment, KernelDownloadsThePackageFromTheSeeders) {
    SetEnvironmentVariableW(L"KZBT_LOOPBACK_ONLY", L"1");
    DownloadConfig config;
    DownloadFileList files;
    std::string text;
    LoadConfig(&config, &files, &text);
    ASSERT_EQ(3, files.fileCount);

    KZBT_StartupParam param{};
    param.startPort = static_cast<uint16_t>(kztest::free_tcp_port(11));
    param.endPort = static_cast<uint16_t>(param.startPort + 10);
    ASSERT_NE(0, KZBT_Startup(param, KZ_PROTOCOL_ID));
    KZBT_AddHoleServer("127.0.0.1", std::atoi(d_.Get("introducer_port").c_str()));

    const std::wstring save = work_ + L"\\Games";
    for (int i = 0; i < files.fileCount; ++i) {
        SCOPED_TRACE(d_.files[i].name);
        PackageFileNames names;
        ASSERT_EQ(PACKAGE_NAMES_OK, MakePackageFileNames(work_, files.torrentUrl[i], save, &names));
        ASSERT_EQ(0, DownloadUrlWithRetry(ToNarrow(files.torrentUrl[i]), ToNarrow(names.zipPath),
                                          nullptr));
        ASSERT_EQ(1, ExtractZipToFolder(names.zipPath, work_));
        const KZBT_HANDLE h =
            KZBT_Downloader_Initialize(names.torrentPath.c_str(), save.c_str(),
                                       names.resumePath.c_str(), 1, 0, 0, 0, nullptr, 1, 1);
        ASSERT_NE(0u, h);
        int state = -1;
        const bool ended = kztest::wait_for(
            [&] {
                state = KZBT_Downloader_GetState(h);
                return state == KZBT_STATE_FINISHED || state == KZBT_STATE_SEEDING ||
                       state == KZBT_STATE_ERROR;
            },
            300s);
        ASSERT_TRUE(ended) << "state " << state;
        ASSERT_NE(KZBT_STATE_ERROR, state);
        EXPECT_EQ(static_cast<uint64_t>(d_.files[i].size), KZBT_Downloader_GetTotalFileSize(h));
        const std::string got = ReadAll(ToNarrow(names.savedPath));
        EXPECT_EQ(static_cast<size_t>(d_.files[i].size), got.size());
        EXPECT_TRUE(got == ReadAll(d_.PackagePath(d_.files[i].name)));
    }
    // The first file is the installer: it runs and records its start
    // beside itself.
    PackageFileNames first;
    ASSERT_EQ(PACKAGE_NAMES_OK, MakePackageFileNames(work_, files.torrentUrl[0], save, &first));
    kztest::ChildProcess installer(first.savedPath, L"");
    ASSERT_TRUE(installer.running());
    EXPECT_EQ(0, installer.wait(60000));
    EXPECT_NE(std::string::npos,
              ReadAll(ToNarrow(first.savedPath) + ".ran").find("ran " + ToNarrow(first.savedPath)));

    std::printf("payload from peers over TCP %lld, uTP %lld, web seeds %lld bytes\n",
                static_cast<long long>(KZBT_GetSourceDownloadBytes(KZBT_SOURCE_P2P)),
                static_cast<long long>(KZBT_GetSourceDownloadBytes(KZBT_SOURCE_UTP)),
                static_cast<long long>(KZBT_GetSourceDownloadBytes(KZBT_SOURCE_P2SP)));
    // The introducer stand-in hears the kernel's keep-alives.
    EXPECT_TRUE(kztest::wait_for(
        [&] { return ReadAll(d_.Log("introducer.log")).find("keepalive") != std::string::npos; },
        60s));
}

// The seeders alone: the same torrents without their web seeds, found
// through the tracker, speaking the private, compressed protocol. (With the
// web seeds, a web seed on loopback asks for a whole file at once and may
// leave the seeders nothing to send.)
TEST_F(DemoDeployment, SeedersAloneDeliverThePackage) {
    SetEnvironmentVariableW(L"KZBT_LOOPBACK_ONLY", L"1");
    KZBT_StartupParam param{};
    param.startPort = static_cast<uint16_t>(kztest::free_tcp_port(11));
    param.endPort = static_cast<uint16_t>(param.startPort + 10);
    ASSERT_NE(0, KZBT_Startup(param, KZ_PROTOCOL_ID));

    const std::wstring save = work_ + L"\\Seeded";
    long long total = 0;
    for (const auto& f : d_.files) {
        SCOPED_TRACE(f.name);
        const std::string torrent =
            WithoutWebSeeds(ReadAll(WinPath(d_.Get("package_dir")) + "\\..\\torrents\\" +
                                    f.name + ".torrent"));
        ASSERT_FALSE(torrent.empty());
        ASSERT_EQ(std::string::npos, torrent.find("url-list"));
        const std::wstring path = work_ + L"\\" + ToWide(f.name) + L".torrent";
        {
            std::ofstream out(std::filesystem::path(path), std::ios::binary);
            out << torrent;
        }
        const KZBT_HANDLE h = KZBT_Downloader_Initialize(path.c_str(), save.c_str(), nullptr, 1, 0,
                                                         0, 0, nullptr, 1, 1);
        ASSERT_NE(0u, h);
        int state = -1;
        ASSERT_TRUE(kztest::wait_for(
            [&] {
                state = KZBT_Downloader_GetState(h);
                return state == KZBT_STATE_FINISHED || state == KZBT_STATE_SEEDING ||
                       state == KZBT_STATE_ERROR;
            },
            300s))
            << "state " << state;
        ASSERT_NE(KZBT_STATE_ERROR, state);
        EXPECT_TRUE(ReadAll(ToNarrow(save) + "\\" + f.name) == ReadAll(d_.PackagePath(f.name)));
        total += f.size;
    }
    // Every byte came from the seeders: none from a web seed. (The engine's
    // per-source totals, added on its once-a-second tick, leave out the
    // last tick of a download, so they stay somewhat below the total.)
    const long long fromPeers = KZBT_GetSourceDownloadBytes(KZBT_SOURCE_P2P) +
                                KZBT_GetSourceDownloadBytes(KZBT_SOURCE_UTP);
    std::printf("payload from peers %lld of %lld bytes\n", fromPeers, total);
    EXPECT_GT(fromPeers, 0);
    EXPECT_EQ(0, KZBT_GetSourceDownloadBytes(KZBT_SOURCE_P2SP));
}

}  // namespace
