// The settings and information dialogs in real windows, driven by their
// own controls' messages: what they show of the owner's settings and
// table, and what their buttons hand back. The owner here stores the
// settings with the real registry functions under a key of the test's own
// and records the kernel's speed limits.

#include <gtest/gtest.h>

#include <windows.h>
#include <commctrl.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "DlgDownloadShow.h"
#include "Settings.h"
#include "resource.h"
#include "twInformation.h"
#include "twSettings.h"

namespace {

// Drives the settings and information dialogs as live windows and checks the result dialog's
// helper functions without a window. A test opens a dialog on a fake owner, sends messages to its
// controls, then compares the controls, the owner's config, the registry values and the recorded
// kernel calls. The fake owner forwards to the real settings functions, so a button press runs the
// whole path down to the registry, with only the kernel replaced. The two vectors here are shared
// by all tests, so a test that compares them must start from empty ones.
std::vector<int> g_upload;
std::vector<int> g_download;

// The lambdas capture nothing, so they record into the file-level vectors. The table is a
// function-local static, so the returned reference stays valid after the call.
const KernelCalls& RecordingKernel() {
    static const KernelCalls calls = {nullptr, nullptr, nullptr, nullptr,
                                      [](int v) { g_upload.push_back(v); },
                                      [](int v) { g_download.push_back(v); }};
    return calls;
}

// Plays both roles the dialogs need: SettingsOwner for the settings dialog and InformationSource
// for the information dialog. Its data members are public so that tests can set up and inspect
// state directly.
class Owner : public SettingsOwner, public InformationSource {
public:
    explicit Owner(std::wstring settingsKey) : key(std::move(settingsKey)) { table.Clear(); }

    // The reference is const, so the dialog reads the live config but has to go through the
    // setters below to change it.
    const DownloadConfig& GetDownloadConfig() const override { return config; }
    bool ApplyUploadLimit(int kb) override {
        // The leading :: is required. Inside the class the plain name finds this member first,
        // which takes one argument, and the call would not compile.
        return ::ApplyUploadLimit(key, config, kb, RecordingKernel());
    }
    bool ApplyDownloadLimit(int kb) override {
        return ::ApplyDownloadLimit(key, config, kb, RecordingKernel());
    }
    void SaveLimitFlags(BYTE upload, BYTE download) override {
        ::SaveLimitFlags(key, config, upload, download);
    }
    void SaveUserReport(BYTE report) override { ::SaveUserReport(key, config, report); }
    void ResetSettings() override {
        ++resets;
        ::ResetSettings(key, config, RecordingKernel());
    }
    // Changes the config in memory only; unlike the limit setters it writes nothing to the
    // registry here.
    BOOL SetShutdownAfterDownload(BYTE shutdown) override {
        config.shutdownAfterDownload = shutdown;
        return TRUE;
    }
    HICON GetMainIcon() const override {
        // Loads from the running executable's own resources, so the test program has to link the
        // resource that holds IDR_MAINFRAME.
        return LoadIconW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDR_MAINFRAME));
    }
    DownloadInfoTable GetDownloadInfo() override {
        // Counts how often the table is asked for. The table goes out by value, so a caller works
        // on a snapshot that later changes to the member cannot reach.
        ++infoCopies;
        return table;
    }

    std::wstring key;
    DownloadConfig config;
    DownloadInfoTable table;
    int resets = 0;
    int infoCopies = 0;
};

// Returns at most 255 characters, because the buffer also holds the terminator. The buffer starts
// zeroed, so a read that fails gives an empty string.
std::wstring Text(HWND dialog, int id) {
    wchar_t buffer[256] = {};
    GetDlgItemTextW(dialog, id, buffer, 256);
    return buffer;
}

// An id that matches no control also reads as unchecked, since the send then returns 0.
bool Checked(HWND dialog, int id) {
    return SendDlgItemMessageW(dialog, id, BM_GETCHECK, 0, 0) == BST_CHECKED;
}

bool Enabled(HWND dialog, int id) { return IsWindowEnabled(GetDlgItem(dialog, id)) != FALSE; }

// BM_CLICK imitates a mouse press and release on the button. The message is sent, not posted, so
// the dialog's handler has finished when this returns and the result can be checked at once.
void Click(HWND dialog, int id) { SendDlgItemMessageW(dialog, id, BM_CLICK, 0, 0); }

