// The result dialog's texts and its choice of installer, apart from the
// dialog so that they can be checked without a window.
#include "DlgDownloadShow.h"

#include <cstdarg>
#include <string>

CString FormatText1024(const wchar_t* format, ...) {
    wchar_t buffer[1024] = {};
    va_list args;
    va_start(args, format);
    // at most 1023 characters: the last one stays the end of the text
    _vsnwprintf(buffer, 1023, format, args);
    va_end(args);
    return CString(buffer);
}

namespace {

const wchar_t* StatusWord(int status) {
    switch (status) {
    case FILE_OK:
        return L"下载成功";
    case FILE_FAILED:
        return L"下载失败";
    case FILE_NOT_STARTED:
        return L"未开始";
    default:
        return L"";
    }
}

}  // namespace

CString CDlgDownloadShow::MakeResultText(const DownloadFileList& files, const CString& title) {
    CString text;
    for (int i = 0; i < files.fileCount && i < kPackageFileSlots; ++i) {
        text += FormatText1024(L"%s安装包%s\r\n保存路径:%s\r\n", title.GetString(),
                               StatusWord(files.status[i]), files.savedPath[i]);
    }
    return text;
}

const wchar_t* CDlgDownloadShow::ResultNote(BOOL allDownloaded, BOOL sameFolder) {
    if (allDownloaded && sameFolder) {
        return L"文件已下载完毕,请进行游戏安装...";
    }
    return allDownloaded ? L"文件已下载完毕，需移动到同一目录后进行安装！"
                         : L"文件未下载完全，无法进行安装！请退出后重新进行续传下载...";
}

int CDlgDownloadShow::FindInstaller(const DownloadFileList& files) {
    for (int i = 0; i < files.finishedCount && i < kPackageFileSlots; ++i) {
        const std::wstring path = files.savedPath[i];
        const size_t slash = path.find_last_of(L"\\/");
        const size_t dot = path.rfind(L'.');
        if (dot == std::wstring::npos || (slash != std::wstring::npos && dot < slash)) continue;
        if (path.compare(dot, std::wstring::npos, L".exe") == 0) return i;
    }
    return -1;
}

