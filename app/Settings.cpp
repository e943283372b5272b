/*
 * Moves the user's options between the registry, a DownloadConfig in memory and the transfer
 * kernel. OpenKey and CreateKey turn a registry failure into a null handle, and callers skip their
 * registry work on null, so memory and kernel can change even when nothing is stored.
 * CheckSettingsVersion may call ResetSettings, which overwrites the configuration, so limits sent
 * to the kernel before that check may not match the values held after it. Limits are kept in KB
 * and converted only on their way to the kernel.
 */
#include "Settings.h"

#include <climits>
#include <cstdint>
#include <cwctype>

#include "Version.h"
#include "common.h"

namespace {

// Opens an existing key only. Writers that use this instead of CreateKey store nothing when the
// key is absent.
HKEY OpenKey(const std::wstring& key, REGSAM access) {
    HKEY h = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, access, &h) != ERROR_SUCCESS) {
        return nullptr;
    }
    return h;
}

// Opens the key or creates it when missing; `disposition` tells the caller which of the two
// happened, and is left untouched on failure.
HKEY CreateKey(const std::wstring& key, REGSAM access, DWORD* disposition = nullptr) {
    HKEY h = nullptr;
    DWORD d = 0;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, 0, access, nullptr, &h, &d) !=
        ERROR_SUCCESS) {
        return nullptr;
    }
    if (disposition) {
        *disposition = d;
    }
    return h;
}

// A negative value keeps its bit pattern as a DWORD, so reading it back into an int gives the same
// number.
void SetDword(HKEY h, const wchar_t* name, int value) {
    const DWORD v = static_cast<DWORD>(value);
    RegSetValueExW(h, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
}

void SetByte(HKEY h, const wchar_t* name, BYTE value) {
    RegSetValueExW(h, name, 0, REG_BINARY, &value, 1);
}

// Reads a value into `field` with the field's own size; the field changes
// only when the registry hands over the value.
template <typename T>
void Query(HKEY h, const wchar_t* name, T& field) {
    // The local copy shields the field from a failed call, which may leave the buffer in an
    // undefined state. It starts from the field's value, so a stored value shorter than the field
    // replaces only the bytes it supplies. One that is longer fails with ERROR_MORE_DATA.
    T value = field;
    DWORD size = sizeof value;
    if (RegQueryValueExW(h, name, nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size) ==
        ERROR_SUCCESS) {
        field = value;
    }
}

// One of the two limits: its field, switch, value name and kernel entry.
bool ApplyLimit(const std::wstring& settingsKey, int kb, BYTE enabled, int& field,
                const wchar_t* name, void (*setLimit)(int)) {
    // The kernel gets the converted figure even with the switch off. Field and registry get the
    // raw KB value, and only with the switch on, so otherwise they keep the last limit accepted.
    setLimit(KernelSpeedValue(kb));
    if (!enabled) {
        return true;
    }
    field = kb;
    // The field is already set, so the new limit holds in memory even if the key cannot be opened.
    if (HKEY h = OpenKey(settingsKey, KEY_WRITE)) {
        SetDword(h, name, field);
        RegCloseKey(h);
    }
    return true;
}

bool IsBlank(wchar_t c) {
    return std::iswspace(static_cast<wint_t>(c)) != 0;
}

}  // namespace

int KernelSpeedValue(int kb) {
    if (kb < 1) {
        return -1;
    }
    // The product is formed in 64 bits because it can exceed an int: 100 gives 102400 and 2097151
    // gives 2147482624, but 2097152 would give 2147483648 and is capped at 2147483647.
    const int64_t bytes = static_cast<int64_t>(kb) * 1024;
    return bytes > INT_MAX ? INT_MAX : static_cast<int>(bytes);
}

void LoadSettings(const std::wstring& settingsKey, DownloadConfig& config) {
    DWORD disposition = 0;
    HKEY h = CreateKey(settingsKey, KEY_ALL_ACCESS, &disposition);
    if (!h) {
        return;
    }
    // A key just created has no values to read, so the configuration keeps what the caller put
    // there.
    if (disposition == REG_OPENED_EXISTING_KEY) {
        Query(h, L"UploadLimit", config.UploadLimit);
        Query(h, L"IsUploadLimit", config.IsUploadLimit);
        Query(h, L"DownLoadLimit", config.DownLoadLimit);
        Query(h, L"IsDownLoadLimit", config.IsDownLoadLimit);
        Query(h, L"UseP2P", config.UseP2P);
        Query(h, L"FileCheck", config.FileCheck);
        Query(h, L"UserReport", config.UserReport);
    }
    RegCloseKey(h);
}

void ResetSettings(const std::wstring& settingsKey, DownloadConfig& config,
                   const KernelCalls& kernel) {
    // The file count is not a user setting, so it is carried across SetDefaults, whatever that
    // call does to it.
    const int fileCount = config.fileCount;
    config.SetDefaults();
    config.fileCount = fileCount;
    if (HKEY h = OpenKey(settingsKey, KEY_WRITE)) {
        SetDword(h, L"DownLoadLimit", config.DownLoadLimit);
        SetDword(h, L"UploadLimit", config.UploadLimit);
        SetByte(h, L"FileCheck", config.FileCheck);
        SetByte(h, L"UseP2P", config.UseP2P);
        SetByte(h, L"IsUploadLimit", config.IsUploadLimit);
        SetByte(h, L"IsDownLoadLimit", config.IsDownLoadLimit);
        RegCloseKey(h);
    }
    // The default limit itself, 0: the kernel takes it as no limit.
    kernel.setUploadSpeedLimit(config.UploadLimit * 1024);
    // This sets the option in memory to 0 as well, whatever SetDefaults gave it, and creates the
    // key if it is missing.
    SaveUserReport(settingsKey, config, 0);
}

