// The registry settings under a product key of the test's own: what is
// stored (names, types, sizes), what is read back, the kernel speed values
// and the settings-version check.

#include <gtest/gtest.h>

#include <windows.h>
#include <winternl.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "Settings.h"
#include "Version.h"

namespace {

// The speed limits the code under test hands to the kernel.
std::vector<int> g_upload;
// Both lists are globals because the lambdas in RecordingKernel capture nothing. They grow over a
// whole test; SetUp empties them before each Registry test.
std::vector<int> g_download;

// The entries are matched by position: the fifth records upload limits, the sixth download limits.
// The first four are null, so this table only suits functions that call nothing but the two speed
// setters.
KernelCalls RecordingKernel() {
    return {nullptr, nullptr, nullptr, nullptr, [](int v) { g_upload.push_back(v); },
            [](int v) { g_download.push_back(v); }};
}

// One registry value as Read found it. A missing key and a missing value look the same here:
// present stays false and data holds nothing usable.
struct Stored {
    bool present = false;
    DWORD type = 0;
    std::vector<BYTE> data;
};

// Gives each test its own product key below HKEY_CURRENT_USER, with the settings in a subkey.
// Tests touch the real registry, so everything they write has to stay below product_, which is the
// only tree that gets removed.
class Registry : public testing::Test {
protected:
    void SetUp() override {
        const auto* info = testing::UnitTest::GetInstance()->current_test_info();
        // The process id keeps test programs running at the same time apart, and the test's name
        // separates the tests within one program. The name is widened character by character,
        // which works for plain ASCII names.
        product_ = L"Software\\KzTests\\Settings-" + std::to_wstring(GetCurrentProcessId()) +
                   L"-" + std::wstring(info->name(), info->name() + strlen(info->name()));
        settings_ = product_ + L"\\Setting";
        // A run that was killed leaves its keys behind, and process ids are reused. The result is
        // ignored because normally there is nothing to delete.
        RegDeleteTreeW(HKEY_CURRENT_USER, product_.c_str());
        g_upload.clear();
        g_download.clear();
    }
    void TearDown() override { RegDeleteTreeW(HKEY_CURRENT_USER, product_.c_str()); }

    // The first load of a run creates the settings key, empty.
    void CreateSettingsKey() {
        DownloadConfig scratch;
        LoadSettings(settings_, scratch);
    }

    static Stored Read(const std::wstring& key, const wchar_t* name) {
        Stored s;
        HKEY h = nullptr;
        if (RegOpenKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, KEY_QUERY_VALUE, &h) != ERROR_SUCCESS) {
            return s;
        }
        DWORD size = 0;
        // The first query passes no buffer and only learns the size; the second fetches the data
        // into a vector of that size. Only the second one's success sets present.
        if (RegQueryValueExW(h, name, nullptr, &s.type, nullptr, &size) == ERROR_SUCCESS) {
            s.data.resize(size);
            s.present = RegQueryValueExW(h, name, nullptr, &s.type, s.data.data(), &size) ==
                        ERROR_SUCCESS;
        }
        RegCloseKey(h);
        return s;
    }

    // The length of a value's data as the registry keeps it.
    static ULONG StoredLength(const std::wstring& key, const wchar_t* name) {
        using QueryValueKey = LONG(WINAPI*)(HANDLE, UNICODE_STRING*, int, void*, ULONG, ULONG*);
        // The function is looked up in ntdll.dll at run time, so the test needs no import library
        // for it. A failed lookup or a key that can't be opened gives 0, the same as a value with
        // empty data.
        const auto query = reinterpret_cast<QueryValueKey>(
            GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryValueKey"));
        HKEY h = nullptr;
        if (!query ||
            RegOpenKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, KEY_QUERY_VALUE, &h) != ERROR_SUCCESS) {
            return 0;
        }
        UNICODE_STRING value;
        value.Buffer = const_cast<wchar_t*>(name);
        // UNICODE_STRING counts bytes, not characters, and leaves out the terminator: "DownPath"
        // gives 16.
        value.Length = static_cast<USHORT>(wcslen(name) * sizeof(wchar_t));
        value.MaximumLength = value.Length;
        // KEY_VALUE_PARTIAL_INFORMATION: title index, type, data length, data.
        ULONG info[256] = {};
        ULONG got = 0;
        const int kKeyValuePartialInformation = 2;
        // The buffer holds 1024 bytes, 12 of them taken by the three leading fields. Data longer
        // than 1012 bytes makes the call return a nonzero status, and the result is then 0.
        const LONG status = query(h, &value, kKeyValuePartialInformation, info, sizeof info, &got);
        RegCloseKey(h);
        return status == 0 ? info[2] : 0;
    }