std::pair<int, int> SpinRange(HWND dialog, int id) {
    // The -1 start values show up in a failed comparison if the control never answers, as the
    // ranges expected in the tests begin at 0.
    int low = -1, high = -1;
    SendDlgItemMessageW(dialog, id, UDM_GETRANGE32, reinterpret_cast<WPARAM>(&low),
                        reinterpret_cast<LPARAM>(&high));
    return {low, high};
}

// One registry value as read back. The present flag keeps a missing value apart from a stored
// zero, which the apply test depends on.
struct Stored {
    bool present = false;
    DWORD type = 0;
    std::vector<BYTE> data;
};

class SettingsDialog : public testing::Test {
protected:
    void SetUp() override {
        const auto* info = testing::UnitTest::GetInstance()->current_test_info();
        // The process id and test name make the key unique, so test programs running side by side
        // do not touch each other's values. Widening the name character by character works because
        // test names are plain ASCII.
        product_ = L"Software\\KzTests\\Dialogs-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                   std::wstring(info->name(), info->name() + strlen(info->name()));
        // Clears anything an interrupted run with the same process id and test name left behind.
        // The result is ignored because the key is normally absent.
        RegDeleteTreeW(HKEY_CURRENT_USER, product_.c_str());
        owner_ = std::make_unique<Owner>(product_ + L"\\Setting");
        // The first configuration load of a run makes the settings key.
        LoadSettings(owner_->key, owner_->config);
        // The recorders outlive the fixture. Calls left from an earlier test would break the exact
        // comparisons later on.
        g_upload.clear();
        g_download.clear();
    }
    void TearDown() override {
        // The dialog goes first because it works on a raw pointer to the owner and the owner's key
        // is about to be deleted.
        dialog_.reset();
        RegDeleteTreeW(HKEY_CURRENT_USER, product_.c_str());
    }

    // Creates the dialog modeless, so control returns to the test instead of staying in a modal
    // loop. A failed creation is only recorded, and the handle returned is then null.
    HWND Open() {
        dialog_ = std::make_unique<CtwSettings>(nullptr, owner_.get());
        EXPECT_TRUE(dialog_->Create(CtwSettings::IDD));
        // Shown explicitly, because several tests judge closing by IsWindowVisible, which would be
        // false from the start for a hidden window.
        dialog_->ShowWindow(SW_SHOW);
        return dialog_->m_hWnd;
    }

    // Sets the text directly, which works on a disabled edit too and is not held to the edit's
    // typing limit.
    void SetEdit(HWND dialog, int id, const wchar_t* text) { SetDlgItemTextW(dialog, id, text); }

    // Reads in two steps: the first query asks only for type and size, the second fills a buffer
    // of that size. A missing key and a missing value both come back as present == false.
    Stored Read(const wchar_t* name) const {
        Stored s;
        HKEY h = nullptr;
        if (RegOpenKeyExW(HKEY_CURRENT_USER, owner_->key.c_str(), 0, KEY_QUERY_VALUE, &h) !=
            ERROR_SUCCESS) {
            return s;
        }
        DWORD size = 0;
        if (RegQueryValueExW(h, name, nullptr, &s.type, nullptr, &size) == ERROR_SUCCESS) {
            s.data.resize(size);
            s.present = RegQueryValueExW(h, name, nullptr, &s.type, s.data.data(), &size) ==
                        ERROR_SUCCESS;
        }
        RegCloseKey(h);
        return s;
    }

    void ExpectDword(const wchar_t* name, DWORD value) const {
        SCOPED_TRACE(testing::Message() << "value " << std::string(name, name + wcslen(name)));
        const Stored s = Read(name);
        // A failed ASSERT leaves only this helper, not the calling test. The presence and size
        // checks have to come before the cast below, which reads four bytes.
        ASSERT_TRUE(s.present);
        EXPECT_EQ(static_cast<DWORD>(REG_DWORD), s.type);
        ASSERT_EQ(4u, s.data.size());
        EXPECT_EQ(value, *reinterpret_cast<const DWORD*>(s.data.data()));
    }
    void ExpectByte(const wchar_t* name, BYTE value) const {
        SCOPED_TRACE(testing::Message() << "value " << std::string(name, name + wcslen(name)));
        const Stored s = Read(name);
        ASSERT_TRUE(s.present);
        // The one-byte flags are stored as REG_BINARY, while the limits checked by ExpectDword are
        // REG_DWORD.
        EXPECT_EQ(static_cast<DWORD>(REG_BINARY), s.type);
        ASSERT_EQ(1u, s.data.size());
        EXPECT_EQ(value, s.data[0]);
    }

