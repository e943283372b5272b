// The engine's log that KZBT_ENGINE_LOG asks for: one line per alert (the
// system's millisecond tick, the alert's kind, its message), appended to a
// file of bounded size. Messages carry text that peers and trackers sent, so
// their control bytes and backslashes are escaped: each alert is one line.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace kzbt {

// The size the log file grows to at most.
constexpr std::int64_t kEngineLogLimit = std::int64_t(64) << 20;

// `text` with each byte below 0x20, 0x7f and '\' written as an escape
// (\n, \r, \t, \\, else \xHH); bytes from 0x80 on are kept as they are.
std::string EscapeLogText(const std::string& text);

// One line of the log, "\r\n" included.
std::string EngineLogLine(unsigned long tick, const char* kind, const std::string& message);

// The last line of a log that reached its limit.
std::string EngineLogCutLine(unsigned long tick, std::int64_t limit);

// An engine log file. The file never grows past its limit: when a line
// would leave no room for the cut line, the cut line is written in its
// place and nothing follows. A file found that full when opened is left as
// it is.
class EngineLog {
public:
    EngineLog() = default;
    ~EngineLog() { Close(); }
    EngineLog(const EngineLog&) = delete;
    EngineLog& operator=(const EngineLog&) = delete;

    // Opens `path` for appending; false when it cannot be opened.
    bool Open(const std::wstring& path, std::int64_t limit = kEngineLogLimit);
    bool IsOpen() const { return file != nullptr; }
    void Write(unsigned long tick, const char* kind, const std::string& message);
    void Flush();
    void Close();

private:
    // Appends `line` and counts it.
    void Append(const std::string& line);

    FILE* file = nullptr;
    std::int64_t size = 0;
    std::int64_t limit = 0;
    // room kept for the cut line
    std::int64_t reserve = 0;
    bool cut = false;
};

}  // namespace kzbt
