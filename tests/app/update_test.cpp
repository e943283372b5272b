// The self-update's safety: the signature check of a downloaded downloader
// against the running one, the path and command-line rules between the
// processes, and the copy's backup / download / verify / restore sequence.
//
// The fixture signs copies of a small sample program (the downloads) and of
// this program (the running downloader) with the test PKI, whose CA it
// trusts in the prefix. This program also runs as a child process: with
// "--verify-as-running FILE" it checks FILE against its own executable and
// exits with the result; with "--copy-rewriting-resource FROM TO" it makes
// the copy of CopyRewritingResource (for resign-after-rewrite); and with
// KZ_UPDATE_TEST_WRITE_COMMAND_LINE set it writes its command line to that
// file and exits.

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "SelfUpdate.h"
#include "UpdateVerify.h"
#include "common.h"
#include "file_bytes.h"
#include "http_server.h"
#include "test_result.hpp"

namespace {

using kzapptest::ReadAll;
using kzapptest::WriteAll;

namespace fs = std::filesystem;

// A folder that ctest names by its host path, as Windows sees it.
fs::path FromEnvironment(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value) {
        return fs::path();
    }
    std::string path = std::string("Z:") + value;
    for (char& c : path) {
        if (c == '/') {
            c = '\\';
        }
    }
    return fs::path(path);
}

// The signed and unsigned files of the fixture.
fs::path Files() {
    return FromEnvironment("KZ_TEST_UPDATE_FILES");
}

