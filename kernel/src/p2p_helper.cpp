/*
 * Builds the program-wide helper and shuts it down: the destructor runs Stop before it deletes the
 * lock.
 */
#include "p2p_helper.hpp"

namespace kzbt {

CP2PHelper g_p2pHelper;

CP2PHelper::CP2PHelper() { InitializeCriticalSection(&lock); }

CP2PHelper::~CP2PHelper() {
    Stop();
    DeleteCriticalSection(&lock);
}

void CP2PHelper::Stop() {
    // Set before the event is signalled, so a woken worker finds the request.
    stopFlag = true;
    if (wakeEvent) SetEvent(wakeEvent);
    if (workerThread) {
        if (WaitForSingleObject(workerThread, 100) != WAIT_OBJECT_0)
            TerminateThread(workerThread, 0);
        CloseHandle(workerThread);
        workerThread = nullptr;
    }
    if (wakeEvent) {
        CloseHandle(wakeEvent);
        wakeEvent = nullptr;
    }
}

}  // namespace kzbt
