/*
 * Takes over a window's paint cycle only while it is iconic.
 */
#include "MinimisedIcon.h"

bool PaintIconWhenMinimised(CWnd* wnd, HICON icon) {
    if (!wnd->IsIconic()) return false;
    // Constructed after the check because it validates the update region, which the caller's own
    // painting still needs.
    CPaintDC dc(wnd);
    wnd->SendMessage(WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc.GetSafeHdc()), 0);
    const int cx = ::GetSystemMetrics(SM_CXICON);
    const int cy = ::GetSystemMetrics(SM_CYICON);
    CRect client;
    wnd->GetClientRect(&client);
    dc.DrawIcon((client.Width() - cx + 1) / 2, (client.Height() - cy + 1) / 2, icon);
    return true;
}