fs::path FreshFolder() {
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "-" + info->name();
    for (char& c : name) {
        if (c == '/') {
            c = '-';
        }
    }
    fs::path dir = fs::temp_directory_path() /
                   ("kz-update-" + name + "-" + std::to_string(GetCurrentProcessId()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

// Copies `from` over `to`. (std::filesystem's copy_file takes any two files
// of one drive for the same file here, and refuses to overwrite.)
bool CopyOver(const fs::path& from, const fs::path& to) {
    return CopyFileW(from.wstring().c_str(), to.wstring().c_str(), FALSE) != FALSE;
}

// `from` with the byte in its middle changed: far from the headers and from
// the signature at the end, so inside what the signature covers.
void CopyChangingOneByte(const fs::path& from, const fs::path& to) {
    std::string bytes = ReadAll(from);
    ASSERT_GT(bytes.size(), 4096u);
    bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x01);
    WriteAll(to, bytes);
}

// Adds a resource to a copy of a signed program, as a test that gives each
// program copy a configuration of its own does. False when that fails.
bool CopyRewritingResource(const fs::path& from, const fs::path& to) {
    HANDLE update =
        CopyOver(from, to) ? BeginUpdateResourceW(to.wstring().c_str(), FALSE) : nullptr;
    if (!update) {
        return false;
    }
    char text[] = "[General]\r\nProductName=Rewritten";
    const bool added = UpdateResourceW(update, L"FILE", MAKEINTRESOURCEW(238),
                                       MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), text,
                                       sizeof text - 1) != FALSE;
    return EndUpdateResourceW(update, !added) != FALSE && added;
}

// Runs `program` with `commandLine` as its whole command line and returns
// its exit code (-1 when it did not start or end in time).
long RunChild(const fs::path& program, const std::wstring& commandLine) {
    std::wstring line = commandLine;
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    if (!CreateProcessW(program.wstring().c_str(), &line[0], nullptr, nullptr, FALSE, 0, nullptr,
                        nullptr, &startup, &process)) {
        return -1;
    }
    CloseHandle(process.hThread);
    DWORD code = static_cast<DWORD>(-1);
    if (WaitForSingleObject(process.hProcess, 60000) == WAIT_OBJECT_0) {
        GetExitCodeProcess(process.hProcess, &code);
    }
    CloseHandle(process.hProcess);
    return static_cast<long>(code);
}

// --- The signature check --------------------------------------------------

struct VerifyCase {
    const char* name;
    const char* download;  // a fixture file, or a file the test makes (below)
    const char* running;
    UpdateVerifyResult expected;
};

void PrintTo(const VerifyCase& c, std::ostream* os) {
    *os << c.name;
}

// Files the test makes from the fixture's.
const char kTampered[] = "tampered";              // sample-publisher.exe, one byte changed
const char kRunningTampered[] = "running-tampered";  // running-publisher.exe, one byte changed
const char kRunningRewritten[] = "running-rewritten";  // running-publisher.exe, a resource added
const char kMissing[] = "missing";

const VerifyCase kVerifyCases[] = {
    {"SamePublisher", "sample-publisher.exe", "running-publisher.exe", UPDATE_VERIFY_OK},
    // The same key and subject in a certificate re-issued by the CA.
    {"RenewedCertificate", "sample-renewed.exe", "running-publisher.exe", UPDATE_VERIFY_OK},
    {"Unsigned", "sample-unsigned.exe", "running-publisher.exe", UPDATE_VERIFY_NOT_SIGNED},
    {"Tampered", kTampered, "running-publisher.exe", UPDATE_VERIFY_BAD_SIGNATURE},
    {"OtherPublisherOfTrustedCa", "sample-other.exe", "running-publisher.exe",
     UPDATE_VERIFY_OTHER_PUBLISHER},
    // The publisher's name with a key of its own, from the trusted CA.
    {"SameSubjectOtherKey", "sample-impostor.exe", "running-publisher.exe",
     UPDATE_VERIFY_OTHER_PUBLISHER},
    // The publisher's own key and name, vouched for by a CA nobody trusts:
    // only the chain check stands in the way (Wine's WinVerifyTrust passes it).
    {"UntrustedCa", "sample-untrusted.exe", "running-publisher.exe",
     UPDATE_VERIFY_UNTRUSTED_CHAIN},
    {"SelfSigned", "sample-self-signed.exe", "running-publisher.exe",
     UPDATE_VERIFY_UNTRUSTED_CHAIN},
    {"MissingDownload", kMissing, "running-publisher.exe", UPDATE_VERIFY_NO_FILE},
    {"RunningUnsigned", "sample-publisher.exe", "running-unsigned.exe",
     UPDATE_VERIFY_RUNNING_UNSIGNED},
    {"RunningUnsignedUnsignedDownload", "sample-unsigned.exe", "running-unsigned.exe",
     UPDATE_VERIFY_RUNNING_UNSIGNED},
    {"RunningTampered", "sample-publisher.exe", kRunningTampered,
     UPDATE_VERIFY_RUNNING_UNVERIFIED},
    // A signed copy whose resource was rewritten must be signed again
    // (Wine's EndUpdateResourceW drops the signature).
    {"RunningResourceRewritten", "sample-publisher.exe", kRunningRewritten,
     UPDATE_VERIFY_RUNNING_UNSIGNED},
};

class UpdateSignature : public testing::TestWithParam<VerifyCase> {
protected:
    void SetUp() override {
        ASSERT_FALSE(Files().empty()) << "KZ_TEST_UPDATE_FILES is not set (run through ctest)";
        dir_ = FreshFolder();
    }

    // The path of a case's file, made first when the test makes it.
    fs::path Prepare(const char* name) {
        if (name == kTampered) {
            CopyChangingOneByte(Files() / "sample-publisher.exe", dir_ / "tampered.exe");
            return dir_ / "tampered.exe";
        }
        if (name == kRunningTampered) {
            CopyChangingOneByte(Files() / "running-publisher.exe", dir_ / "running.exe");
            return dir_ / "running.exe";
        }
        if (name == kRunningRewritten) {
            EXPECT_TRUE(
                CopyRewritingResource(Files() / "running-publisher.exe", dir_ / "running.exe"));
            return dir_ / "running.exe";
        }
        if (name == kMissing) {
            return dir_ / "missing.exe";
        }
        return Files() / name;
    }

    fs::path dir_;
};

TEST_P(UpdateSignature, AgainstTheRunningExecutable) {
    const VerifyCase& c = GetParam();
    const fs::path download = Prepare(c.download);
    const fs::path running = Prepare(c.running);
    ASSERT_FALSE(HasFatalFailure());
    const UpdateVerifyResult result = VerifyUpdateFileAgainst(download.wstring(), running.wstring());
    EXPECT_EQ(result, c.expected) << UpdateVerifyResultName(result);
}

INSTANTIATE_TEST_SUITE_P(Cases, UpdateSignature, testing::ValuesIn(kVerifyCases),
                         [](const testing::TestParamInfo<VerifyCase>& info) {
                             return std::string(info.param.name);
                         });

// The check as the program makes it: a copy of this program runs and takes
// its own executable as the expected publisher.
struct ChildCase {
    const char* name;
    const char* running;
    const char* download;
    UpdateVerifyResult expected;
};

void PrintTo(const ChildCase& c, std::ostream* os) {
    *os << c.name;
}

const ChildCase kChildCases[] = {
    {"SignedAcceptsItsPublisher", "running-publisher.exe", "sample-publisher.exe",
     UPDATE_VERIFY_OK},
    {"SignedRefusesAnotherPublisher", "running-publisher.exe", "sample-other.exe",
     UPDATE_VERIFY_OTHER_PUBLISHER},
    {"UnsignedRefusesAGoodDownload", "running-unsigned.exe", "sample-publisher.exe",
     UPDATE_VERIFY_RUNNING_UNSIGNED},
};

class UpdateSignatureOfOwnExecutable : public testing::TestWithParam<ChildCase> {};

TEST_P(UpdateSignatureOfOwnExecutable, InAChildProcess) {
    const ChildCase& c = GetParam();
    ASSERT_FALSE(Files().empty()) << "KZ_TEST_UPDATE_FILES is not set (run through ctest)";
    const fs::path download = Files() / c.download;
    const long code = RunChild(Files() / c.running,
                               L"running --verify-as-running \"" + download.wstring() + L"\"");
    EXPECT_EQ(code, static_cast<long>(c.expected));
}

INSTANTIATE_TEST_SUITE_P(Cases, UpdateSignatureOfOwnExecutable, testing::ValuesIn(kChildCases),
                         [](const testing::TestParamInfo<ChildCase>& info) {
                             return std::string(info.param.name);
                         });

// --- Paths and command lines ----------------------------------------------

// A path of exactly `length` characters ending in `tail`.
std::wstring PathOfLength(size_t length, const std::wstring& tail) {
    const std::wstring head = L"C:\\";
    return head + std::wstring(length - head.size() - tail.size(), L'd') + tail;
}

TEST(UpdatePaths, SideCopyIsTheExecutableWithBinAppended) {
    struct Case {
        std::wstring exe;
        bool fits;
        std::wstring side;
    };
    const Case cases[] = {
        {L"C:\\Games\\X.exe", true, L"C:\\Games\\X.exe.bin"},
        {L"C:\\Games\\RK Downloader.EXE", true, L"C:\\Games\\RK Downloader.EXE.bin"},
        {PathOfLength(254, L"\\X.exe"), true, PathOfLength(258, L"\\X.exe.bin")},
        // One more and the copy's path would not fit: refused, not cut.
        {PathOfLength(255, L"\\X.exe"), false, L""},
        {L"", false, L""},
    };
    for (const Case& c : cases) {
        std::wstring side = L"untouched";
        EXPECT_EQ(MakeSideCopyPath(c.exe, &side), c.fits) << ToNarrow(c.exe);
        EXPECT_EQ(side, c.fits ? c.side : L"untouched") << ToNarrow(c.exe);
    }
}

TEST(UpdatePaths, TargetAndBackupOfTheCopy) {
    struct Case {
        std::wstring copy;
        bool ok;
        std::wstring target;
        std::wstring backup;
    };
    const Case cases[] = {
        {L"C:\\Games\\X.exe.bin", true, L"C:\\Games\\X.exe", L"C:\\Games\\X.exe.bak"},
        // Only the last extension goes, whatever it is.
        {L"C:\\Games\\X.exe", true, L"C:\\Games\\X", L"C:\\Games\\X.bak"},
        {L"C:\\a.b\\X.exe.bin", true, L"C:\\a.b\\X.exe", L"C:\\a.b\\X.exe.bak"},
        {L"X.exe.bin", true, L"X.exe", L"X.exe.bak"},
        {L"D:X.exe.bin", true, L"D:X.exe", L"D:X.exe.bak"},
        // The longest copy path, whose backup just fits.
        {PathOfLength(259, L"\\X.exe.bin"), true, PathOfLength(255, L"\\X.exe"),
         PathOfLength(259, L"\\X.exe.bak")},
        // A short extension makes the backup longer than the copy.
        {PathOfLength(259, L"\\X.exe.b"), false, L"", L""},
        // No extension, or a name that is all extension: there is no target
        // apart from the copy itself.
        {L"C:\\Games\\X", false, L"", L""},
        {L"C:\\a.b\\X", false, L"", L""},
        {L"C:\\Games\\.bin", false, L"", L""},
        {L"", false, L"", L""},
    };
    for (const Case& c : cases) {
        std::wstring target, backup;
        EXPECT_EQ(MakeUpdatePaths(c.copy, &target, &backup), c.ok) << ToNarrow(c.copy);
        EXPECT_EQ(target, c.target) << ToNarrow(c.copy);
        EXPECT_EQ(backup, c.backup) << ToNarrow(c.copy);
    }
}

TEST(UpdateCommandLines, BinStartAndUpdateFailed) {
    const std::wstring longest(511 - 10, L'u');
    struct Case {
        std::wstring url;
        bool fits;
        std::wstring line;
    };
    const Case cases[] = {
        {L"http://127.0.0.1/RK/X.exe", true, L"bin_start;http://127.0.0.1/RK/X.exe"},
        // A configuration without DownLoaderUrl gives an empty URL.
        {L"", true, L"bin_start;"},
        {L"http://h/a;b", true, L"bin_start;http://h/a;b"},
        {longest, true, L"bin_start;" + longest},
        {longest + L"u", false, L"untouched"},
    };
    for (const Case& c : cases) {
        std::wstring line = L"untouched";
        EXPECT_EQ(MakeBinStartCommandLine(c.url, &line), c.fits) << c.url.size();
        EXPECT_EQ(line, c.line) << c.url.size();
    }
    EXPECT_EQ(MakeUpdateFailedCommandLine(), L"updateFailed;start");
}

TEST(UpdatePaths, RunningExecutablePath) {
    std::wstring path;
    ASSERT_TRUE(GetRunningExecutablePath(&path));
    wchar_t own[MAX_PATH] = L"";
    GetModuleFileNameW(nullptr, own, MAX_PATH);
    EXPECT_EQ(path, own);
}

TEST(UpdateFiles, SideCopyReplacesAStaleOne) {
    const fs::path dir = FreshFolder();
    WriteAll(dir / "X.exe", "the running downloader");
    WriteAll(dir / "X.exe.bin", "a copy left by an earlier update");
    std::wstring side;
    ASSERT_TRUE(MakeSideCopy((dir / "X.exe").wstring(), &side));
    EXPECT_EQ(side, (dir / "X.exe.bin").wstring());
    EXPECT_EQ(ReadAll(dir / "X.exe.bin"), "the running downloader");
    EXPECT_EQ(ReadAll(dir / "X.exe"), "the running downloader");
}

TEST(UpdateFiles, SideCopyOfAMissingExecutableFails) {
    const fs::path dir = FreshFolder();
    std::wstring side;
    EXPECT_FALSE(MakeSideCopy((dir / "X.exe").wstring(), &side));
    EXPECT_FALSE(fs::exists(dir / "X.exe.bin"));
}

TEST(UpdateFiles, RestoreTheBackupOverARefusedDownload) {
    const fs::path dir = FreshFolder();
    WriteAll(dir / "X.exe", "refused download");
    SetFileAttributesW((dir / "X.exe").wstring().c_str(), FILE_ATTRIBUTE_READONLY);
    WriteAll(dir / "X.exe.bak", "old downloader");
    EXPECT_TRUE(RestoreUpdateBackup((dir / "X.exe").wstring(), (dir / "X.exe.bak").wstring()));
    EXPECT_EQ(ReadAll(dir / "X.exe"), "old downloader");
    EXPECT_FALSE(fs::exists(dir / "X.exe.bak"));
    // Without a backup there is nothing to restore.
    EXPECT_FALSE(RestoreUpdateBackup((dir / "X.exe").wstring(), (dir / "X.exe.bak").wstring()));
}

// The command line a started process sees is exactly the one given.
TEST(UpdateCommandLines, StartedProcessSeesExactlyItsCommandLine) {
    const fs::path dir = FreshFolder();
    wchar_t self[MAX_PATH] = L"";
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    const std::wstring lines[] = {
        L"bin_start;http://127.0.0.1:8080/RKDownloader/X.exe",
        MakeUpdateFailedCommandLine(),
        L"",
    };
    int n = 0;
    for (const std::wstring& line : lines) {
        const fs::path out = dir / ("line" + std::to_string(n++) + ".txt");
        SetEnvironmentVariableW(L"KZ_UPDATE_TEST_WRITE_COMMAND_LINE", out.wstring().c_str());
        ASSERT_TRUE(StartUpdateProcess(self, line));
        // The child writes its file, then the mark that it is whole.
        for (int i = 0; i < 600 && !fs::exists(dir / (out.filename().string() + ".done")); ++i) {
            Sleep(100);
        }
        const std::string seen = ReadAll(out);
        if (line.empty() && !seen.empty()) {
            // Wine gives the quoted program path for an empty command line:
            // a normal start all the same.
            EXPECT_EQ(ToWide(seen, CP_UTF8), L"\"" + std::wstring(self) + L"\"");
        } else {
            EXPECT_EQ(ToWide(seen, CP_UTF8), line);
        }
    }
    SetEnvironmentVariableW(L"KZ_UPDATE_TEST_WRITE_COMMAND_LINE", nullptr);
}

// --- The copy's update sequence -------------------------------------------

const char kOldDownloader[] = "the old downloader";

class SelfUpdateSequence : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(Files().empty()) << "KZ_TEST_UPDATE_FILES is not set (run through ctest)";
        dir_ = FreshFolder();
        copy_ = dir_ / "X.exe.bin";
        target_ = dir_ / "X.exe";
        backup_ = dir_ / "X.exe.bak";
        // The running copy is this program signed by the publisher.
        ASSERT_TRUE(CopyOver(Files() / "running-publisher.exe", copy_));
        WriteAll(target_, kOldDownloader);
    }

    // Serves a fixture file on nginx and returns its URL.
    std::wstring Serve(const fs::path& file) {
        std::string why;
        if (!kzapptest::LoadHttpServers(&servers_, &why)) {
            ADD_FAILURE() << why;
            return L"";
        }
        const std::string name = "update-" + std::to_string(GetCurrentProcessId()) + "-" +
                                 testing::UnitTest::GetInstance()->current_test_info()->name() +
                                 ".exe";
        std::string served;
        for (char c : name) {
            served += c == '/' ? '-' : c;
        }
        EXPECT_TRUE(CopyOver(file, servers_.www() + served));
        return ToWide(servers_.nginxUrl(served));
    }

    void ExpectRestoredAndRestartedAfterFailure(const SelfUpdateOutcome& out) {
        EXPECT_FALSE(out.updated);
        EXPECT_STREQ(out.statusText, L"更新下载失败...");
        EXPECT_STREQ(out.logLine, "WriteFile failed!");
        EXPECT_TRUE(out.restart);
        EXPECT_EQ(out.target, target_.wstring());
        EXPECT_EQ(out.commandLine, L"updateFailed;start");
        EXPECT_EQ(ReadAll(target_), kOldDownloader);
        EXPECT_FALSE(fs::exists(backup_));
    }

    kzapptest::HttpServers servers_;
    fs::path dir_, copy_, target_, backup_;
};

