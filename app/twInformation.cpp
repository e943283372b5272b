/*
 * Shows one snapshot of the download table in a report list. Start-up attaches the controls,
 * creates the columns and then writes a row per table entry, so FillList depends on both earlier
 * steps. The table and the icon come through m_source, which may be null: start-up then stops
 * before the columns are made, and painting passes on a null icon.
 */
#include "twInformation.h"

#include <algorithm>
#include <string>

#include "MinimisedIcon.h"
#include "resource.h"

namespace {

constexpr wchar_t kCaptionText[] = L"URL连接下载信息(若采用分段下载，则代表分段信息)";
constexpr size_t kSpeedCellChars = 19;

}  // namespace

IMPLEMENT_DYNAMIC(CtwInformation, CDialog)

BEGIN_MESSAGE_MAP(CtwInformation, CDialog)
    ON_WM_CTLCOLOR()
    ON_WM_PAINT()
    ON_WM_NCHITTEST()
END_MESSAGE_MAP()

CtwInformation::CtwInformation(CWnd* parent, InformationSource* source)
    : CDialog(IDD, parent), m_source(source) {}

CtwInformation::~CtwInformation() = default;

BOOL CtwInformation::OnCommand(WPARAM w, LPARAM l) { return CDialog::OnCommand(w, l); }

void CtwInformation::DoDataExchange(CDataExchange* dx) {
    CDialog::DoDataExchange(dx);
    DDX_Control(dx, IDC_INFO_LIST, m_list);
    DDX_Control(dx, IDC_INFO_CAPTION, m_caption);
}

BOOL CtwInformation::OnInitDialog() {
    CDialog::OnInitDialog();
    if (!m_source) return FALSE;
    SetIcon(m_source->GetMainIcon(), TRUE);
    SetIcon(m_source->GetMainIcon(), FALSE);
    InitListColumns();
    FillList();
    SetWindowText(L"下载信息");
    m_caption.SetWindowText(kCaptionText);
    return TRUE;
}

void CtwInformation::InitListColumns() {
    m_list.ModifyStyle(LVS_TYPEMASK, LVS_REPORT);
    m_list.SetExtendedStyle(m_list.GetExtendedStyle() | LVS_EX_FULLROWSELECT | LVS_EX_GRIDLINES);
    static const struct {
        const wchar_t* heading;
        int width;
    } columns[] = {
        {L"序号", 30},      {L"链接", 180},     {L"状态", 50},      {L"已下载", 90},
        {L"文件大小", 90},  {L"花费时间", 90},  {L"平均速度", 120},
    };
    // The index is both the column's place and its subitem number, so the order of the array must
    // match the cells 0 to 6 that FillList writes.
    int index = 0;
    for (const auto& column : columns) {
        m_list.InsertColumn(index, column.heading, LVCFMT_LEFT, column.width, index);
        ++index;
    }
}

// The suffix counts towards the limit: 17 characters of speed give exactly 19, while 18 give 20
// and lose the final S. The pointer must not be null, since a std::wstring is built from it.
CString CtwInformation::SpeedCell(const wchar_t* speed) {
    std::wstring cell = speed;
    cell += L"/S";
    if (cell.size() > kSpeedCellChars) cell.resize(kSpeedCellChars);
    return CString(cell.c_str());
}

void CtwInformation::FillList() {
    // One copy when the dialog opens: the list does not follow the run.
    const DownloadInfoTable table = m_source->GetDownloadInfo();
    // A negative count gives no rows and a large one stops at kPackageFileSlots, so the row index
    // stays below that number.
    const int rows = std::max(0, std::min(table.count, kPackageFileSlots));
    for (int i = 0; i < rows; ++i) {
        const DownloadInfoRow& row = table.rows[i];
        CString number;
        number.Format(L"%d", i + 1);
        // The list returns the place it used, or -1 on failure. A failed row is left out, and
        // later rows keep their own numbers.
        const int item = m_list.InsertItem(i, number);
        if (item < 0) continue;
        m_list.SetItemText(item, 1, row.link);
        m_list.SetItemText(item, 2, row.status);
        m_list.SetItemText(item, 3, row.downloaded);
        m_list.SetItemText(item, 4, row.size);
        m_list.SetItemText(item, 5, row.elapsed);
        m_list.SetItemText(item, 6, SpeedCell(row.speed));
    }
}

// A message without a control counts as id 0 and takes the default brush. The listed controls get
// a hollow brush, so their background is not filled.
HBRUSH CtwInformation::OnCtlColor(CDC* dc, CWnd* control, UINT kind) {
    switch (control ? control->GetDlgCtrlID() : 0) {
        case IDC_INFO_LIST:
        case IDC_CHECK_FILE:
        case IDC_CHECK_PROGRESS:
        case IDC_CHECK_STATE:
        case IDC_INFO_CAPTION:
            dc->SetBkMode(TRANSPARENT);
            return static_cast<HBRUSH>(::GetStockObject(NULL_BRUSH));
        default:
            return CDialog::OnCtlColor(dc, control, kind);
    }
}

void CtwInformation::OnPaint() {
    if (!PaintIconWhenMinimised(this, m_source ? m_source->GetMainIcon() : nullptr)) {
        CDialog::OnPaint();
    }
}
