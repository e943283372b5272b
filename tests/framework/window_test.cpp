// The window framework with real windows: message-map routing and the base
// chain, reflection of control notifications, OnCommand overrides, data
// exchange, subclassing with Default(), and a modal dialog's life.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "Framework.h"
#include "gui.hpp"
#include "window_test_ids.h"

namespace {

using kz::gui::PumpUntil;

// Numbers from WM_APP up are left to applications. The WM_USER range would clash with messages
// that dialogs and controls define for themselves, such as DM_GETDEFID.
constexpr UINT WM_TEST_VALUE = WM_APP + 1;
constexpr UINT WM_TEST_OVERRIDDEN = WM_APP + 2;
constexpr UINT WM_TEST_SCRIPT = WM_APP + 3;

// The program's application object, as the downloader has one.
CWinApp g_app(L"framework_window_test");

// --- routing ---------------------------------------------------------------

class BaseDialog : public CDialog {
public:
    explicit BaseDialog(UINT id = IDD_ROUTING) : CDialog(id) {}
    int sizes = 0;

protected:
    // Counts the message and then hands it on with Default(), so the dialog's own procedure still
    // sees the new size.
    void OnSize(UINT, int, int) {
        ++sizes;
        Default();
    }
    // Not virtual: the derived class has a function of the same name that returns 2. The result of
    // the message therefore tells which class's map entry was used.
    LRESULT OnOverridden(WPARAM, LPARAM) { return 1; }
    DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(BaseDialog, CDialog)
    ON_WM_SIZE()
    ON_MESSAGE(WM_TEST_OVERRIDDEN, &BaseDialog::OnOverridden)
END_MESSAGE_MAP()

class RoutingDialog : public BaseDialog {
public:
    int timers = 0, clicks = 0, menus = 0;
    UINT_PTR lastTimer = 0;
    WPARAM valueW = 0;
    LPARAM valueL = 0;

protected:
    // A Windows timer repeats until it is killed, so the first tick stops it by the id it was
    // given.
    void OnTimer(UINT_PTR id) {
        ++timers;
        lastTimer = id;
        KillTimer(id);
    }
    void OnGo() { ++clicks; }
    void OnMenuItem() { ++menus; }
    LRESULT OnValue(WPARAM w, LPARAM l) {
        valueW = w;
        valueL = l;
        return 1234;
    }
    LRESULT OnOverridden(WPARAM, LPARAM) { return 2; }
    DECLARE_MESSAGE_MAP()
};

// The second argument names the map to search next. WM_TEST_OVERRIDDEN is found here first and
// gives 2, while WM_SIZE has no entry here and goes on to BaseDialog.
BEGIN_MESSAGE_MAP(RoutingDialog, BaseDialog)
    ON_WM_TIMER()
    ON_BN_CLICKED(IDC_GO, &RoutingDialog::OnGo)
    ON_COMMAND(ID_MENU_ITEM, &RoutingDialog::OnMenuItem)
    ON_MESSAGE(WM_TEST_VALUE, &RoutingDialog::OnValue)
    ON_MESSAGE(WM_TEST_OVERRIDDEN, &RoutingDialog::OnOverridden)
END_MESSAGE_MAP()

TEST(MessageMap, EachKindOfEntryReachesItsHandler) {
    RoutingDialog dlg;
    ASSERT_TRUE(dlg.Create(IDD_ROUTING));
    HWND go = ::GetDlgItem(dlg, IDC_GO);

    ::SendMessage(go, BM_CLICK, 0, 0);  // the button sends BN_CLICKED
    // SendMessage returns after the handlers have run, so the count can be checked without pumping
    // messages.
    EXPECT_EQ(1, dlg.clicks);
    // The same control id, but another code in the high word. ON_BN_CLICKED has to match both
    // halves, so the count stays at 1.
    dlg.SendMessage(WM_COMMAND, MAKEWPARAM(IDC_GO, BN_SETFOCUS), reinterpret_cast<LPARAM>(go));
    EXPECT_EQ(1, dlg.clicks) << "another notification of the button is not a click";

    dlg.SendMessage(WM_COMMAND, ID_MENU_ITEM, 0);  // a menu item: no control
    EXPECT_EQ(1, dlg.menus);

    // What OnValue returns must come back through the window procedure as the result of
    // SendMessage, and both parameters must arrive unchanged.
    EXPECT_EQ(1234, dlg.SendMessage(WM_TEST_VALUE, 5, 6));
    EXPECT_EQ(5u, dlg.valueW);
    EXPECT_EQ(6, dlg.valueL);

    dlg.SetTimer(7, 1);
    // WM_TIMER comes through the message queue, unlike the sent messages above, so the test has to
    // pump until it arrives.
    EXPECT_TRUE(PumpUntil([&] { return dlg.timers > 0; }));
    EXPECT_EQ(7u, dlg.lastTimer);
    dlg.DestroyWindow();
}

TEST(MessageMap, DerivedEntriesWinAndTheBaseChainTakesTheRest) {
    RoutingDialog derived;
    BaseDialog base;
    ASSERT_TRUE(derived.Create(IDD_ROUTING));
    ASSERT_TRUE(base.Create(IDD_ROUTING));

    EXPECT_EQ(2, derived.SendMessage(WM_TEST_OVERRIDDEN));
    EXPECT_EQ(1, base.SendMessage(WM_TEST_OVERRIDDEN));

    // Creating the dialog may already have sent WM_SIZE, so the test compares with the count
    // before the resize instead of expecting an exact number.
    int before = derived.sizes;
    derived.SetWindowPos(nullptr, 0, 0, 300, 200, SWP_NOMOVE | SWP_NOZORDER);
    EXPECT_GT(derived.sizes, before) << "WM_SIZE is only in the base class's map";

    // In no map at all: the dialog's own procedure answers.
    CString caption;
    derived.GetWindowText(caption);
    EXPECT_STREQ(L"框架测试", caption);

    derived.DestroyWindow();
    base.DestroyWindow();
}

// --- reflection --------------------------------------------------------------

class DrawnButton : public CButton {
public:
    int draws = 0;
    // Windows sends WM_DRAWITEM to the parent of an owner-drawn button. This override runs because
    // the framework passes it back to the control, and the solid green lets the test recognise the
    // result by a single pixel.
    void DrawItem(LPDRAWITEMSTRUCT item) override {
        ++draws;
        CBrush green(RGB(0, 160, 0));
        ::FillRect(item->hDC, &item->rcItem, green);
    }
};

class ColouredEdit : public CEdit {
public:
    // A member, because Windows paints the background with the brush after CtlColor has returned
    // its handle. A local brush would be gone by then.
    CBrush brush{RGB(10, 200, 30)};
    int changes = 0;

protected:
    HBRUSH CtlColor(CDC*, UINT) { return brush; }
    void OnChange() { ++changes; }
    DECLARE_MESSAGE_MAP()
};

// Both entries take messages that Windows addresses to the parent. They let the control answer for
// itself, so a dialog needs no code for its colour or its changes.
BEGIN_MESSAGE_MAP(ColouredEdit, CEdit)
    ON_WM_CTLCOLOR_REFLECT()
    ON_CONTROL_REFLECT(EN_CHANGE, &ColouredEdit::OnChange)
END_MESSAGE_MAP()

class ReflectingDialog : public CDialog {
public:
    ReflectingDialog() : CDialog(IDD_ROUTING) {}
    DrawnButton drawn;
    ColouredEdit edit;
    HBRUSH brushForBound = nullptr;
    HBRUSH brushForPlain = nullptr;
    std::vector<std::pair<UINT, int>> commands;  // what reached this dialog's map