TEST_F(SelfUpdateSequence, GoodDownloadReplacesTheTargetAndKeepsTheBackup) {
    // A backup of an earlier update, read-only, is replaced.
    WriteAll(backup_, "an older backup");
    SetFileAttributesW(backup_.wstring().c_str(), FILE_ATTRIBUTE_READONLY);
    const std::wstring url = Serve(Files() / "sample-publisher.exe");
    const SelfUpdateOutcome out = RunSelfUpdate(copy_.wstring(), url);
    EXPECT_TRUE(out.updated);
    EXPECT_EQ(out.downloadResult, 0);
    EXPECT_EQ(out.verifyResult, UPDATE_VERIFY_OK);
    EXPECT_STREQ(out.statusText, L"更新成功...");
    EXPECT_STREQ(out.logLine, "Update download success...new DoZivuvidovi.exe will be started!");
    EXPECT_TRUE(out.restart);
    EXPECT_EQ(out.target, target_.wstring());
    EXPECT_EQ(out.commandLine, L"");
    EXPECT_EQ(ReadAll(target_), ReadAll(Files() / "sample-publisher.exe"));
    EXPECT_EQ(ReadAll(backup_), kOldDownloader);
}

struct RefusedCase {
    const char* name;
    const char* served;  // a fixture file, or kTampered
    UpdateVerifyResult expected;
};