    std::wstring product_;
    // Declared before dialog_, so it is destroyed after it; the dialog keeps a raw pointer to this
    // object.
    std::unique_ptr<Owner> owner_;
    std::unique_ptr<CtwSettings> dialog_;
};

TEST_F(SettingsDialog, ShowsTheOwnersSettings) {
    struct Case {
        BYTE upSwitch;
        int upKb;
        BYTE downSwitch;
        int downKb;
        BYTE shutdown;
        BYTE userReport;
    };
    // The second case has the download switch off with 7 stored: the number still appears, in a
    // disabled edit. The third shows 131072 in full although the spin stops at 4096, so opening
    // the dialog must not clamp the text.
    for (const Case c : {Case{0, 0, 0, 0, 0, 0}, Case{1, 300, 0, 7, 1, 1}, Case{0, 12, 1, 131072, 0, 0}}) {
        SCOPED_TRACE(testing::Message() << "upload " << int(c.upSwitch) << "/" << c.upKb
                                        << " download " << int(c.downSwitch) << "/" << c.downKb);
        // Written straight into the config, bypassing the registry: the dialog has to show what
        // the owner holds in memory.
        owner_->config.IsUploadLimit = c.upSwitch;
        owner_->config.UploadLimit = c.upKb;
        owner_->config.IsDownLoadLimit = c.downSwitch;
        owner_->config.DownLoadLimit = c.downKb;
        owner_->config.shutdownAfterDownload = c.shutdown;
        owner_->config.UserReport = c.userReport;
        HWND d = Open();
        ASSERT_NE(nullptr, d);
        wchar_t caption[32] = {};
        GetWindowTextW(d, caption, 32);
        EXPECT_EQ(std::wstring(L"设置"), caption);
        EXPECT_EQ(c.upSwitch != 0, Checked(d, IDC_SET_UPLOAD_CHECK));
        EXPECT_EQ(c.upSwitch != 0, Enabled(d, IDC_SET_UPLOAD_EDIT));
        EXPECT_EQ(c.upSwitch != 0, Enabled(d, IDC_SET_UPLOAD_SPIN));
        EXPECT_EQ(std::to_wstring(c.upKb), Text(d, IDC_SET_UPLOAD_EDIT));
        EXPECT_EQ(c.downSwitch != 0, Checked(d, IDC_SET_DOWNLOAD_CHECK));
        EXPECT_EQ(c.downSwitch != 0, Enabled(d, IDC_SET_DOWNLOAD_EDIT));
        EXPECT_EQ(c.downSwitch != 0, Enabled(d, IDC_SET_DOWNLOAD_SPIN));
        EXPECT_EQ(std::to_wstring(c.downKb), Text(d, IDC_SET_DOWNLOAD_EDIT));
        EXPECT_EQ(c.shutdown != 0, Checked(d, IDC_SET_SHUTDOWN_CHECK));
        // The feedback box is never set from the stored option, and stays disabled.
        EXPECT_FALSE(Checked(d, IDC_SET_FEEDBACK_CHECK));
        EXPECT_FALSE(Enabled(d, IDC_SET_FEEDBACK_CHECK));
        EXPECT_EQ(std::make_pair(0, 4096), SpinRange(d, IDC_SET_UPLOAD_SPIN));
        EXPECT_EQ(std::make_pair(0, 4096), SpinRange(d, IDC_SET_DOWNLOAD_SPIN));
        // The typing limits count characters, not kilobytes: up to four digits for upload and six
        // for download, just enough for the 131072 of the third case.
        EXPECT_EQ(4u, SendDlgItemMessageW(d, IDC_SET_UPLOAD_EDIT, EM_GETLIMITTEXT, 0, 0));
        EXPECT_EQ(6u, SendDlgItemMessageW(d, IDC_SET_DOWNLOAD_EDIT, EM_GETLIMITTEXT, 0, 0));
        // Each case needs a new window, since the controls are compared with the config as it
        // stood when the dialog opened.
        dialog_.reset();
    }
}

