// Downloads over WinINet from nginx and from a server that misbehaves on
// purpose, both on 127.0.0.1 (started by the test fixture): whole files,
// resumed partial files, cut connections, errors and their result codes.

#include <gtest/gtest.h>

#include <winsock2.h>
#include <windows.h>
#include <wininet.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "HttpDownload.h"
#include "file_bytes.h"
#include "http_server.h"

namespace {

using kzapptest::AccessLines;
using kzapptest::HttpServers;
using kzapptest::ReadAll;
using kzapptest::WriteAll;

bool Exists(const std::string& path) {
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::string Pattern(size_t size, uint32_t seed) {
    std::string s(size, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (auto& c : s) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    return s;
}

class HttpDownload : public testing::Test {
protected:
    void SetUp() override {
        std::string why;
        if (!kzapptest::LoadHttpServers(&servers_, &why)) {
            FAIL() << why;
        }
        char base[MAX_PATH];
        GetTempPathA(MAX_PATH, base);
        const auto* info = testing::UnitTest::GetInstance()->current_test_info();
        // Wine hands out process ids again soon, and the servers' logs and
        // folder outlive a run: a number of this run's own.
        name_ = std::string(info->name()) + "-" +
                std::to_string(std::random_device()() % 1000000000u);
        local_ = std::string(base) + "kz-http-" + name_;
        CreateDirectoryA(local_.c_str(), nullptr);
        local_ += "\\";
    }

    // Puts `bytes` on the servers as FILE and returns its name.
    std::string Serve(const std::string& bytes, const std::string& suffix = ".bin") {
        const std::string file = name_ + suffix;
        WriteAll(servers_.www() + file, bytes);
        return file;
    }

    HttpServers servers_;
    std::string name_;
    std::string local_;  // a fresh local folder, ending in a backslash
};

TEST_F(HttpDownload, WholeFileIntoANewTemporaryFile) {
    const std::string body = Pattern(300000, 1);
    const std::string file = Serve(body);
    const std::string target = local_ + "whole.bin";

    std::string temp;
    ASSERT_EQ(DownloadUrlToTarget(servers_.nginxUrl(file), target, temp, nullptr, 10), 0);
    EXPECT_EQ(ReadAll(target), body);
    // The temporary file was made in the temporary folder and moved away.
    char base[MAX_PATH];
    GetTempPathA(MAX_PATH, base);
    EXPECT_EQ(temp.compare(0, std::strlen(base), base), 0) << temp;
    // GetTempFileName uses the first three characters of the prefix "http".
    EXPECT_NE(temp.find("htt"), std::string::npos) << temp;
    EXPECT_FALSE(Exists(temp));

    // The retrying entry gives the same file.
    const std::string again = local_ + "again.bin";
    ASSERT_EQ(DownloadUrlWithRetry(servers_.nginxUrl(file), again, nullptr), 0);
    EXPECT_EQ(ReadAll(again), body);
}

TEST_F(HttpDownload, ProgressFractions) {
    const std::string body = Pattern(100000, 2);
    const std::string file = Serve(body);
    std::vector<double> seen;
    std::string temp = local_ + "progress.part";
    ASSERT_EQ(DownloadUrlToTarget(servers_.nginxUrl(file), local_ + "progress.bin", temp,
                                  [&](double f) { seen.push_back(f); }, 10),
              0);
    ASSERT_GE(seen.size(), 2u);
    for (size_t i = 0; i + 1 < seen.size(); ++i) {
        EXPECT_GT(seen[i], 0.0);
        EXPECT_LT(seen[i], 1.0);  // the file download never reports the end itself
        if (i) {
            EXPECT_GT(seen[i], seen[i - 1]);
        }
    }
    EXPECT_EQ(seen.back(), 1.0);

    // A file that arrives in one read sees only the final call.
    seen.clear();
    const std::string small = Serve("tiny", ".txt");
    std::string temp2;
    ASSERT_EQ(DownloadUrlToTarget(servers_.nginxUrl(small), local_ + "tiny.txt", temp2,
                                  [&](double f) { seen.push_back(f); }, 10),
              0);
    EXPECT_EQ(seen, std::vector<double>{1.0});
}

// A partial temporary file is continued from its size with a Range request;
// the bytes already there are kept, not fetched again.
TEST_F(HttpDownload, PartialFileResumedWithRange) {
    const std::string body = Pattern(200000, 3);
    const std::string file = Serve(body);
    const std::string kept(50000, 'X');  // deliberately not the server's bytes
    std::string temp = local_ + "resume.part";
    WriteAll(temp, kept);

    const std::string target = local_ + "resume.bin";
    ASSERT_EQ(DownloadUrlToTarget(servers_.nginxUrl(file), target, temp, nullptr, 10), 0);
    EXPECT_EQ(ReadAll(target), kept + body.substr(kept.size()));
    EXPECT_FALSE(Exists(temp));

    bool ranged = false;
    for (const auto& line : AccessLines(servers_, "/" + file)) {
        ranged |= line.find(" 206 \"bytes=50000-\" 150000") != std::string::npos;
    }
    EXPECT_TRUE(ranged) << "no 206 answer to a Range request in " << servers_.accessLog();
}

// A server that ignores the Range request sends the whole file again: the
// bytes already stored are skipped, not appended twice.
TEST_F(HttpDownload, ServerIgnoringRange) {
    const std::string body = Pattern(120000, 4);
    const std::string file = Serve(body);
    std::string temp = local_ + "norange.part";
    WriteAll(temp, body.substr(0, 70000));
    const std::string target = local_ + "norange.bin";
    ASSERT_EQ(DownloadUrlToTarget(servers_.oddUrl("norange/" + file), target, temp, nullptr, 10),
              0);
    EXPECT_EQ(ReadAll(target), body);
}

// The connection is closed after 30000 bytes of every response: each
// attempt stores what it got, the next one resumes from there.
TEST_F(HttpDownload, CutConnectionRetriedUntilComplete) {
    const std::string body = Pattern(100000, 5);
    const std::string file = Serve(body);
    const std::string url = servers_.oddUrl("cut/30000/" + file);

    // One attempt alone: a short read, and the bytes stay in the file.
    std::string temp = local_ + "cut.part";
    EXPECT_EQ(DownloadUrlToFile(url, temp, nullptr, 10), HTTPDL_SHORT_READ);
    EXPECT_EQ(ReadAll(temp), body.substr(0, 30000));
    DeleteFileA(temp.c_str());

    const std::string target = local_ + "cut.bin";
    WriteAll(target, "old");
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(DownloadUrlWithRetry(url, target, nullptr), 0);
    const auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start);
    EXPECT_EQ(ReadAll(target), body);
    // Four attempts, three pauses of 3 s between them.
    EXPECT_GE(secs.count(), 8.5);

    std::vector<std::string> ranges;
    for (const auto& line : AccessLines(servers_, "/cut/30000/" + file)) {
        const auto q = line.find('"');
        ranges.push_back(line.substr(q + 1, line.find('"', q + 1) - q - 1));
    }
    // The first lone attempt, then the retried ones.
    for (const char* r : {"bytes=30000-", "bytes=60000-", "bytes=90000-"}) {
        EXPECT_NE(std::find(ranges.begin(), ranges.end(), r), ranges.end()) << r;
    }
}

TEST_F(HttpDownload, NotFoundLeavesTargetAlone) {
    const std::string target = local_ + "kept.bin";
    WriteAll(target, "previous contents");
    std::string temp;
    EXPECT_EQ(DownloadUrlToTarget(servers_.nginxUrl("no-such-file.bin"), target, temp, nullptr, 10),
              404);
    EXPECT_TRUE(temp.empty());  // no temporary file is made for an error answer
    EXPECT_EQ(ReadAll(target), "previous contents");
}

TEST_F(HttpDownload, NotFoundAfterTenAttempts) {
    const std::string target = local_ + "kept.bin";
    WriteAll(target, "previous contents");
    const std::string uri = "/missing-" + name_ + ".bin";
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(DownloadUrlWithRetry(servers_.nginxUrl(uri.substr(1)), target, nullptr), 404);
    const auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start);
    EXPECT_GE(secs.count(), 29.0);  // a 3 s pause after each of the 10 attempts
    EXPECT_EQ(AccessLines(servers_, uri).size(), 10u);
    EXPECT_EQ(ReadAll(target), "previous contents");
}

int RefusedPort() {
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    int len = sizeof(a);
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    closesocket(s);  // nothing listens there now
    return ntohs(a.sin_port);
}

TEST_F(HttpDownload, RefusedPortLeavesTargetAlone) {
    const std::string target = local_ + "kept.bin";
    WriteAll(target, "previous contents");
    const std::string url = "http://127.0.0.1:" + std::to_string(RefusedPort()) + "/file.bin";
    std::string temp;
    EXPECT_EQ(DownloadUrlToTarget(url, target, temp, nullptr, 10), ERROR_INTERNET_CANNOT_CONNECT);
    EXPECT_TRUE(temp.empty());
    EXPECT_EQ(ReadAll(target), "previous contents");
}

TEST_F(HttpDownload, NoContentLength) {
    const std::string file = Serve(Pattern(5000, 6));
    const std::string target = local_ + "kept.bin";
    WriteAll(target, "previous contents");
    std::string temp;
    EXPECT_EQ(DownloadUrlToTarget(servers_.oddUrl("chunked/" + file), target, temp, nullptr, 10),
              HTTPDL_NO_CONTENT_LENGTH);
    EXPECT_TRUE(temp.empty());
    EXPECT_EQ(ReadAll(target), "previous contents");
}

TEST_F(HttpDownload, TemporaryFileLargerThanTheFile) {
    const std::string file = Serve(Pattern(1000, 7));
    std::string temp = local_ + "big.part";
    WriteAll(temp, std::string(1001, 'Z'));
    const std::string target = local_ + "kept.bin";
    WriteAll(target, "previous contents");
    EXPECT_EQ(DownloadUrlToTarget(servers_.nginxUrl(file), target, temp, nullptr, 10),
              HTTPDL_PARTIAL_TOO_LARGE);
    EXPECT_EQ(ReadAll(temp), std::string(1001, 'Z'));
    EXPECT_EQ(ReadAll(target), "previous contents");
}

// A temporary file as long as the file is taken as complete without
// reading and moved over the target (here over a read-only one).
TEST_F(HttpDownload, CompleteTemporaryFileReplacesReadOnlyTarget) {
    const std::string file = Serve(Pattern(4000, 8));
    std::string temp = local_ + "done.part";
    WriteAll(temp, std::string(4000, 'Q'));
    const std::string target = local_ + "readonly.bin";
    WriteAll(target, "previous contents");
    ASSERT_TRUE(SetFileAttributesA(target.c_str(), FILE_ATTRIBUTE_READONLY));
    ASSERT_EQ(DownloadUrlToTarget(servers_.nginxUrl(file), target, temp, nullptr, 10), 0);
    EXPECT_EQ(ReadAll(target), std::string(4000, 'Q'));
    EXPECT_FALSE(Exists(temp));
}

}  // namespace

