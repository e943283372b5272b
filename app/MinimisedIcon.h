// The painting of a small dialog of the main window while it is minimised:
// its icon centred on the erased background.
#pragma once

#include <windows.h>

#include "Framework.h"

// Paints `icon` centred in `wnd`'s client area when `wnd` is minimised and
// returns true; false (nothing painted) otherwise, so the caller paints
// as usual.
bool PaintIconWhenMinimised(CWnd* wnd, HICON icon);