// Starts from the default config with both switches off. After the first click the download edit
// must still be disabled, which shows that the two switches work independently.
TEST_F(SettingsDialog, SwitchesEnableTheirEditAndSpin) {
    HWND d = Open();
    Click(d, IDC_SET_UPLOAD_CHECK);
    EXPECT_TRUE(Checked(d, IDC_SET_UPLOAD_CHECK));
    EXPECT_TRUE(Enabled(d, IDC_SET_UPLOAD_EDIT));
    EXPECT_TRUE(Enabled(d, IDC_SET_UPLOAD_SPIN));
    EXPECT_FALSE(Enabled(d, IDC_SET_DOWNLOAD_EDIT));
    Click(d, IDC_SET_DOWNLOAD_CHECK);
    EXPECT_TRUE(Enabled(d, IDC_SET_DOWNLOAD_EDIT));
    EXPECT_TRUE(Enabled(d, IDC_SET_DOWNLOAD_SPIN));
    Click(d, IDC_SET_UPLOAD_CHECK);
    EXPECT_FALSE(Checked(d, IDC_SET_UPLOAD_CHECK));
    EXPECT_FALSE(Enabled(d, IDC_SET_UPLOAD_EDIT));
    EXPECT_FALSE(Enabled(d, IDC_SET_UPLOAD_SPIN));
}