// A stop event ends a download at its next read, and the retries with it:
// ERROR_CANCELLED at once, the partial temporary file deleted (nothing would
// resume it) and the target left alone. Below /slow/ nginx sends 32 KiB/s,
// so the file below takes over two minutes unless stopped.
TEST_F(HttpDownload, StopEndsTheDownloadAndItsRetries) {
    const std::string file = Serve(Pattern(4 << 20, 13));
    const std::string target = local_ + "stopped.bin";
    WriteAll(target, "previous contents");
    HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(stop, nullptr);

    // One attempt: the bytes stored so far stay for a later resume.
    std::string temp = local_ + "stopped.part";
    int rc = -1;
    std::thread one([&] { rc = DownloadUrlToFile(servers_.nginxUrl("slow/" + file), temp,
                                                 nullptr, 10, stop); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (ReadAll(temp).size() < 4096 && std::chrono::steady_clock::now() < deadline) {
        Sleep(20);
    }
    SetEvent(stop);
    one.join();
    EXPECT_EQ(rc, ERROR_CANCELLED);
    EXPECT_GE(ReadAll(temp).size(), 4096u);
    EXPECT_LT(ReadAll(temp).size(), 4u << 20);

    // With the event set, the retries make no request and keep no file.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(DownloadUrlWithRetry(servers_.nginxUrl("slow/" + file), target, nullptr, stop),
              ERROR_CANCELLED);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
              2.9);  // not even one pause
    // nginx logs a request when it ends: the first one's line may come late
    EXPECT_LE(AccessLines(servers_, "/slow/" + file).size(), 1u);
    EXPECT_EQ(ReadAll(target), "previous contents");
    CloseHandle(stop);
}

// A stop during the pause after a failed attempt ends the retries there and
// deletes the temporary file that the attempt left.
TEST_F(HttpDownload, StopInThePauseEndsTheRetries) {
    const std::string body = Pattern(100000, 14);
    const std::string file = Serve(body);
    const std::string target = local_ + "paused.bin";
    HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(stop, nullptr);
    int rc = -1;
    std::thread retry([&] {
        rc = DownloadUrlWithRetry(servers_.oddUrl("cut/30000/" + file), target, nullptr, stop);
    });
    // the first attempt's request is in the log: the pause follows it
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (AccessLines(servers_, "/cut/30000/" + file).empty() &&
           std::chrono::steady_clock::now() < deadline) {
        Sleep(20);
    }
    SetEvent(stop);
    retry.join();
    EXPECT_EQ(rc, ERROR_CANCELLED);
    EXPECT_FALSE(Exists(target));
    EXPECT_LE(AccessLines(servers_, "/cut/30000/" + file).size(), 2u);
    CloseHandle(stop);
}
