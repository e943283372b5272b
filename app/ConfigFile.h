// The configuration file that the configuration server publishes for the
// product: how many package files there are, where each file's zipped
// torrent lies, and which downloader version is current.
//
// Only the file's first 1024 bytes count. The first item's value (between
// the first '=' and the first ';') is the file count, whatever its key;
// "DownLoaderVersion" and "DownLoaderUrl" are key=value items ended by ';';
// "CurUrl", "BackupUrl" and "TorrentUrl" are lines whose value lists one
// ';'-ended URL per file:
//
//   FileCount=3;
//   DownLoaderVersion=1.0.0.34803;
//   DownLoaderUrl=http://host/bin/Downloader.exe;
//   CurUrl=http://host/a.exe;http://host/b.pak;http://host/c.pak;
//   BackupUrl=...;...;...;
//   TorrentUrl=http://host/a.exe.zip;http://host/b.pak.zip;http://host/c.pak.zip;
#pragma once

#include <cstddef>
#include <string>

#include "DownloadRecords.h"

// Bytes of the file that are read.
constexpr std::size_t kConfigTextBytes = 1024;
// Longest "DownLoaderVersion" and "DownLoaderUrl" values, in bytes.
constexpr std::size_t kConfigVersionMax = 63;
constexpr std::size_t kConfigUrlMax = 255;

// The first 1024 bytes of the downloaded file (up to a NUL byte, which ends
// the text). False when the file cannot be opened or read.
bool ReadConfigText(const std::wstring& path, std::string* text);

// Where the configuration file is stored: the temporary folder followed by
// the file name and extension of its URL (as `_splitpath_s` splits it).
std::string ConfigFileLocalPath(const std::string& url);

// Reads the file count and the three URL lists of `text` (a file's first
// 1024 bytes; longer texts are cut there) into `config` and `files`, and
// logs each malformed part. A missing count leaves both counts as they were;
// missing lists leave their slots as they were. An item that does not fit
// its slot (259 characters) is refused and logged, not cut.
void ParseConfigText(const std::string& text, DownloadConfig& config, DownloadFileList& files);

// Why a key=value item could not be read.
enum ConfigItemResult {
    CONFIG_ITEM_OK = 0,
    CONFIG_ITEM_MISSING,   // the key does not occur
    CONFIG_ITEM_NO_EQUALS, // no '=' after the key
    CONFIG_ITEM_NO_END,    // no ';' after that '='
    CONFIG_ITEM_TOO_LONG,  // the value is longer than allowed
};

// The value of the key=value item `key` (its first occurrence anywhere in
// the text, the value running from the next '=' to the next ';'), at most
// `maxBytes` bytes long; a longer value is refused, not cut.
ConfigItemResult ReadConfigItem(const std::string& text, const char* key, std::size_t maxBytes,
                                std::string* value);

// The announced downloader version, converted from the thread's ANSI code
// page. A missing or malformed item is logged and gives false.
bool ReadAnnouncedVersion(const std::string& text, std::wstring* version);

// True only when the text announces a version strictly newer than
// DOWNLOADER_VERSION. A missing or malformed version item means no update.
bool IsNewerVersionAnnounced(const std::string& text);

// The new downloader's URL, converted from the thread's ANSI code page;
// empty when the item is missing or malformed, and (with a log line) when
// it is longer than 255 bytes.
std::wstring ReadDownloaderUrl(const std::string& text);
