/*
 * Finds the handler for a message or command by walking the tables from the object's own class
 * towards CCmdTarget, and runs command handlers through OnCmdMsg.
 */
#include "MessageMap.h"

IMPLEMENT_DYNAMIC(CCmdTarget, CObject)

const fw::MessageMap* CCmdTarget::GetThisMessageMap() {
    // The root table holds just the terminator, whose null handler stops the entry loop in
    // FindEntry.
    static const fw::MessageEntry entries[] = {{fw::EntryKind::Message, 0, 0, 0, 0, nullptr}};
    static const fw::MessageMap map = {nullptr, entries};
    return &map;
}

const fw::MessageMap* CCmdTarget::GetMessageMap() const { return GetThisMessageMap(); }

const fw::MessageEntry* CCmdTarget::FindEntry(fw::EntryKind kind, UINT message, UINT code,
                                              UINT id) const {
    // The virtual call starts at the most derived class, so its entries win over those of its
    // bases.
    for (const fw::MessageMap* map = GetMessageMap(); map; map = map->base ? map->base() : nullptr) {
        for (const fw::MessageEntry* e = map->entries; e->handler; ++e) {
            if (e->kind != kind) continue;
            switch (kind) {
            case fw::EntryKind::Message:
            case fw::EntryKind::ReflectedMessage:
                if (e->message == message) return e;
                break;
            case fw::EntryKind::Command:
                if (e->code == code && id >= e->firstId && id <= e->lastId) return e;
                break;
            case fw::EntryKind::ReflectedCommand:
                // No id is compared, because the control is looking up its own notification.
                if (e->code == code) return e;
                break;
            }
        }
    }
    return nullptr;
}

BOOL CCmdTarget::OnCmdMsg(UINT id, int code) {
    const fw::MessageEntry* e = FindEntry(fw::EntryKind::Command, WM_COMMAND, code, id);
    if (!e) return FALSE;
    e->handler(this, WM_COMMAND, MAKEWPARAM(id, code), 0);
    // TRUE means a handler ran; CDialog::OnCmdMsg passes the command to the application only on
    // FALSE.
    return TRUE;
}
