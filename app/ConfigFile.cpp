#include "ConfigFile.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#ifndef GLOG_NO_ABBREVIATED_SEVERITIES
#define GLOG_NO_ABBREVIATED_SEVERITIES
#endif
#include <glog/logging.h>

#include "Version.h"
#include "common.h"

bool ReadConfigText(const std::wstring& path, std::string* text) {
    text->clear();
    FILE* f = _wfopen(path.c_str(), L"rb");
    if (!f) {
        return false;
    }
    char buf[kConfigTextBytes];
    const size_t n = std::fread(buf, 1, sizeof buf, f);
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed) {
        return false;
    }
    // The text is a C string: a NUL byte ends it.
    text->assign(buf, strnlen(buf, n));
    return true;
}

std::string ConfigFileLocalPath(const std::string& url) {
    char temp[MAX_PATH + 1] = {};
    GetTempPathA(MAX_PATH, temp);
    // The URL's last name and extension, as the runtime splits a path. No
    // part can be longer than the URL; as before, a name or an extension
    // longer than a file name may be leaves both out.
    std::vector<char> name(url.size() + 1), ext(url.size() + 1);
    _splitpath(url.c_str(), nullptr, nullptr, name.data(), ext.data());
    if (std::strlen(name.data()) >= _MAX_FNAME || std::strlen(ext.data()) >= _MAX_EXT) {
        name[0] = ext[0] = '\0';
    }
    return std::string(temp) + name.data() + ext.data();
}

namespace {

// The value of a list line: from just after the key and the one character
// that follows it, up to the line feed (a carriage return stays in it).
// `needLineEnd`: without a line feed after the key the line counts as
// missing; otherwise the value then runs to the end of the text.
bool FindListLine(const std::string& text, const char* key, bool needLineEnd,
                  std::string* value) {
    const size_t k = text.find(key);
    if (k == std::string::npos || k == 0) {
        return false;
    }
    size_t end = text.find('\n', k);
    if (end == std::string::npos) {
        if (needLineEnd) {
            return false;
        }
        end = text.size();
    }
    const size_t start = k + std::strlen(key) + 1;
    *value = start < end ? text.substr(start, end - start) : std::string();
    return true;
}

// Stores one list item into its slot; an item that does not fit is refused.
void StoreItem(const std::string& item, const char* list, int file,
               wchar_t (&slot)[kFileSlotChars]) {
    const std::wstring wide = ToWide(item, CP_THREAD_ACP);
    if (wide.size() >= static_cast<size_t>(kFileSlotChars)) {
        LOG(ERROR) << "The item " << file << " of " << list << " is too long.";
        return;
    }
    std::memset(slot, 0, sizeof slot);
    std::wmemcpy(slot, wide.data(), wide.size());
}

// CurUrl and TorrentUrl: an item is taken only when its ';' lies beyond
// the list's first character, so a list that begins with ';' gives nothing.
void TakeItem(const std::string& list, size_t& scan, const char* name, int file,
              wchar_t (&slot)[kFileSlotChars]) {
    const size_t semi = list.find(';', scan);
    if (semi == std::string::npos || semi == 0) {
        return;
    }
    StoreItem(list.substr(scan, semi - scan), name, file, slot);
    scan = semi + 1;
}

// BackupUrl: an empty item leaves its slot alone and moves on.
void TakeBackupItem(const std::string& list, size_t& scan, int file,
                    wchar_t (&slot)[kFileSlotChars]) {
    const size_t semi = list.find(';', scan);
    if (semi == std::string::npos) {
        return;
    }
    if (semi != scan) {
        StoreItem(list.substr(scan, semi - scan), "BackupUrl", file, slot);
    }
    scan = semi + 1;
}

}  // namespace

