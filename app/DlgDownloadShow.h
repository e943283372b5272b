// CDlgDownloadShow: the result dialog after the last package file. It
// lists each file's outcome and folder; its install button starts the
// first finished ".exe" in its own folder.
#pragma once

#include "DownloadRecords.h"
#include "Framework.h"
#include "KZBT.h"

class CDlgDownloadShow : public CDialog {
    DECLARE_DYNAMIC(CDlgDownloadShow)
public:
    // `files` is read only and must outlive the dialog; `downloader` is the
    // handle the install report names.
    CDlgDownloadShow(const DownloadFileList* files, BOOL allDownloaded, BOOL sameFolder,
                     CWnd* parent, KZBT_HANDLE downloader);
    ~CDlgDownloadShow() override;

    // The result text of `files`, as the dialog's edit shows it.
    static CString MakeResultText(const DownloadFileList& files, const CString& title);
    // The note under the list; the install button is enabled only when both
    // flags are set.
    static const wchar_t* ResultNote(BOOL allDownloaded, BOOL sameFolder);
    // The file the install button starts: the first finished file whose
    // extension is ".exe" exactly (case matters); -1 when there is none.
    static int FindInstaller(const DownloadFileList& files);

protected:
    void DoDataExchange(CDataExchange* dx) override;
    BOOL OnInitDialog() override;
    void OnBnClickedInstall();

    const DownloadFileList* m_files;
    BOOL m_bAllDownloaded;
    BOOL m_bSameFolder;
    KZBT_HANDLE m_hDownloader;
    CEdit m_edit;
    CButton m_btnInstall;
    CStatic m_note;

    DECLARE_MESSAGE_MAP()
};

// "...", formatted into at most 1023 characters.
CString FormatText1024(const wchar_t* format, ...);
