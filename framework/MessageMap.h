// Message maps: each class that handles messages lists them in a table,
//
//     BEGIN_MESSAGE_MAP(CMyDialog, CDialog)
//         ON_WM_PAINT()
//         ON_BN_CLICKED(1002, &CMyDialog::OnBnClickedStart)
//         ON_MESSAGE(WM_USER + 3, &CMyDialog::OnLoadConfiguration)
//     END_MESSAGE_MAP()
//
// and a message that no entry of the class takes is looked up in the table
// of the base class named in BEGIN_MESSAGE_MAP, up to CCmdTarget. Each
// entry is a small function made by the macro from the handler's member
// pointer; the member pointer must have exactly the signature that the
// message passes (see the crackers in namespace fw::msg), so a handler with
// a wrong signature does not compile.
#pragma once

#include <windows.h>

#include <type_traits>

#include "Object.h"

class CCmdTarget;

namespace fw {

enum class EntryKind : unsigned char {
    Message,           // a window message sent to this window
    Command,           // WM_COMMAND: a control notification, menu item or command
    ReflectedMessage,  // WM_DRAWITEM or WM_CTLCOLOR* that the parent hands back to this control
    ReflectedCommand,  // a WM_COMMAND notification of this control that its parent hands back
};

// One message number for the seven WM_CTLCOLOR* messages (the number that
// 16-bit Windows used for its single WM_CTLCOLOR).
constexpr UINT kCtlColorAny = 0x0019;

using Handler = LRESULT (*)(CCmdTarget* target, UINT message, WPARAM wParam, LPARAM lParam);

struct MessageEntry {
    EntryKind kind;
    UINT message;  // Message, ReflectedMessage
    UINT code;     // Command, ReflectedCommand: the notification code
    UINT firstId;  // Command: the range of command or control ids
    UINT lastId;
    Handler handler;  // NULL ends a table
};

struct MessageMap {
    const MessageMap* (*base)();  // NULL for CCmdTarget's
    const MessageEntry* entries;
};

// The message crackers: each calls a member of one exact signature with the
// message's parameters unpacked. The ones of window messages are in Wnd.h.
namespace msg {

template <class T, class C>
LRESULT Void(T* self, void (C::*handler)(), UINT, WPARAM, LPARAM) {
    (self->*handler)();
    return 0;
}

template <class T, class C>
LRESULT Message(T* self, LRESULT (C::*handler)(WPARAM, LPARAM), UINT, WPARAM w, LPARAM l) {
    return (self->*handler)(w, l);
}

}  // namespace msg
}  // namespace fw

// Anything that has a message map: windows and the application object.
class CCmdTarget : public CObject {
    DECLARE_DYNAMIC(CCmdTarget)
public:
    // Runs this object's handler of command `id` with notification `code`;
    // FALSE when its map has none.
    virtual BOOL OnCmdMsg(UINT id, int code);

    // The first matching entry of this object's map chain, or NULL.
    const fw::MessageEntry* FindEntry(fw::EntryKind kind, UINT message, UINT code, UINT id) const;

protected:
    static const fw::MessageMap* GetThisMessageMap();
    virtual const fw::MessageMap* GetMessageMap() const;
};

// In the class declaration. It leaves the access at `protected`.
#define DECLARE_MESSAGE_MAP()                                 \
protected:                                                    \
    static const ::fw::MessageMap* GetThisMessageMap();       \
    const ::fw::MessageMap* GetMessageMap() const override;

#define BEGIN_MESSAGE_MAP(theClass, baseClass)                                        \
    const ::fw::MessageMap* theClass::GetMessageMap() const { return GetThisMessageMap(); } \
    const ::fw::MessageMap* theClass::GetThisMessageMap() {                           \
        using ThisClass = theClass;                                                   \
        using TheBaseClass = baseClass;                                               \
        static_assert(std::is_base_of<TheBaseClass, ThisClass>::value,                \
                      "a message map's base must be a base class");                   \
        static const ::fw::MessageEntry entries[] = {

#define END_MESSAGE_MAP()                                                     \
            {::fw::EntryKind::Message, 0, 0, 0, 0, nullptr}};                 \
        static const ::fw::MessageMap theMap = {&TheBaseClass::GetThisMessageMap, entries}; \
        return &theMap;                                                       \
    }

// One entry whose handler evaluates `call`, in which t_ is the object and
// m_, w_, l_ are the message and its parameters.
#define FW_ENTRY(kind, message, code, firstId, lastId, call)                       \
    {kind, message, code, firstId, lastId,                                          \
     [](::CCmdTarget* t_, UINT m_, WPARAM w_, LPARAM l_) -> LRESULT {             \
         return call;                                                               \
     }},

#define FW_SELF static_cast<ThisClass*>(t_)

// A menu item or command without a control: void handler().
#define ON_COMMAND(id, memberFxn)                                                  \
    FW_ENTRY(::fw::EntryKind::Command, WM_COMMAND, 0, id, id,                      \
             ::fw::msg::Void(FW_SELF, memberFxn, m_, w_, l_))

// A click of button `id`: void handler().
#define ON_BN_CLICKED(id, memberFxn)                                               \
    FW_ENTRY(::fw::EntryKind::Command, WM_COMMAND, BN_CLICKED, id, id,             \
             ::fw::msg::Void(FW_SELF, memberFxn, m_, w_, l_))

// Any message, user messages included: LRESULT handler(WPARAM, LPARAM).
#define ON_MESSAGE(message, memberFxn)                                             \
    FW_ENTRY(::fw::EntryKind::Message, message, 0, 0, 0,                           \
             ::fw::msg::Message(FW_SELF, memberFxn, m_, w_, l_))

// In a control's map: its own notification `code` (such as EN_CHANGE),
// handed back by the parent: void handler(). The parent's map then does
// not see it.
#define ON_CONTROL_REFLECT(code, memberFxn)                                        \
    FW_ENTRY(::fw::EntryKind::ReflectedCommand, WM_COMMAND, code, 0, 0,            \
             ::fw::msg::Void(FW_SELF, memberFxn, m_, w_, l_))