void ParseConfigText(const std::string& whole, DownloadConfig& config, DownloadFileList& files) {
    const std::string text = whole.substr(0, kConfigTextBytes);

    // The first item is the count, whatever its key.
    const size_t eq = text.find('=');
    const size_t semi = text.find(';');
    if (eq != std::string::npos && eq > 0 && semi != std::string::npos && semi > 0) {
        const std::string digits = semi > eq ? text.substr(eq + 1, semi - eq - 1) : std::string();
        int count = std::atoi(digits.c_str());
        if (static_cast<unsigned>(count) >= 8) {
            count = 1;
        }
        config.fileCount = count;
        files.fileCount = count == 0 ? 1 : count;
    } else {
        LOG(ERROR) << "The count of file is error!";
    }

    std::string curList;
    if (!FindListLine(text, "CurUrl", true, &curList)) {
        LOG(ERROR) << "The format 0f CurUrl in the file is error!";
        curList.clear();
    }
    std::string backupList;
    const bool haveBackup = FindListLine(text, "BackupUrl", false, &backupList);
    std::string torrentList;
    if (!FindListLine(text, "TorrentUrl", true, &torrentList)) {
        LOG(ERROR) << "The format 0f TorrentUrl in the file is error!";
        torrentList.clear();
    }

    size_t curScan = 0;
    size_t torrentScan = 0;
    size_t backupScan = 0;
    for (int i = 0; i < config.fileCount && i < kPackageFileSlots; ++i) {
        TakeItem(curList, curScan, "CurUrl", i, files.curUrl[i]);
        TakeItem(torrentList, torrentScan, "TorrentUrl", i, files.torrentUrl[i]);
        if (haveBackup) {
            TakeBackupItem(backupList, backupScan, i, files.backupUrl[i]);
        }
    }
}

ConfigItemResult ReadConfigItem(const std::string& whole, const char* key, size_t maxBytes,
                                std::string* value) {
    const std::string text = whole.substr(0, kConfigTextBytes);
    value->clear();
    const size_t k = text.find(key);
    if (k == std::string::npos) {
        return CONFIG_ITEM_MISSING;
    }
    const size_t eq = text.find('=', k);
    if (eq == std::string::npos) {
        return CONFIG_ITEM_NO_EQUALS;
    }
    const size_t end = text.find(';', eq);
    if (end == std::string::npos) {
        return CONFIG_ITEM_NO_END;
    }
    if (end - eq - 1 > maxBytes) {
        return CONFIG_ITEM_TOO_LONG;
    }
    *value = text.substr(eq + 1, end - eq - 1);
    return CONFIG_ITEM_OK;
}

bool ReadAnnouncedVersion(const std::string& text, std::wstring* version) {
    version->clear();
    std::string value;
    switch (ReadConfigItem(text, "DownLoaderVersion", kConfigVersionMax, &value)) {
    case CONFIG_ITEM_OK:
        *version = ToWide(value, CP_THREAD_ACP);
        return true;
    case CONFIG_ITEM_MISSING:
        LOG(ERROR) << "Config file is error,have no item of DownLoaderVersion.";
        break;
    case CONFIG_ITEM_NO_EQUALS:
        LOG(ERROR) << "Config file is error,have no '=' after item for DownLoaderVersion.";
        break;
    case CONFIG_ITEM_NO_END:
        LOG(ERROR) << "Config file is error,have no ';' end of item for DownLoaderVersion.";
        break;
    case CONFIG_ITEM_TOO_LONG:
        LOG(ERROR) << "Config file is error,the item DownLoaderVersion is too long.";
        break;
    }
    return false;
}

bool IsNewerVersionAnnounced(const std::string& text) {
    std::wstring announced;
    return ReadAnnouncedVersion(text, &announced) &&
           CompareVersion(announced, DOWNLOADER_VERSION) > 0;
}

std::wstring ReadDownloaderUrl(const std::string& text) {
    std::string value;
    const ConfigItemResult r = ReadConfigItem(text, "DownLoaderUrl", kConfigUrlMax, &value);
    if (r == CONFIG_ITEM_TOO_LONG) {
        LOG(ERROR) << "Config file is error,the item DownLoaderUrl is too long.";
    }
    return r == CONFIG_ITEM_OK ? ToWide(value, CP_THREAD_ACP) : std::wstring();
}