// Apply: the kernel limits (bytes per second), what is stored, and the
// dialog closing.
TEST_F(SettingsDialog, ApplyPassesTheLimitsOn) {
    struct Case {
        const char* name;
        bool upOn;
        const wchar_t* upText;
        bool downOn;
        const wchar_t* downText;
        int kernelUp, kernelDown;
        int storedUp, storedDown;  // -1: not stored
    };
    // Kernel values are KB times 1024 after capping: 5000 becomes 4096, giving 4194304, and 131072
    // becomes 65535, giving 67107840. An enabled limit of 0 reaches the kernel as -1, while a
    // disabled switch sends the cap itself. In the last case the empty upload edit keeps the
    // config's 0, so the kernel gets -1 and 0 is stored, while 12 passes through as 12288.
    const Case cases[] = {
        {"both switches off: the caps, nothing stored", false, L"100", false, L"200",
         4096 * 1024, 65535 * 1024, -1, -1},
        {"0 with the switch on: no limit, 0 stored", true, L"0", true, L"0", -1, -1, 0, 0},
        {"above the caps", true, L"5000", true, L"131072", 4096 * 1024, 65535 * 1024, 4096, 65535},
        {"within the caps", true, L"64", true, L"300", 64 * 1024, 300 * 1024, 64, 300},
        {"an edit that is not a number keeps its value", true, L"", true, L"12", -1,
         12 * 1024, 0, 12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Deletes what the previous case stored; otherwise an old UploadLimit would fail the "not
        // stored" checks. Loading then makes the key again, and the config is put back to its
        // defaults so that both switches start off.
        RegDeleteTreeW(HKEY_CURRENT_USER, owner_->key.c_str());
        LoadSettings(owner_->key, owner_->config);
        owner_->config = DownloadConfig();
        g_upload.clear();
        g_download.clear();
        HWND d = Open();
        // The default is off, so a single click turns a switch on. A second one would turn it off
        // again.
        if (c.upOn) Click(d, IDC_SET_UPLOAD_CHECK);
        if (c.downOn) Click(d, IDC_SET_DOWNLOAD_CHECK);
        Click(d, IDC_SET_SHUTDOWN_CHECK);
        SetEdit(d, IDC_SET_UPLOAD_EDIT, c.upText);
        SetEdit(d, IDC_SET_DOWNLOAD_EDIT, c.downText);
        Click(d, IDC_SET_APPLY);
        EXPECT_FALSE(IsWindowVisible(d)) << "apply closes the dialog";
        // Comparing with a one-element vector also proves that apply called the kernel exactly
        // once for each direction.
        EXPECT_EQ(std::vector<int>{c.kernelUp}, g_upload);
        EXPECT_EQ(std::vector<int>{c.kernelDown}, g_download);
        // The switch bytes are stored in every case, even when the limit itself is not.
        ExpectByte(L"IsUploadLimit", c.upOn ? 1 : 0);
        ExpectByte(L"IsDownLoadLimit", c.downOn ? 1 : 0);
        ExpectByte(L"UserReport", 0);
        if (c.storedUp < 0) {
            EXPECT_FALSE(Read(L"UploadLimit").present);
        } else {
            ExpectDword(L"UploadLimit", c.storedUp);
        }
        if (c.storedDown < 0) {
            EXPECT_FALSE(Read(L"DownLoadLimit").present);
        } else {
            ExpectDword(L"DownLoadLimit", c.storedDown);
        }
        // The shutdown box was clicked in each case, so the choice must arrive in the owner's
        // config whatever the limits were.
        EXPECT_EQ(1, owner_->config.shutdownAfterDownload);
        dialog_.reset();
    }
}

TEST_F(SettingsDialog, RestoreDefaultsWidensTheSpinsAndStoresTheDefaults) {
    // The limits, switches and shutdown flag start away from zero, so a restore that skipped one
    // of them would show. The file count belongs to the download run and serves as the value that
    // must survive.
    owner_->config.IsUploadLimit = 1;
    owner_->config.UploadLimit = 77;
    owner_->config.IsDownLoadLimit = 1;
    owner_->config.DownLoadLimit = 88;
    owner_->config.shutdownAfterDownload = 1;
    owner_->config.fileCount = 3;
    HWND d = Open();
    Click(d, IDC_SET_RESTORE);
    EXPECT_TRUE(IsWindowVisible(d)) << "the dialog stays open";
    EXPECT_EQ(1, owner_->resets);
    for (int id : {IDC_SET_UPLOAD_CHECK, IDC_SET_DOWNLOAD_CHECK, IDC_SET_SHUTDOWN_CHECK,
                   IDC_SET_FEEDBACK_CHECK}) {
        EXPECT_FALSE(Checked(d, id)) << id;
    }
    for (int id : {IDC_SET_UPLOAD_EDIT, IDC_SET_UPLOAD_SPIN, IDC_SET_DOWNLOAD_EDIT,
                   IDC_SET_DOWNLOAD_SPIN}) {
        EXPECT_FALSE(Enabled(d, id)) << id;
    }
    EXPECT_EQ(L"0", Text(d, IDC_SET_UPLOAD_EDIT));
    EXPECT_EQ(L"0", Text(d, IDC_SET_DOWNLOAD_EDIT));
    // These ranges differ from the 0 to 4096 that both spins have when the dialog opens, so the
    // restore handler sets its own.
    EXPECT_EQ(std::make_pair(0, 9999), SpinRange(d, IDC_SET_UPLOAD_SPIN));
    EXPECT_EQ(std::make_pair(0, 4000), SpinRange(d, IDC_SET_DOWNLOAD_SPIN));
    ExpectDword(L"DownLoadLimit", 0);
    ExpectDword(L"UploadLimit", 0);
    // FileCheck and UseP2P have no box checked in this dialog test, yet the restore writes them
    // too, with a default of 1 where the other stored values become 0.
    ExpectByte(L"FileCheck", 1);
    ExpectByte(L"UseP2P", 1);
    ExpectByte(L"IsUploadLimit", 0);
    ExpectByte(L"IsDownLoadLimit", 0);
    ExpectByte(L"UserReport", 0);
    // The braces make a vector holding one 0, not an empty one: exactly one upload call with the
    // value 0. The download side must get no call at all.
    EXPECT_EQ(std::vector<int>{0}, g_upload) << "the restore's own upload call";
    EXPECT_TRUE(g_download.empty());
    EXPECT_EQ(3, owner_->config.fileCount);
}

TEST_F(SettingsDialog, EnterAndEscapeDoNothingTheCancelButtonCloses) {
    HWND d = Open();
    // These commands carry a zero lParam, whereas a click on a button sends its window handle
    // there. The same IDCANCEL must therefore be ignored here but close the dialog when it comes
    // from the button below.
    SendMessageW(d, WM_COMMAND, IDOK, 0);
    SendMessageW(d, WM_COMMAND, IDCANCEL, 0);
    EXPECT_TRUE(IsWindowVisible(d));
    EXPECT_TRUE(g_upload.empty());
    Click(d, IDCANCEL);
    EXPECT_FALSE(IsWindowVisible(d));
    EXPECT_TRUE(g_upload.empty()) << "取消 changes nothing";
    // Apply stores this byte whatever the switches say, so its absence shows that cancelling did
    // not go through the apply path.
    EXPECT_FALSE(Read(L"IsUploadLimit").present);
}

class InformationDialog : public testing::Test {
protected:
    void SetUp() override { owner_.table.Clear(); }

    // The window is not shown, unlike the settings dialog: the list answers messages while hidden,
    // and no test here checks visibility.
    HWND Open() {
        dialog_ = std::make_unique<CtwInformation>(nullptr, &owner_);
        EXPECT_TRUE(dialog_->Create(CtwInformation::IDD));
        return dialog_->m_hWnd;
    }

    static std::wstring Cell(HWND list, int item, int column) {
        wchar_t buffer[300] = {};
        // The item index travels in wParam, so the structure needs only the column and the buffer.
        // At most 299 characters come back.
        LVITEMW lv = {};
        lv.iSubItem = column;
        lv.pszText = buffer;
        lv.cchTextMax = 300;
        SendMessageW(list, LVM_GETITEMTEXTW, item, reinterpret_cast<LPARAM>(&lv));
        return buffer;
    }

    // The arguments follow the order of the list's columns after the leading row number, so a call
    // reads like the expected row.
    static void Row(DownloadInfoRow& row, const wchar_t* link, const wchar_t* status,
                    const wchar_t* done, const wchar_t* size, const wchar_t* time,
                    const wchar_t* speed) {
        wcscpy(row.link, link);
        wcscpy(row.status, status);
        wcscpy(row.downloaded, done);
        wcscpy(row.size, size);
        wcscpy(row.elapsed, time);
        wcscpy(row.speed, speed);
    }

    Owner owner_{L""};
    std::unique_ptr<CtwInformation> dialog_;
};

TEST_F(InformationDialog, ListsEachRowOfTheRunOnce) {
    owner_.table.count = 3;
    Row(owner_.table.rows[0], L"http://127.0.0.1/a.zip", L"Finished", L"1.00MB", L"1.00MB",
        L"00:00:04", L"256KB");
    Row(owner_.table.rows[1], L"http://127.0.0.1/b.zip", L"Downloading", L"512KB", L"2.00MB",
        L"00:00:02", L"128KB");
    Row(owner_.table.rows[2], L"http://127.0.0.1/c.zip", L"NULL", L"0", L"0", L"00:00:00", L"0KB");
    HWND d = Open();
    ASSERT_NE(nullptr, d);
    HWND list = GetDlgItem(d, IDC_INFO_LIST);
    wchar_t caption[32] = {};
    GetWindowTextW(d, caption, 32);
    EXPECT_EQ(std::wstring(L"下载信息"), caption);
    EXPECT_EQ(L"URL连接下载信息(若采用分段下载，则代表分段信息)", Text(d, IDC_INFO_CAPTION));
    // The view type is a field of several bits within the style, so it has to be masked out before
    // comparing.
    EXPECT_EQ(LVS_REPORT, GetWindowLongW(list, GWL_STYLE) & LVS_TYPEMASK);
    const DWORD ex = static_cast<DWORD>(SendMessageW(list, LVM_GETEXTENDEDLISTVIEWSTYLE, 0, 0));
    // Only the two styles of interest are compared; other extended bits may be set without failing
    // the test.
    EXPECT_EQ(static_cast<DWORD>(LVS_EX_FULLROWSELECT | LVS_EX_GRIDLINES),
              ex & (LVS_EX_FULLROWSELECT | LVS_EX_GRIDLINES));

    const wchar_t* headings[] = {L"序号", L"链接", L"状态", L"已下载", L"文件大小", L"花费时间",
                                 L"平均速度"};
    const int widths[] = {30, 180, 50, 90, 90, 90, 120};
    for (int c = 0; c < 7; ++c) {
        wchar_t text[32] = {};
        LVCOLUMNW col = {};
        // The mask selects which members the control fills in. Without LVCF_WIDTH or LVCF_FMT the
        // checks below would compare the zeros from the initializer.
        col.mask = LVCF_TEXT | LVCF_WIDTH | LVCF_FMT;
        col.pszText = text;
        col.cchTextMax = 32;
        ASSERT_TRUE(SendMessageW(list, LVM_GETCOLUMNW, c, reinterpret_cast<LPARAM>(&col))) << c;
        EXPECT_EQ(std::wstring(headings[c]), text);
        EXPECT_EQ(widths[c], col.cx) << c;
        EXPECT_EQ(LVCFMT_LEFT, col.fmt & LVCFMT_JUSTIFYMASK) << c;
    }
    // Column indexes run from 0 to 6, so asking for index 7 must fail.
    EXPECT_FALSE(SendMessageW(list, LVM_GETCOLUMNW, 7, 0)) << "seven columns";

    ASSERT_EQ(3, SendMessageW(list, LVM_GETITEMCOUNT, 0, 0));
    // The first column is the row index plus one and the last is the row's speed with "/S" added,
    // so 256KB becomes 256KB/S. The other cells are copied unchanged, including the literal status
    // text "NULL".
    const std::vector<std::vector<std::wstring>> expected = {
        {L"1", L"http://127.0.0.1/a.zip", L"Finished", L"1.00MB", L"1.00MB", L"00:00:04", L"256KB/S"},
        {L"2", L"http://127.0.0.1/b.zip", L"Downloading", L"512KB", L"2.00MB", L"00:00:02", L"128KB/S"},
        {L"3", L"http://127.0.0.1/c.zip", L"NULL", L"0", L"0", L"00:00:00", L"0KB/S"},
    };
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 7; ++c) {
            EXPECT_EQ(expected[r][c], Cell(list, r, c)) << "row " << r << " column " << c;
        }
    }
    // Filled once: a later change of the table does not reach the open list.
    owner_.table.count = 4;
    // Runs the dialog's painting once more after the count was raised to 4. Neither a fourth row
    // nor a second request for the table may result.
    SendMessageW(d, WM_PAINT, 0, 0);
    EXPECT_EQ(3, SendMessageW(list, LVM_GETITEMCOUNT, 0, 0));
    EXPECT_EQ(1, owner_.infoCopies);
}

