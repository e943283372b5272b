// Programs that make the kernel's fault guard write its crash log and
// minidumps at the root of drive C: take this lock, one at a time, so that
// each finds its own log lines and dumps (a named mutex of the Wine prefix).
#pragma once

#include <windows.h>

namespace kztest {

class FaultTestLock {
public:
    FaultTestLock() : mutex_(CreateMutexW(nullptr, FALSE, L"kz-kernel-fault-tests")) {
        if (mutex_) WaitForSingleObject(mutex_, 180000);
    }
    ~FaultTestLock() {
        if (mutex_) {
            ReleaseMutex(mutex_);
            CloseHandle(mutex_);
        }
    }
    FaultTestLock(const FaultTestLock&) = delete;
    FaultTestLock& operator=(const FaultTestLock&) = delete;

private:
    HANDLE mutex_;
};

}  // namespace kztest