    // Stores a value's data exactly as given, below the registry functions.
    static bool SetRawValue(const std::wstring& key, const wchar_t* name, ULONG type,
                            const void* data, ULONG size) {
        using SetValueKey = LONG(WINAPI*)(HANDLE, UNICODE_STRING*, ULONG, ULONG, void*, ULONG);
        // Going to this function directly keeps the layer above from adding a terminator to a
        // string, which the test of unterminated values depends on.
        const auto set = reinterpret_cast<SetValueKey>(
            GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtSetValueKey"));
        HKEY h = nullptr;
        if (!set ||
            RegOpenKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, KEY_SET_VALUE, &h) != ERROR_SUCCESS) {
            return false;
        }
        UNICODE_STRING value;
        value.Buffer = const_cast<wchar_t*>(name);
        value.Length = static_cast<USHORT>(wcslen(name) * sizeof(wchar_t));
        value.MaximumLength = value.Length;
        const LONG status = set(h, &value, 0, type, const_cast<void*>(data), size);
        RegCloseKey(h);
        return status == 0;
    }

    // Creates the key if it is missing, so a test can write before any load has run. A failed
    // ASSERT here leaves only this helper; the calling test carries on, already marked as failed.
    static void Write(const std::wstring& key, const wchar_t* name, DWORD type, const void* data,
                      DWORD size) {
        HKEY h = nullptr;
        ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, 0,
                                                 KEY_ALL_ACCESS, nullptr, &h, nullptr));
        ASSERT_EQ(ERROR_SUCCESS,
                  RegSetValueExW(h, name, 0, type, static_cast<const BYTE*>(data), size));
        RegCloseKey(h);
    }

    // Any failure to open counts as absent, not just a missing key.
    static bool KeyExists(const std::wstring& key) {
        HKEY h = nullptr;
        if (RegOpenKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) {
            return false;
        }
        RegCloseKey(h);
        return true;
    }

    void ExpectDword(const wchar_t* name, DWORD value) {
        SCOPED_TRACE(testing::Message() << "value " << std::string(name, name + wcslen(name)));
        const Stored s = Read(settings_, name);
        ASSERT_TRUE(s.present);
        EXPECT_EQ(static_cast<DWORD>(REG_DWORD), s.type);
        // The size is asserted before the data is read as a DWORD; with a shorter value the next
        // line would read past the end of the vector.
        ASSERT_EQ(4u, s.data.size());
        EXPECT_EQ(value, *reinterpret_cast<const DWORD*>(s.data.data()));
    }
    // The on/off settings are stored as REG_BINARY of exactly one byte, unlike the limits, which
    // are REG_DWORD. Both type and size are checked, so a change of storage format shows up here.
    void ExpectByte(const wchar_t* name, BYTE value) {
        SCOPED_TRACE(testing::Message() << "value " << std::string(name, name + wcslen(name)));
        const Stored s = Read(settings_, name);
        ASSERT_TRUE(s.present);
        EXPECT_EQ(static_cast<DWORD>(REG_BINARY), s.type);
        ASSERT_EQ(1u, s.data.size());
        EXPECT_EQ(value, s.data[0]);
    }

    std::wstring product_;
    std::wstring settings_;
};

