// CP2PHelper: a worker object with a configuration record, a list of items,
// a lock, a worker thread, a wake event and a stop flag. The kernel holds
// one program-wide instance, g_p2pHelper; nothing starts its worker, so its
// thread and event stay unset and its record empty.
#pragma once

#include <windows.h>

#include <list>
#include <string>

namespace kzbt {

struct P2PHelperRecord {
    std::string name;
    std::string value;
};

struct P2PHelperConfig {
    std::string text1;
    std::string text2;
    std::string text3;
    std::string text4;
    std::string text5;
    std::string text6;
    std::string text7;
    int number = 1;
    std::list<P2PHelperRecord> records;
    std::string text8;
    std::string text9;
    std::list<std::string> texts;
    std::list<int> values;
    std::string text10;
    bool flag = false;
};

class CP2PHelper {
public:
    CP2PHelper();
    virtual ~CP2PHelper();
    CP2PHelper(const CP2PHelper&) = delete;
    CP2PHelper& operator=(const CP2PHelper&) = delete;

    // Sets the stop flag, wakes the worker, waits at most 100 ms for it
    // and then ends it; closes and forgets both handles. Harmless when
    // neither exists, and when called again.
    void Stop();

    bool StopRequested() const { return stopFlag; }
    HANDLE WorkerThread() const { return workerThread; }
    HANDLE WakeEvent() const { return wakeEvent; }
    const P2PHelperConfig& Config() const { return config; }
    std::size_t ItemCount() const { return items.size(); }

private:
    P2PHelperConfig config;
    bool stopFlag = false;
    std::list<std::string> items;
    HANDLE workerThread = nullptr;
    HANDLE wakeEvent = nullptr;
    CRITICAL_SECTION lock;
};

// The program-wide instance, built during static initialisation.
extern CP2PHelper g_p2pHelper;

}  // namespace kzbt