bool ApplyUploadLimit(const std::wstring& settingsKey, DownloadConfig& config, int kb,
                      const KernelCalls& kernel) {
    // Switch, field, value name and kernel entry must all belong to the same direction; ApplyLimit
    // cannot notice a mixed set.
    return ApplyLimit(settingsKey, kb, config.IsUploadLimit, config.UploadLimit, L"UploadLimit",
                      kernel.setUploadSpeedLimit);
}

bool ApplyDownloadLimit(const std::wstring& settingsKey, DownloadConfig& config, int kb,
                        const KernelCalls& kernel) {
    return ApplyLimit(settingsKey, kb, config.IsDownLoadLimit, config.DownLoadLimit,
                      L"DownLoadLimit", kernel.setDownloadSpeedLimit);
}

void SaveLimitFlags(const std::wstring& settingsKey, DownloadConfig& config, BYTE upload,
                    BYTE download) {
    // The kernel is not called here, so a limit already in force stays until one of the functions
    // that send limits runs.
    config.IsUploadLimit = upload;
    config.IsDownLoadLimit = download;
    if (HKEY h = OpenKey(settingsKey, KEY_WRITE)) {
        SetByte(h, L"IsUploadLimit", upload);
        SetByte(h, L"IsDownLoadLimit", download);
        RegCloseKey(h);
    }
}

void SaveUserReport(const std::wstring& settingsKey, DownloadConfig& config, BYTE report) {
    config.UserReport = report;
    if (HKEY h = CreateKey(settingsKey, KEY_SET_VALUE)) {
        SetByte(h, L"UserReport", report);
        RegCloseKey(h);
    }
}

void SaveDownPath(const std::wstring& productKey, const std::wstring& folder) {
    if (HKEY h = CreateKey(productKey, KEY_WRITE | KEY_QUERY_VALUE)) {
        // The byte count leaves out the terminator: "D:\" is stored as 6 bytes. LoadDownPath is
        // written to cope with that.
        RegSetValueExW(h, L"DownPath", 0, REG_SZ, reinterpret_cast<const BYTE*>(folder.data()),
                       static_cast<DWORD>(folder.size() * sizeof(wchar_t)));
        RegCloseKey(h);
    }
}

std::wstring LoadDownPath(const std::wstring& productKey) {
    std::wstring folder;
    // Loading goes through CreateKey too, so a missing product key comes into being here, without
    // a value.
    if (HKEY h = CreateKey(productKey, KEY_WRITE | KEY_QUERY_VALUE)) {
        // The stored characters carry no terminator, so the zeroed buffer
        // keeps one character more than it offers. It offers 261: Wine
        // counts a terminator it adds itself, so a folder of 260 characters
        // still fits there.
        wchar_t buffer[262] = {};
        DWORD size = 261 * sizeof(wchar_t);
        DWORD type = 0;
        if (RegQueryValueExW(h, L"DownPath", nullptr, &type, reinterpret_cast<BYTE*>(buffer),
                             &size) == ERROR_SUCCESS &&
            type == REG_SZ) {
            // The assignment stops at the first zero character, so values stored with or without a
            // terminator read the same.
            folder = buffer;
        }
        RegCloseKey(h);
    }
    size_t first = 0;
    size_t last = folder.size();
    // The two indexes close in on the text without passing each other. For two blanks, "D:\dl" and
    // one blank, first becomes 2 and last 7, and five characters are kept. An empty or all-blank
    // value ends with first equal to last and yields the default folder.
    while (first < last && IsBlank(folder[first])) {
        ++first;
    }
    while (last > first && IsBlank(folder[last - 1])) {
        --last;
    }
    return first == last ? std::wstring(L"C:\\") : folder.substr(first, last - first);
}

void ApplyConfiguredSpeedLimits(const DownloadConfig& config, const KernelCalls& kernel) {
    // Requiring a value above 0 means KernelSpeedValue cannot return its -1 here, so this function
    // never lifts a limit.
    if (config.IsUploadLimit && config.UploadLimit > 0) {
        kernel.setUploadSpeedLimit(KernelSpeedValue(config.UploadLimit));
    }
    if (config.IsDownLoadLimit && config.DownLoadLimit > 0) {
        kernel.setDownloadSpeedLimit(KernelSpeedValue(config.DownLoadLimit));
    }
}

void CheckSettingsVersion(const std::wstring& productKey, const std::wstring& settingsKey,
                          DownloadConfig& config, const KernelCalls& kernel) {
    HKEY h = CreateKey(productKey, KEY_WRITE | KEY_QUERY_VALUE);
    if (!h) {
        return;
    }
    // Only 32 of the 33 characters are offered to the registry, so the last one stays zero and
    // ends the text. A longer stored version fails to read and counts as a mismatch.
    wchar_t stored[33] = {};
    DWORD size = 32 * sizeof(wchar_t);
    const bool read = RegQueryValueExW(h, L"Version", nullptr, nullptr,
                                       reinterpret_cast<BYTE*>(stored), &size) == ERROR_SUCCESS;
    // The order matters: CompareVersion runs only on a buffer that was read successfully.
    if (!read || CompareVersion(stored, DOWNLOADER_VERSION) != 0) {
        // The reset comes before the version is written, so a run that ends between the two
        // repeats the reset next time.
        ResetSettings(settingsKey, config, kernel);
        const std::wstring version = DOWNLOADER_VERSION;
        RegSetValueExW(h, L"Version", 0, REG_SZ, reinterpret_cast<const BYTE*>(version.c_str()),
                       static_cast<DWORD>((version.size() + 1) * sizeof(wchar_t)));
    }
    RegCloseKey(h);
}