void PrintTo(const RefusedCase& c, std::ostream* os) {
    *os << c.name;
}

const RefusedCase kRefusedCases[] = {
    {"Unsigned", "sample-unsigned.exe", UPDATE_VERIFY_NOT_SIGNED},
    {"Tampered", kTampered, UPDATE_VERIFY_BAD_SIGNATURE},
    {"OtherPublisher", "sample-other.exe", UPDATE_VERIFY_OTHER_PUBLISHER},
    {"UntrustedCa", "sample-untrusted.exe", UPDATE_VERIFY_UNTRUSTED_CHAIN},
};

class SelfUpdateRefused : public SelfUpdateSequence,
                          public testing::WithParamInterface<RefusedCase> {};

TEST_P(SelfUpdateRefused, RestoresTheBackupAndRestartsAfterFailure) {
    const RefusedCase& c = GetParam();
    fs::path served = Files() / c.served;
    if (c.served == kTampered) {
        served = dir_ / "tampered.exe";
        CopyChangingOneByte(Files() / "sample-publisher.exe", served);
    }
    const SelfUpdateOutcome out = RunSelfUpdate(copy_.wstring(), Serve(served));
    EXPECT_EQ(out.downloadResult, 0);
    EXPECT_EQ(out.verifyResult, c.expected);
    ExpectRestoredAndRestartedAfterFailure(out);
}