    // Logs the pair before routing it, so commands that no map entry handles are recorded too. A
    // notification the control has taken must not get this far.
    BOOL OnCmdMsg(UINT id, int code) override {
        commands.emplace_back(id, code);
        return CDialog::OnCmdMsg(id, code);
    }

protected:
    void DoDataExchange(CDataExchange* dx) override {
        DDX_Control(dx, IDC_DRAWN, drawn);
        DDX_Control(dx, IDC_BOUND_EDIT, edit);
    }
    // The base is called first because its result already holds the control's own answer. The
    // brush is then noted by control id, without changing what Windows receives.
    HBRUSH OnCtlColor(CDC* dc, CWnd* control, UINT kind) {
        HBRUSH brush = CDialog::OnCtlColor(dc, control, kind);
        if (control->GetDlgCtrlID() == IDC_BOUND_EDIT) brushForBound = brush;
        if (control->GetDlgCtrlID() == IDC_PLAIN_EDIT) brushForPlain = brush;
        return brush;
    }
    DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(ReflectingDialog, CDialog)
    ON_WM_CTLCOLOR()
END_MESSAGE_MAP()

TEST(Reflection, DrawItemAndCtlColorReachTheControlsThemselves) {
    ReflectingDialog dlg;
    ASSERT_TRUE(dlg.Create(IDD_ROUTING));
    dlg.Invalidate();
    kz::gui::PaintNow(dlg);

    EXPECT_GT(dlg.drawn.draws, 0);
    kz::gui::Pixels button = kz::gui::Pixels::Read(dlg.drawn);
    EXPECT_EQ(RGB(0, 160, 0), button.At(button.Width() / 2, button.Height() / 2));

    // The parent's handler gets the control's own brush from the base; an
    // unbound control gets the default one.
    EXPECT_EQ(static_cast<HBRUSH>(dlg.edit.brush), dlg.brushForBound);
    EXPECT_NE(nullptr, dlg.brushForPlain);
    // Two different brushes show that the bound edit's colour is not applied to its unbound
    // neighbour.
    EXPECT_NE(dlg.brushForBound, dlg.brushForPlain);
    CRect client;
    dlg.edit.GetClientRect(&client);
    kz::gui::Pixels edit = kz::gui::Pixels::Read(dlg.edit);
    EXPECT_EQ(RGB(10, 200, 30), edit.At(client.right - 3, client.Height() / 2));
    dlg.DestroyWindow();
}

TEST(Reflection, ANotificationTheControlTakesDoesNotReachTheParent) {
    ReflectingDialog dlg;
    ASSERT_TRUE(dlg.Create(IDD_ROUTING));
    // Searches the log for one pair, since the dialog may have recorded other notifications, for
    // example while it was being created.
    auto reached = [&](UINT id, int code) {
        for (const auto& c : dlg.commands) {
            if (c.first == id && c.second == code) return true;
        }
        return false;
    };

    ::SetDlgItemText(dlg, IDC_BOUND_EDIT, L"changed");
    // Setting the text makes the edit send EN_CHANGE before the call returns. OnChange counts it
    // and the reflected entry consumes it, so the dialog's log has no such pair.
    EXPECT_EQ(1, dlg.edit.changes);
    EXPECT_FALSE(reached(IDC_BOUND_EDIT, EN_CHANGE));

    ::SetDlgItemText(dlg, IDC_PLAIN_EDIT, L"changed");
    // The plain edit has no object with a reflecting entry, so the same notification goes on to
    // the dialog. The bound edit's count stays at 1.
    EXPECT_TRUE(reached(IDC_PLAIN_EDIT, EN_CHANGE));
    EXPECT_EQ(1, dlg.edit.changes);
    dlg.DestroyWindow();
}

// --- OnCommand ---------------------------------------------------------------

// Like the main window: Enter, Esc and the close request do nothing; only
// its own exit command ends it.
class HidingDialog : public CDialog {
public:
    HidingDialog() : CDialog(IDD_NO_BUTTONS) {}
    int cancels = 0;
    std::vector<std::pair<WPARAM, LPARAM>> seen;