// Zero and negative values both mean no limit, which the kernel gets as -1. INT_MAX times 1024
// does not fit an int, so the result has to be capped instead of wrapping round.
TEST(SpeedValue, KilobytesTimes1024OrNoLimit) {
    EXPECT_EQ(1024, KernelSpeedValue(1));
    EXPECT_EQ(4194304, KernelSpeedValue(4096));
    EXPECT_EQ(65535 * 1024, KernelSpeedValue(65535));
    EXPECT_EQ(-1, KernelSpeedValue(0));
    EXPECT_EQ(-1, KernelSpeedValue(-5));
    // A stored value too large for bytes per second stays the largest limit.
    EXPECT_EQ(INT_MAX, KernelSpeedValue(INT_MAX));
}

TEST_F(Registry, LoadCreatesAMissingKeyAndReadsNothing) {
    DownloadConfig config;
    // 77 is a marker: it survives only if a load that finds no value leaves the field alone. The
    // last check shows that loading doesn't write the field back either.
    config.UploadLimit = 77;
    LoadSettings(settings_, config);
    EXPECT_TRUE(KeyExists(settings_));
    EXPECT_EQ(77, config.UploadLimit);
    EXPECT_FALSE(Read(settings_, L"UploadLimit").present);
}

TEST_F(Registry, ResetStoresTheDefaultsAndTheyLoadBack) {
    CreateSettingsKey();
    DownloadConfig config;
    // The settings start away from their defaults so that the reset is visible in each field
    // checked. fileCount is not a setting and must come through unchanged.
    config.UploadLimit = 50;
    config.IsUploadLimit = 1;
    config.DownLoadLimit = 60;
    config.IsDownLoadLimit = 1;
    config.UseP2P = 0;
    config.FileCheck = 0;
    config.UserReport = 1;
    config.shutdownAfterDownload = 1;
    config.fileCount = 3;
    ResetSettings(settings_, config, RecordingKernel());
    EXPECT_EQ(0, config.UploadLimit);
    EXPECT_EQ(0, config.IsUploadLimit);
    EXPECT_EQ(1, config.UseP2P);
    EXPECT_EQ(0, config.shutdownAfterDownload);
    EXPECT_EQ(3, config.fileCount);  // kept
    ExpectDword(L"DownLoadLimit", 0);
    ExpectDword(L"UploadLimit", 0);
    ExpectByte(L"FileCheck", 1);
    ExpectByte(L"UseP2P", 1);
    ExpectByte(L"IsUploadLimit", 0);
    ExpectByte(L"IsDownLoadLimit", 0);
    ExpectByte(L"UserReport", 0);
    // The default upload limit goes to the kernel as it is (0), the download
    // limit not at all.
    EXPECT_EQ(std::vector<int>{0}, g_upload);
    EXPECT_TRUE(g_download.empty());

    DownloadConfig loaded;
    // Both fields start at 0, so the 1 expected below can only have come from the registry.
    loaded.UseP2P = 0;
    loaded.FileCheck = 0;
    LoadSettings(settings_, loaded);
    EXPECT_EQ(1, loaded.UseP2P);
    EXPECT_EQ(1, loaded.FileCheck);
}

TEST_F(Registry, LimitsAreAppliedAlwaysAndStoredWhenSwitchedOn) {
    CreateSettingsKey();
    DownloadConfig config;
    // Switches off: the kernel gets the limits, nothing is stored.
    SaveLimitFlags(settings_, config, 0, 0);
    EXPECT_TRUE(ApplyUploadLimit(settings_, config, 4096, RecordingKernel()));
    EXPECT_TRUE(ApplyDownloadLimit(settings_, config, 65535, RecordingKernel()));
    EXPECT_EQ(std::vector<int>{4194304}, g_upload);
    EXPECT_EQ(std::vector<int>{65535 * 1024}, g_download);
    // With the switch off, the limit reaches neither the registry nor the config; only the kernel
    // hears of it.
    EXPECT_EQ(0, config.UploadLimit);
    EXPECT_FALSE(Read(settings_, L"UploadLimit").present);
    EXPECT_FALSE(Read(settings_, L"DownLoadLimit").present);
    ExpectByte(L"IsUploadLimit", 0);
    ExpectByte(L"IsDownLoadLimit", 0);

    // Switches on: stored; a limit of 0 removes the kernel's limit.
    SaveLimitFlags(settings_, config, 1, 1);
    EXPECT_EQ(1, config.IsUploadLimit);
    EXPECT_EQ(1, config.IsDownLoadLimit);
    // The two forms of a limit part here: the kernel gets -1 for 0, while the registry keeps the
    // plain 0. The lists still hold the values from the first half, hence back() below.
    ApplyUploadLimit(settings_, config, 0, RecordingKernel());
    ApplyDownloadLimit(settings_, config, 300, RecordingKernel());
    EXPECT_EQ(-1, g_upload.back());
    EXPECT_EQ(300 * 1024, g_download.back());
    ExpectDword(L"UploadLimit", 0);
    ExpectDword(L"DownLoadLimit", 300);
    ExpectByte(L"IsUploadLimit", 1);
    ExpectByte(L"IsDownLoadLimit", 1);

    DownloadConfig loaded;
    LoadSettings(settings_, loaded);
    EXPECT_EQ(300, loaded.DownLoadLimit);
    EXPECT_EQ(1, loaded.IsDownLoadLimit);
    EXPECT_EQ(1, loaded.IsUploadLimit);
}