INSTANTIATE_TEST_SUITE_P(Cases, SelfUpdateRefused, testing::ValuesIn(kRefusedCases),
                         [](const testing::TestParamInfo<RefusedCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(SelfUpdateSequence, FailedDownloadRestoresTheBackup) {
    std::string seenUrl, seenTarget;
    const SelfUpdateOutcome out = RunSelfUpdate(
        copy_.wstring(), L"http://127.0.0.1:1/X.exe",
        [&](const std::string& url, const std::string& target) {
            seenUrl = url;
            seenTarget = target;
            // The write test left an empty file where the download goes.
            EXPECT_EQ(ReadAll(target), "");
            EXPECT_EQ(ReadAll(backup_), kOldDownloader);
            return 404;
        });
    EXPECT_EQ(seenUrl, "http://127.0.0.1:1/X.exe");
    EXPECT_EQ(seenTarget, ToNarrow(target_.wstring()));
    EXPECT_EQ(out.downloadResult, 404);
    ExpectRestoredAndRestartedAfterFailure(out);
}

TEST_F(SelfUpdateSequence, AnUpdateUrlTooLongForTheCopyIsNotFetched) {
    bool fetched = false;
    const std::wstring url = L"http://127.0.0.1/" + std::wstring(kUpdateUrlMax, L'x');
    const SelfUpdateOutcome out =
        RunSelfUpdate(copy_.wstring(), url, [&](const std::string&, const std::string&) {
            fetched = true;
            return 0;
        });
    EXPECT_FALSE(fetched);
    ExpectRestoredAndRestartedAfterFailure(out);
}

TEST_F(SelfUpdateSequence, MissingTargetStopsBeforeAnythingIsMoved) {
    fs::remove(target_);
    bool fetched = false;
    const SelfUpdateOutcome out =
        RunSelfUpdate(copy_.wstring(), L"http://127.0.0.1/X.exe",
                      [&](const std::string&, const std::string&) {
                          fetched = true;
                          return 0;
                      });
    EXPECT_FALSE(fetched);
    EXPECT_STREQ(out.statusText, L"更新下载失败...");
    EXPECT_STREQ(out.logLine, "MoveFile failed!");
    EXPECT_FALSE(out.restart);
    EXPECT_FALSE(fs::exists(target_));
    EXPECT_FALSE(fs::exists(backup_));
}

// A refused download that cannot be removed stays where the old downloader
// was: it must not be started.
TEST_F(SelfUpdateSequence, RefusedDownloadThatCannotBeRemovedIsNotStarted) {
    HANDLE held = INVALID_HANDLE_VALUE;
    const SelfUpdateOutcome out = RunSelfUpdate(
        copy_.wstring(), L"http://127.0.0.1/X.exe",
        [&](const std::string&, const std::string& target) {
            const std::string unsigned_ = ReadAll(Files() / "sample-unsigned.exe");
            WriteAll(target, unsigned_);
            // Opened without delete sharing, as a virus scanner might.
            held = CreateFileA(target.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                               OPEN_EXISTING, 0, nullptr);
            return 0;
        });
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    CloseHandle(held);
    EXPECT_EQ(out.verifyResult, UPDATE_VERIFY_NOT_SIGNED);
    EXPECT_STREQ(out.statusText, L"更新下载失败...");
    EXPECT_FALSE(out.restart);
    // The old downloader is still there, as the backup.
    EXPECT_EQ(ReadAll(backup_), kOldDownloader);
}

TEST_F(SelfUpdateSequence, UnsignedRunningCopyRefusesAGoodDownload) {
    ASSERT_TRUE(CopyOver(Files() / "running-unsigned.exe", copy_));
    const SelfUpdateOutcome out = RunSelfUpdate(copy_.wstring(), Serve(Files() / "sample-publisher.exe"));
    EXPECT_EQ(out.verifyResult, UPDATE_VERIFY_RUNNING_UNSIGNED);
    ExpectRestoredAndRestartedAfterFailure(out);
}

}  // namespace

int main(int argc, char** argv) {
    kztest::report_started();
    // Child modes (see the top of this file).
    if (argc == 3 && std::strcmp(argv[1], "--verify-as-running") == 0) {
        return VerifyUpdateFile(ToWide(argv[2]));
    }
    if (argc == 4 && std::strcmp(argv[1], "--copy-rewriting-resource") == 0) {
        return CopyRewritingResource(ToWide(argv[2]), ToWide(argv[3])) ? 0 : 1;
    }
    wchar_t out[MAX_PATH] = L"";
    if (GetEnvironmentVariableW(L"KZ_UPDATE_TEST_WRITE_COMMAND_LINE", out, MAX_PATH) > 0) {
        std::ofstream(out, std::ios::binary) << ToNarrow(GetCommandLineW(), CP_UTF8);
        std::ofstream((std::wstring(out) + L".done").c_str());
        return 0;
    }
    testing::InitGoogleTest(&argc, argv);
    return kztest::report_result(RUN_ALL_TESTS());
}