    // Each command is logged before it is filtered, so the test can see the ones that are
    // swallowed. TRUE means handled, and CDialog::OnCommand, which leads to the map and OnCancel,
    // is not called. A zero l means no control sent it; a real OK or Cancel button passes its
    // window handle and goes through.
    BOOL OnCommand(WPARAM w, LPARAM l) override {
        seen.emplace_back(w, l);
        if ((LOWORD(w) == IDCANCEL && l == 0) || (w == IDOK && l == 0)) return TRUE;
        return CDialog::OnCommand(w, l);
    }
    void OnCancel() override {
        ++cancels;
        CDialog::OnCancel();
    }

protected:
    DECLARE_MESSAGE_MAP()
};

// Sends the menu command to the same OnCancel that Esc would normally reach. Its id is not IDOK or
// IDCANCEL, so the filter in OnCommand lets it pass.
BEGIN_MESSAGE_MAP(HidingDialog, CDialog)
    ON_COMMAND(ID_MENU_ITEM, &HidingDialog::OnCancel)
END_MESSAGE_MAP()

class CancelCounter : public CDialog {
public:
    CancelCounter() : CDialog(IDD_ROUTING) {}
    int cancels = 0;
    void OnCancel() override {
        ++cancels;
        CDialog::OnCancel();
    }
};

TEST(Routing, AnOnCommandOverrideSwallowsOkAndCancelWithoutAControl) {
    HidingDialog dlg;
    ASSERT_TRUE(dlg.Create(IDD_NO_BUTTONS));
    ASSERT_TRUE(kz::gui::Activate(dlg));
    // Pumps until a command with this id and no control is in the log. Key presses travel through
    // the message queue, so the entry may not be there at once.
    auto saw = [&](WPARAM w) {
        return PumpUntil([&] {
            for (const auto& c : dlg.seen) {
                if (LOWORD(c.first) == LOWORD(w) && c.second == 0) return true;
            }
            return false;
        });
    };

    ASSERT_TRUE(kz::gui::PressKey(VK_ESCAPE));
    EXPECT_TRUE(saw(IDCANCEL));
    ASSERT_TRUE(kz::gui::PressKey(VK_RETURN));
    EXPECT_TRUE(saw(IDOK));
    // Esc has already left an IDCANCEL entry. Without clearing it, the next wait would succeed
    // even if WM_CLOSE had produced nothing.
    dlg.seen.clear();
    dlg.SendMessage(WM_CLOSE);  // the dialog's procedure asks for IDCANCEL
    EXPECT_TRUE(saw(IDCANCEL));
    // Covers Esc, Enter and WM_CLOSE together: all three were seen by OnCommand and none reached
    // OnCancel.
    EXPECT_EQ(0, dlg.cancels);
    EXPECT_TRUE(dlg.IsWindowVisible());

    dlg.SendMessage(WM_COMMAND, ID_MENU_ITEM, 0);
    EXPECT_EQ(1, dlg.cancels);
    EXPECT_FALSE(dlg.IsWindowVisible()) << "EndDialog hides a modeless dialog";
    dlg.DestroyWindow();

    // Without the override, Esc is the dialog's cancel.
    CancelCounter plain;
    ASSERT_TRUE(plain.Create(IDD_ROUTING));
    ASSERT_TRUE(kz::gui::Activate(plain, ::GetDlgItem(plain, IDC_GO)));
    ASSERT_TRUE(kz::gui::PressKey(VK_ESCAPE));
    EXPECT_TRUE(PumpUntil([&] { return plain.cancels == 1; }));
    plain.DestroyWindow();
}

// --- data exchange -----------------------------------------------------------

class ExchangeDialog : public CDialog {
public:
    ExchangeDialog() : CDialog(IDD_ROUTING) {}
    CEdit number;
    CButton go;
    int value = 42;