TEST_F(Registry, UserReportIsStoredAsOneByte) {
    DownloadConfig config;
    // No settings key exists at this point, so saving has to create it.
    SaveUserReport(settings_, config, 1);
    EXPECT_EQ(1, config.UserReport);
    ExpectByte(L"UserReport", 1);
}

TEST_F(Registry, AValueOfAnotherSizeLeavesItsField) {
    CreateSettingsKey();
    const DWORD four = 1;
    // The field is one byte but the stored value has four. Its first byte is 1, so even a partial
    // copy would turn the 0 set below into 1. The valid UploadLimit beside it must still load.
    Write(settings_, L"IsUploadLimit", REG_DWORD, &four, sizeof four);
    const DWORD limit = 123;
    Write(settings_, L"UploadLimit", REG_DWORD, &limit, sizeof limit);
    DownloadConfig config;
    config.IsUploadLimit = 0;
    LoadSettings(settings_, config);
    EXPECT_EQ(0, config.IsUploadLimit);
    EXPECT_EQ(123, config.UploadLimit);
}

TEST_F(Registry, ConfiguredLimitsGoToTheKernelOnlyWhenOnAndAbove0) {
    struct Case {
        BYTE isUp;
        int up;
        BYTE isDown;
        int down;
        std::vector<int> upload;
        std::vector<int> download;
    };
    // A limit is sent only if its switch is on and it is above 0, times 1024: 7 becomes 7168. A
    // switched-on limit of 0 or -3 sends nothing at all, not the -1 that ApplyUploadLimit sends
    // for 0.
    const Case cases[] = {
        {0, 100, 0, 200, {}, {}},
        {1, 100, 0, 200, {102400}, {}},
        {0, 100, 1, 200, {}, {204800}},
        {1, 0, 1, 0, {}, {}},
        {1, -3, 1, 7, {}, {7168}},
    };
    for (const auto& c : cases) {
        // SetUp runs once for the whole table, so each row has to empty the lists itself.
        g_upload.clear();
        g_download.clear();
        DownloadConfig config;
        config.IsUploadLimit = c.isUp;
        config.UploadLimit = c.up;
        config.IsDownLoadLimit = c.isDown;
        config.DownLoadLimit = c.down;
        ApplyConfiguredSpeedLimits(config, RecordingKernel());
        EXPECT_EQ(c.upload, g_upload);
        EXPECT_EQ(c.download, g_download);
    }
}