TEST_F(InformationDialog, NoRunGivesAnEmptyList) {
    HWND d = Open();
    ASSERT_NE(nullptr, d);
    EXPECT_EQ(0, SendMessageW(GetDlgItem(d, IDC_INFO_LIST), LVM_GETITEMCOUNT, 0, 0));
}

// The result is cut at 19 characters after the suffix is added. 17 characters plus "/S" fit
// exactly, while a 19-character speed would need 21 and loses the whole suffix.
TEST(InformationSpeedCell, AppendsPerSecondWithinNineteenCharacters) {
    EXPECT_EQ(std::wstring(L"0KB/S"), static_cast<const wchar_t*>(CtwInformation::SpeedCell(L"0KB")));
    EXPECT_EQ(std::wstring(L"1234567890123456789"),
              static_cast<const wchar_t*>(CtwInformation::SpeedCell(L"1234567890123456789")));
    EXPECT_EQ(std::wstring(L"12345678901234567/S"),
              static_cast<const wchar_t*>(CtwInformation::SpeedCell(L"12345678901234567")));
}

// ---- the result dialog's texts and its installer -------------------------------

DownloadFileList FileList(std::vector<std::pair<int, const wchar_t*>> files, int finished) {
    DownloadFileList list;
    list.Init();
    // Takes the full size of the input, while the loop below fills no more than kPackageFileSlots
    // entries.
    list.fileCount = static_cast<int>(files.size());
    // Passed in by the test, not counted from the statuses, so the two can be set independently.
    list.finishedCount = finished;
    for (size_t i = 0; i < files.size() && i < kPackageFileSlots; ++i) {
        list.status[i] = files[i].first;
        wcscpy_s(list.savedPath[i], files[i].second);
    }
    return list;
}