    // Run modally: type `typed` into the number, press OK, then Cancel.
    const wchar_t* typed = nullptr;
    int oks = 0;

    // Runs in both directions. When the dialog is created it binds the controls and writes 42 into
    // the edit; UpdateData(TRUE) runs it again to read the number back. Binding comes before the
    // text exchange.
    void DoDataExchange(CDataExchange* dx) override {
        DDX_Control(dx, IDC_NUMBER, number);
        DDX_Control(dx, IDC_GO, go);
        DDX_Text(dx, IDC_NUMBER, value);
    }
    // The base call binds the controls that OnScript uses. The script is posted, not sent, so it
    // runs once the message loop is going and not inside the initialisation.
    BOOL OnInitDialog() override {
        CDialog::OnInitDialog();
        if (typed) PostMessage(WM_TEST_SCRIPT);
        return TRUE;
    }
    // Tries the exchange once before the base does, to learn whether OK will end the dialog. The
    // base call still makes the decision.
    void OnOK() override {
        ++oks;
        okEnds = UpdateData(TRUE) != FALSE;  // what CDialog::OnOK will find
        CDialog::OnOK();
    }

protected:
    bool okEnds = false;
    // BM_CLICK is sent, so OnOK has finished and set okEnds by the next line. With "7" it is true
    // and Cancel is left alone. With "seven" it is false, the dialog is still open, and the Cancel
    // click ends DoModal, which would otherwise wait forever.
    LRESULT OnScript(WPARAM, LPARAM) {
        number.SetWindowText(typed);
        ::SendMessage(::GetDlgItem(m_hWnd, IDOK), BM_CLICK, 0, 0);
        if (!okEnds) ::SendMessage(::GetDlgItem(m_hWnd, IDCANCEL), BM_CLICK, 0, 0);
        return 0;
    }
    DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(ExchangeDialog, CDialog)
    ON_MESSAGE(WM_TEST_SCRIPT, &ExchangeDialog::OnScript)
END_MESSAGE_MAP()

TEST(DataExchange, BindsControlsOnceAndReadsIntegers) {
    ExchangeDialog dlg;
    ASSERT_TRUE(dlg.Create(IDD_ROUTING));
    HWND numberWindow = ::GetDlgItem(dlg, IDC_NUMBER);
    ASSERT_EQ(numberWindow, dlg.number.m_hWnd);
    // The lookup by window handle returns the member itself, not a wrapper made for the handle.
    EXPECT_EQ(&dlg.number, CWnd::FromHandlePermanent(numberWindow));
    CString shown;
    dlg.number.GetWindowText(shown);
    EXPECT_STREQ(L"42", shown);

    struct Case {
        const wchar_t* text;
        bool read;
        int value;
    };
    // 1000 marks a value that was not written: a failed read must leave the variable as it was.
    // Spaces around the number are accepted, letters after it are not. 2147483647 is the largest
    // 32-bit int, and 99999999999 must be refused instead of wrapped.
    const Case cases[] = {
        {L"17", true, 17},        {L" 17 ", true, 17},      {L"-5", true, -5},
        {L"2147483647", true, 2147483647},
        {L"abc", false, 1000},    {L"", false, 1000},       {L"12abc", false, 1000},
        {L"99999999999", false, 1000},
    };
    for (const Case& c : cases) {
        dlg.number.SetWindowText(c.text);
        // Set again for each case, or the number from an earlier successful read would hide a
        // wrong write.
        dlg.value = 1000;
        EXPECT_EQ(c.read, dlg.UpdateData(TRUE) != FALSE) << c.text;
        EXPECT_EQ(c.value, dlg.value) << c.text;
        EXPECT_EQ(numberWindow, dlg.number.m_hWnd) << "bound once";
    }
    dlg.DestroyWindow();
}

TEST(DataExchange, OkEndsTheDialogOnlyWithReadableData) {
    ExchangeDialog good;
    good.typed = L"7";
    EXPECT_EQ(IDOK, good.DoModal());
    EXPECT_EQ(7, good.value);

    ExchangeDialog bad;
    bad.typed = L"seven";
    EXPECT_EQ(IDCANCEL, bad.DoModal());
    // OK was pressed once and refused, so it was the Cancel click that ended the dialog, and the
    // value kept its initial 42.
    EXPECT_EQ(1, bad.oks);
    EXPECT_EQ(42, bad.value);
}

// --- subclassing ---------------------------------------------------------------

class RecordingStatic : public CStatic {
public:
    LONG styleSeen = 0;
    bool ownProcedureThen = false;
    int setTexts = 0;