TEST_F(Registry, DownPathIsStoredWithoutTerminatorAndTrimmedWhenLoaded) {
    EXPECT_EQ(L"C:\\", LoadDownPath(product_));  // first start: no value
    EXPECT_TRUE(KeyExists(product_));

    SaveDownPath(product_, L"D:\\游戏");
    const Stored s = Read(product_, L"DownPath");
    ASSERT_TRUE(s.present);
    EXPECT_EQ(static_cast<DWORD>(REG_SZ), s.type);
    EXPECT_EQ(L"D:\\游戏", LoadDownPath(product_));

    // Windows keeps the characters as given, without a terminator (Wine
    // adds one when it stores a string): such a value is read by its length.
    const wchar_t raw[] = {L'E', L':', L'\\', L'G', L'X', L'X'};
    // Only the first four of the six characters are stored, 8 bytes. The next check makes sure no
    // terminator was added, since otherwise the load would not be testing the unterminated case.
    ASSERT_TRUE(SetRawValue(product_, L"DownPath", REG_SZ, raw, 4 * sizeof(wchar_t)));
    ASSERT_EQ(4u * sizeof(wchar_t), StoredLength(product_, L"DownPath"));
    EXPECT_EQ(L"E:\\G", LoadDownPath(product_));

    SaveDownPath(product_, L"  D:\\Games  ");
    EXPECT_EQ(L"D:\\Games", LoadDownPath(product_));
    // Trimming leaves nothing of this value, and an empty path gives the default folder.
    SaveDownPath(product_, L" \t ");
    EXPECT_EQ(L"C:\\", LoadDownPath(product_));

    // 260 characters fit the buffer; a longer value gives the default.
    const std::wstring long260 = L"D:\\" + std::wstring(257, L'x');
    // Three characters plus 257 make exactly 260, the longest path that loads. Two more make 262,
    // and the result is the default, not a shortened path.
    SaveDownPath(product_, long260);
    EXPECT_EQ(long260, LoadDownPath(product_));
    SaveDownPath(product_, long260 + L"yy");
    EXPECT_EQ(L"C:\\", LoadDownPath(product_));

    // Another type is not a folder.
    const DWORD number = 5;
    Write(product_, L"DownPath", REG_DWORD, &number, sizeof number);
    EXPECT_EQ(L"C:\\", LoadDownPath(product_));
}

TEST_F(Registry, SettingsVersion) {
    struct Case {
        const char* what;
        const wchar_t* stored;  // NULL: no value
        bool reset;
    };
    // Any difference from the current version resets the settings, whether the stored one is older
    // or newer; there is no ordering between versions.
    const Case cases[] = {
        {"same version", DOWNLOADER_VERSION, false},
        {"no value", nullptr, true},
        {"older", L"1.0.0.9", true},
        {"newer", L"1.0.1.0", true},
        {"too long for the buffer", L"1.0.0.34803.0000000000000000000000000", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each row starts from an empty tree, otherwise the version written by the row before
        // would still be there for the "no value" row.
        RegDeleteTreeW(HKEY_CURRENT_USER, product_.c_str());
        g_upload.clear();
        CreateSettingsKey();
        if (c.stored) {
            const std::wstring v = c.stored;
            Write(product_, L"Version", REG_SZ, v.c_str(),
                  static_cast<DWORD>((v.size() + 1) * sizeof(wchar_t)));
        }
        const BYTE on = 1;
        // The switch is on in both the registry and the config, so a reset can be seen in each of
        // them separately.
        Write(settings_, L"IsUploadLimit", REG_BINARY, &on, 1);
        DownloadConfig config;
        config.IsUploadLimit = 1;
        config.UploadLimit = 9;
        CheckSettingsVersion(product_, settings_, config, RecordingKernel());
        EXPECT_EQ(c.reset ? 0 : 1, config.IsUploadLimit);
        EXPECT_EQ(c.reset ? 0 : 9, config.UploadLimit);
        ExpectByte(L"IsUploadLimit", c.reset ? 0 : 1);
        // A reset sends the default upload limit to the kernel once, so one recorded call means a
        // reset took place and none means the settings were kept.
        EXPECT_EQ(c.reset ? 1u : 0u, g_upload.size());
        const Stored version = Read(product_, L"Version");
        ASSERT_TRUE(version.present);
        EXPECT_EQ(static_cast<DWORD>(REG_SZ), version.type);
        const std::wstring expected = c.reset || !c.stored ? DOWNLOADER_VERSION : c.stored;
        // The data is read as a C string, so this also relies on the version being stored with its
        // terminator.
        EXPECT_EQ(expected, reinterpret_cast<const wchar_t*>(version.data.data()));
    }
}

}  // namespace