// All four files are listed although the finished count is 2, so the text follows fileCount. The
// unknown status 99 still gets its block, just without a status word, and an empty list gives an
// empty text.
TEST(ResultDialog, OneBlockPerFileWithItsStatusWord) {
    const DownloadFileList list =
        FileList({{FILE_OK, L"C:\\Games\\a.exe"}, {FILE_FAILED, L"C:\\Games\\b.pak"},
                  {FILE_NOT_STARTED, L"C:\\Games\\c.pak"}, {99, L"C:\\Games\\d.pak"}}, 2);
    EXPECT_EQ(std::wstring(CDlgDownloadShow::MakeResultText(list, L"奥瓦尔德").GetString()),
              L"奥瓦尔德安装包下载成功\r\n保存路径:C:\\Games\\a.exe\r\n"
              L"奥瓦尔德安装包下载失败\r\n保存路径:C:\\Games\\b.pak\r\n"
              L"奥瓦尔德安装包未开始\r\n保存路径:C:\\Games\\c.pak\r\n"
              L"奥瓦尔德安装包\r\n保存路径:C:\\Games\\d.pak\r\n");
    EXPECT_EQ(std::wstring(CDlgDownloadShow::MakeResultText(FileList({}, 0), L"VKE").GetString()),
              L"");
}