    // A window whose procedure equals that of its class has not been hooked yet. Comparing the two
    // here records the moment of the call, which could not be told afterwards.
    void PreSubclassWindow() override {
        styleSeen = GetStyle();
        ownProcedureThen = ::GetWindowLongPtr(m_hWnd, GWLP_WNDPROC) ==
                           static_cast<LONG_PTR>(::GetClassLongPtr(m_hWnd, GCLP_WNDPROC));
    }

protected:
    // Default() passes on the message being handled, with its original parameters. Without it the
    // static would not store the text, and the test would read back the old caption.
    LRESULT OnSetText(WPARAM, LPARAM) {
        ++setTexts;
        return Default();
    }
    DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(RecordingStatic, CStatic)
    ON_MESSAGE(WM_SETTEXT, &RecordingStatic::OnSetText)
END_MESSAGE_MAP()

TEST(Subclassing, DefaultReachesTheWindowsOwnProcedure) {
    CDialog dlg(IDD_ROUTING);
    ASSERT_TRUE(dlg.Create(IDD_ROUTING));
    HWND labelWindow = ::GetDlgItem(dlg, IDC_LABEL);
    // Kept from before the subclassing, to check later that unsubclassing puts this same procedure
    // back.
    const LONG_PTR classProcedure = static_cast<LONG_PTR>(::GetClassLongPtr(labelWindow, GCLP_WNDPROC));

    // Unbound: a lasting wrapper, no object of its own.
    EXPECT_EQ(nullptr, CWnd::FromHandlePermanent(labelWindow));
    CWnd* wrapper = dlg.GetDlgItem(IDC_LABEL);
    ASSERT_NE(nullptr, wrapper);
    EXPECT_EQ(labelWindow, wrapper->m_hWnd);
    EXPECT_EQ(wrapper, dlg.GetDlgItem(IDC_LABEL));

    RecordingStatic label;
    ASSERT_TRUE(label.SubclassDlgItem(IDC_LABEL, &dlg));
    EXPECT_TRUE(label.ownProcedureThen) << "PreSubclassWindow runs before the window is hooked";
    EXPECT_TRUE(label.styleSeen & WS_VISIBLE);
    // From here on the lookup finds the bound object in place of the earlier wrapper.
    EXPECT_EQ(&label, dlg.GetDlgItem(IDC_LABEL));
    RecordingStatic second;
    EXPECT_FALSE(second.SubclassWindow(labelWindow)) << "a window has one object";

    label.SetWindowText(L"新文字");
    EXPECT_EQ(1, label.setTexts);
    CString text;
    label.GetWindowText(text);
    EXPECT_STREQ(L"新文字", text) << "Default() reached the static's own procedure";

    // Unsubclassing returns the handle and restores the procedure. The text set directly
    // afterwards no longer passes through OnSetText, so the count stays at 1.
    EXPECT_EQ(labelWindow, label.UnsubclassWindow());
    EXPECT_EQ(classProcedure, ::GetWindowLongPtr(labelWindow, GWLP_WNDPROC));
    ::SetWindowText(labelWindow, L"again");
    EXPECT_EQ(1, label.setTexts);

    // Binding is possible again because the window was released above. It is needed here so that
    // destroying the dialog has a bound object to unbind.
    ASSERT_TRUE(label.SubclassWindow(labelWindow));
    dlg.DestroyWindow();
    EXPECT_EQ(nullptr, label.m_hWnd) << "the window's end unbinds its object";
    EXPECT_EQ(nullptr, dlg.m_hWnd);
}

// --- a modal dialog's life -------------------------------------------------------

class LifeDialog : public CDialog {
public:
    explicit LifeDialog(UINT id = IDD_ROUTING) : CDialog(id) {}
    CEdit number;
    int inits = 0;
    bool boundAtInit = false;
    HWND owner = nullptr;
    // Starts as true so that a false result proves OnScript ran and looked at the owner.
    bool ownerEnabled = true;

