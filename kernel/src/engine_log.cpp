/*
 * Formats alert lines and appends them to a log file under a byte budget. Open measures the
 * existing file and sets aside room for the closing cut line; Write checks each line against that
 * budget before Append counts it. Once the cut line is written, or had no room at opening, Write
 * does nothing until the log is opened again.
 */
#include "engine_log.hpp"

namespace kzbt {

std::string EscapeLogText(const std::string& text) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c >= 0x20 && c != 0x7f && c != '\\') {
            out += ch;
            continue;
        }
        out += '\\';
        switch (c) {
        case '\n': out += 'n'; break;
        case '\r': out += 'r'; break;
        case '\t': out += 't'; break;
        case '\\': out += '\\'; break;
        default:
            out += 'x';
            // The two nibbles index the digit table, so byte 0x1b becomes \x1b.
            out += kHex[c >> 4];
            out += kHex[c & 0xf];
        }
    }
    return out;
}

std::string EngineLogLine(unsigned long tick, const char* kind, const std::string& message) {
    return std::to_string(tick) + " " + EscapeLogText(kind ? kind : "") + " " +
           EscapeLogText(message) + "\r\n";
}

std::string EngineLogCutLine(unsigned long tick, std::int64_t limit) {
    return std::to_string(tick) + " log_cut the log reached its limit of " +
           std::to_string(limit) + " bytes; nothing more is written\r\n";
}

bool EngineLog::Open(const std::wstring& path, std::int64_t maxSize) {
    Close();
    // binary: the count of bytes written is the file's growth
    file = _wfopen(path.c_str(), L"ab");
    if (!file) return false;
    std::int64_t at = -1;
    if (_fseeki64(file, 0, SEEK_END) == 0) at = _ftelli64(file);
    size = at > 0 ? at : 0;
    limit = maxSize;
    // Measured with the largest 32-bit tick, ten digits long, so the cut line fits whatever the
    // tick is.
    reserve = static_cast<std::int64_t>(EngineLogCutLine(0xffffffffUL, limit).size());
    cut = size + reserve > limit;
    return true;
}

void EngineLog::Write(unsigned long tick, const char* kind, const std::string& message) {
    if (!file || cut) return;
    const std::string line = EngineLogLine(tick, kind, message);
    // With limit 1000, reserve 80 and size 900, a 20-byte line still fits; 21 bytes bring the cut
    // line instead.
    if (size + static_cast<std::int64_t>(line.size()) + reserve <= limit) {
        Append(line);
        return;
    }
    Append(EngineLogCutLine(tick, limit));
    cut = true;
}

void EngineLog::Append(const std::string& line) {
    // Counts the bytes fwrite accepted, not those requested.
    size += static_cast<std::int64_t>(std::fwrite(line.data(), 1, line.size(), file));
}

void EngineLog::Flush() {
    if (file) std::fflush(file);
}

void EngineLog::Close() {
    if (file) std::fclose(file);
    file = nullptr;
}

}  // namespace kzbt
