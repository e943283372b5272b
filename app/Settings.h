// The user's settings in the registry, under HKEY_CURRENT_USER: the save
// folder "DownPath" and the settings version "Version" under the product
// key, and under its Setting subkey the speed limits with their switches
// and three options that are only stored:
//
//   "UploadLimit", "DownLoadLimit"          REG_DWORD, KB/s
//   "IsUploadLimit", "IsDownLoadLimit"      REG_BINARY, 1 byte
//   "UseP2P", "FileCheck", "UserReport"     REG_BINARY, 1 byte
//
// Registry failures are silent: a key that cannot be opened or created
// skips its reads or writes and leaves the values in memory as they are.
// The keys are parameters (the main dialog passes the product key of the
// embedded configuration and that key followed by "\\Setting").
#pragma once

#include <windows.h>

#include <string>

#include "DownloadInfo.h"
#include "DownloadRecords.h"

// The kernel's speed value of a limit of `kb` KB/s: kb x 1024 bytes per
// second when kb >= 1 (at most INT_MAX), -1 (no limit) below 1.
int KernelSpeedValue(int kb);

// Reads the settings values into `config`. Only an existing Setting key is
// read; a missing one is created, empty. A value that is missing, or that
// does not fit its field, leaves the field as it was.
void LoadSettings(const std::wstring& settingsKey, DownloadConfig& config);

// Restores the defaults (keeping the file count), stores them, sets the
// kernel's upload limit to the default (0 bytes per second) and stores the
// default user-feedback option.
void ResetSettings(const std::wstring& settingsKey, DownloadConfig& config,
                   const KernelCalls& kernel = TransferKernel());

// Applies a limit to the kernel whatever its switch, and stores it when
// the switch is on. Always true.
bool ApplyUploadLimit(const std::wstring& settingsKey, DownloadConfig& config, int kb,
                      const KernelCalls& kernel = TransferKernel());
bool ApplyDownloadLimit(const std::wstring& settingsKey, DownloadConfig& config, int kb,
                        const KernelCalls& kernel = TransferKernel());

// Sets both limit switches and stores them.
void SaveLimitFlags(const std::wstring& settingsKey, DownloadConfig& config, BYTE upload,
                    BYTE download);

// Sets the user-feedback option and stores it.
void SaveUserReport(const std::wstring& settingsKey, DownloadConfig& config, BYTE report);

// Stores the save folder as "DownPath" (REG_SZ, its characters without a
// terminating zero).
void SaveDownPath(const std::wstring& productKey, const std::wstring& folder);

// The stored save folder with white space trimmed at both ends, or "C:\\"
// when there is none (missing, not REG_SZ, longer than 261 characters, or
// empty after trimming).
std::wstring LoadDownPath(const std::wstring& productKey);

// The configuration step's limits: each limit whose switch is on and whose
// value is above 0 goes to the kernel as KB x 1024; the others are not
// sent, so the kernel keeps its own setting.
void ApplyConfiguredSpeedLimits(const DownloadConfig& config,
                                const KernelCalls& kernel = TransferKernel());

// The configuration step's version check: when the product key's "Version"
// is missing, unreadable or differs from DOWNLOADER_VERSION (by
// CompareVersion), the settings are reset and "Version" is stored as
// DOWNLOADER_VERSION. A product key that cannot be opened skips the check.
void CheckSettingsVersion(const std::wstring& productKey, const std::wstring& settingsKey,
                          DownloadConfig& config, const KernelCalls& kernel = TransferKernel());