    BOOL OnInitDialog() override {
        ++inits;
        CDialog::OnInitDialog();
        // Read after the base call, which runs the exchange; before it the edit would still be
        // unbound.
        boundAtInit = number.m_hWnd != nullptr;
        PostMessage(WM_TEST_SCRIPT);
        return TRUE;
    }
    void DoDataExchange(CDataExchange* dx) override { DDX_Control(dx, IDC_NUMBER, number); }

protected:
    // Looks at the owner while the modal loop is running, since it is enabled again by the time
    // DoModal returns. The 42 given to EndDialog becomes DoModal's result.
    LRESULT OnScript(WPARAM, LPARAM) {
        owner = ::GetWindow(m_hWnd, GW_OWNER);
        ownerEnabled = owner && ::IsWindowEnabled(owner);
        EndDialog(42);
        return 0;
    }
    DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(LifeDialog, CDialog)
    ON_MESSAGE(WM_TEST_SCRIPT, &LifeDialog::OnScript)
END_MESSAGE_MAP()

TEST(ModalDialog, RunsFromItsTemplateUntilEndDialog) {
    CDialog main(IDD_NO_BUTTONS);
    ASSERT_TRUE(main.Create(IDD_NO_BUTTONS));
    // LifeDialog is given no parent, so DoModal has to find its owner through the application
    // object.
    g_app.m_pMainWnd = &main;

    LifeDialog life;
    EXPECT_EQ(42, life.DoModal());
    EXPECT_EQ(1, life.inits);
    EXPECT_TRUE(life.boundAtInit) << "OnInitDialog exchanged the data";
    EXPECT_EQ(main.m_hWnd, life.owner) << "without a parent the main window owns it";
    EXPECT_FALSE(life.ownerEnabled) << "and is disabled meanwhile";
    EXPECT_TRUE(main.IsWindowEnabled());
    EXPECT_EQ(nullptr, life.m_hWnd);
    EXPECT_EQ(nullptr, life.number.m_hWnd) << "the controls are unbound with the dialog";

    // The same object runs again.
    EXPECT_EQ(42, life.DoModal());
    // A second run needs the first to have left the object unbound, with no window handle in it or
    // in its edit.
    EXPECT_EQ(2, life.inits);

    // g_app outlives this test, while main is a local. Clearing the pointer keeps later dialogs
    // from taking a destroyed object as their owner.
    g_app.m_pMainWnd = nullptr;
    main.DestroyWindow();

    LifeDialog missing(IDD_MISSING);
    // When the dialog cannot be created, DoModal returns -1 without entering its loop, and
    // OnInitDialog is not called.
    EXPECT_EQ(-1, missing.DoModal());
    EXPECT_EQ(0, missing.inits);
}

}  // namespace