TEST(ResultDialog, TextsEndAt1023Characters) {
    // The limit is 1023 characters with longer text cut, not rejected. 1022, 1023 and 1024 test
    // both sides of the edge, and 5000 goes far past it.
    const struct {
        size_t length, kept;
    } cases[] = {{0, 0}, {1022, 1022}, {1023, 1023}, {1024, 1023}, {5000, 1023}};
    for (const auto& c : cases) {
        // A non-ASCII character makes sure the limit counts wide characters and not bytes.
        const std::wstring text(c.length, L'\x4e2d');
        EXPECT_EQ(std::wstring(FormatText1024(L"%s", text.c_str()).GetString()),
                  text.substr(0, c.kept))
            << c.length;
    }
}

// The second flag matters only when the first is true; an incomplete download gives the same note
// in both of its rows.
TEST(ResultDialog, NoteByTheTwoFlags) {
    struct Case {
        BOOL all, same;
        const wchar_t* note;
    } cases[] = {
        {TRUE, TRUE, L"文件已下载完毕,请进行游戏安装..."},
        {TRUE, FALSE, L"文件已下载完毕，需移动到同一目录后进行安装！"},
        {FALSE, TRUE, L"文件未下载完全，无法进行安装！请退出后重新进行续传下载..."},
        {FALSE, FALSE, L"文件未下载完全，无法进行安装！请退出后重新进行续传下载..."},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(std::wstring(CDlgDownloadShow::ResultNote(c.all, c.same)), c.note)
            << c.all << " " << c.same;
    }
}

// The expected value is an index into the file list, or -1 when nothing qualifies. The match is
// case-sensitive and needs .exe at the very end of the path: for C:\G.exe\setup the text from the
// last dot is .exe\setup, so it does not count. Only entries below the finished count qualify, so
// with a count of 1 the b.exe at index 1 is passed over.
TEST(ResultDialog, InstallStartsTheFirstFinishedExe) {
    struct Case {
        const char* what;
        std::vector<std::pair<int, const wchar_t*>> files;
        int finished;
        int installer;
    } cases[] = {
        {"the second of two", {{FILE_OK, L"C:\\G\\a.pak"}, {FILE_OK, L"C:\\G\\setup.exe"}}, 2, 1},
        {"only the first of two", {{FILE_OK, L"C:\\G\\a.exe"}, {FILE_OK, L"C:\\G\\b.exe"}}, 2, 0},
        {"upper case is not it", {{FILE_OK, L"C:\\G\\SETUP.EXE"}, {FILE_OK, L"C:\\G\\b.Exe"}}, 2, -1},
        {"a longer extension", {{FILE_OK, L"C:\\G\\setup.exe.bak"}, {FILE_OK, L"C:\\G\\a.exes"}}, 2, -1},
        {"a dot in the folder only", {{FILE_OK, L"C:\\G.exe\\setup"}}, 1, -1},
        {"no extension", {{FILE_OK, L"C:\\G\\setupexe"}}, 1, -1},
        {"past the finished count", {{FILE_OK, L"C:\\G\\a.pak"}, {FILE_NOT_STARTED, L"C:\\G\\b.exe"}}, 1, -1},
        {"a bare name", {{FILE_OK, L"setup.exe"}}, 1, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CDlgDownloadShow::FindInstaller(FileList(c.files, c.finished)), c.installer)
            << c.what;
    }
}

}  // namespace
