// The engine log of KZBT_ENGINE_LOG, built from its source: each alert is
// one line whatever its message holds, and the file stops at its limit with
// a line that says so.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "engine_log.hpp"
#include "loopback.hpp"

namespace fs = std::filesystem;

namespace {

// Checks the log's text functions on known messages, and its file writer by reading the file back
// from disk. The limit tests let several EngineLog objects use one path in turn, each in a block
// of its own so that it is destroyed before the next one opens the file. Lines and SizeOf give the
// content and size to compare, and EngineLogCutLine builds the closing line that is expected.
struct EscapeCase {
    const char* what;
    std::string message;
    std::string written;
};

TEST(EngineLog, AMessageIsWrittenOnOneLineWithItsControlBytesEscaped) {
    // A backslash is doubled, so an escaped newline can be told from a backslash and an n that
    // were in the message. Bytes from 0x80 up pass through unchecked, even a lone 0xff that is not
    // valid UTF-8.
    const EscapeCase cases[] = {
        {"plain text", "outgoing connection (tcp)", "outgoing connection (tcp)"},
        {"empty", "", ""},
        {"a newline that would start a forged line",
         "bye\n123 peer_connect outgoing connection (tcp)",
         "bye\\n123 peer_connect outgoing connection (tcp)"},
        {"carriage return and tab", "a\rb\tc", "a\\rb\\tc"},
        {"backslashes", "Z:\\tmp\\x41", "Z:\\\\tmp\\\\x41"},
        {"other control bytes", "\x01\x1b[31m\x1f", "\\x01\\x1b[31m\\x1f"},
        {"DEL", "a\x7f", "a\\x7f"},
        {"a NUL inside", std::string("a\0b", 3), "a\\x00b"},
        {"space, tilde and UTF-8 kept", " ~\xe6\xb8\xb8\xe6\x88\x8f\xff",
         " ~\xe6\xb8\xb8\xe6\x88\x8f\xff"},
    };
    for (const EscapeCase& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(kzbt::EscapeLogText(c.message), c.written);
        // The largest 32-bit value shows that the number is printed unsigned and not as -1.
        EXPECT_EQ(kzbt::EngineLogLine(4294967295UL, "peer_log", c.message),
                  "4294967295 peer_log " + c.written + "\r\n");
    }
}

TEST(EngineLog, NoByteValueLeavesAControlByteInTheLine) {
    for (int b = 0; b < 256; ++b) {
        const std::string line = kzbt::EngineLogLine(7, "x", std::string(1, static_cast<char>(b)));
        // Takes off the closing CR LF, the only control bytes a line may hold.
        const std::string body = line.substr(0, line.size() - 2);
        for (const char ch : body) {
            // Where char is signed, bytes from 0x80 up are negative and would fail the comparison
            // with 0x20.
            const unsigned char c = static_cast<unsigned char>(ch);
            EXPECT_TRUE(c >= 0x20 && c != 0x7f) << "byte " << b << " leaves " << int(c);
        }
        EXPECT_EQ(line.substr(line.size() - 2), "\r\n") << "byte " << b;
    }
}

// Splits at CR LF only, so a bare newline stays inside its line and shows up in the comparison.
// After the loop, at stands behind the last terminator; if that is not the end of the file, the
// last line was left incomplete.
std::vector<std::string> Lines(const fs::path& path) {
    const std::vector<char> bytes = kztest::read_bytes(path);
    const std::string text(bytes.begin(), bytes.end());
    std::vector<std::string> out;
    std::size_t at = 0;
    for (std::size_t end; (end = text.find("\r\n", at)) != std::string::npos; at = end + 2)
        out.push_back(text.substr(at, end - at));
    EXPECT_EQ(at, text.size()) << "the file ends inside a line";
    return out;
}

// Counts the bytes that can be read from disk, so a log that is still open has to be flushed
// first.
std::int64_t SizeOf(const fs::path& path) {
    return static_cast<std::int64_t>(kztest::read_bytes(path).size());
}

// Three kernels append to one file in turn, as a test's download children
// do: the second fills it, the third adds nothing.
TEST(EngineLog, TheFileStopsAtItsLimitWithOneCutLine) {
    constexpr std::int64_t kLimit = 1000;
    const fs::path file = kztest::fresh_temp_dir("kernel-engine-log") / "engine.log";
    const std::string cut = kzbt::EngineLogCutLine(0, kLimit);
    // Makes sure that the three first lines, 26 bytes each, and some of the second batch fit
    // before the cut.
    ASSERT_LT(static_cast<std::int64_t>(cut.size()) + 200, kLimit) << "no room to test with";

    std::vector<std::string> expected;
    {
        kzbt::EngineLog log;
        ASSERT_TRUE(log.Open(file.wstring(), kLimit));
        for (int i = 0; i < 3; ++i) {
            log.Write(100 + i, "peer_connect", "first " + std::to_string(i));
            expected.push_back(std::to_string(100 + i) + " peer_connect first " +
                               std::to_string(i));
        }
    }
    {
        kzbt::EngineLog log;
        ASSERT_TRUE(log.Open(file.wstring(), kLimit));
        // These lines take 24 or 25 bytes each, about 2490 in all, so the limit is reached well
        // before the loop ends.
        for (int i = 0; i < 100; ++i)
            log.Write(200 + i, "peer_log", "second\n" + std::to_string(i));
        log.Flush();
        const std::int64_t full = SizeOf(file);
        EXPECT_LE(full, kLimit);
        // Written after the cut line is in the file, so it must not add a byte.
        log.Write(400, "peer_log", "after the cut");
        log.Flush();
        EXPECT_EQ(SizeOf(file), full);
    }
    const std::int64_t full = SizeOf(file);
    {
        kzbt::EngineLog log;
        // This log did not write the cut itself, and has to leave the full file as it finds it.
        ASSERT_TRUE(log.Open(file.wstring(), kLimit));
        log.Write(500, "peer_log", "third");
    }
    EXPECT_EQ(SizeOf(file), full);

    const std::vector<std::string> lines = Lines(file);
    // At least one line of the second batch must precede the cut, or the loop over them would
    // check nothing.
    ASSERT_GT(lines.size(), expected.size() + 1);
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(lines[i], expected[i]);
    for (std::size_t i = expected.size(); i + 1 < lines.size(); ++i) {
        const int n = static_cast<int>(i - expected.size());
        EXPECT_EQ(lines[i], std::to_string(200 + n) + " peer_log second\\n" + std::to_string(n));
    }
    // the cut line takes the place of the first line that did not fit
    const int cutAt = 200 + static_cast<int>(lines.size() - 1 - expected.size());
    EXPECT_EQ(lines.back() + "\r\n", kzbt::EngineLogCutLine(cutAt, kLimit));
    // the limit is used up, not left half empty
    EXPECT_GT(full, kLimit - 100);
    // The overload with an error code does not throw, so a folder that cannot be removed does not
    // fail the test.
    std::error_code ec;
    fs::remove_all(file.parent_path(), ec);
}

// One message longer than the whole limit: the cut line comes in its place.
TEST(EngineLog, AMessageLargerThanTheLimitIsCut) {
    constexpr std::int64_t kLimit = 500;
    const fs::path file = kztest::fresh_temp_dir("kernel-engine-log-long") / "engine.log";
    {
        kzbt::EngineLog log;
        ASSERT_TRUE(log.Open(file.wstring(), kLimit));
        log.Write(1, "peer_log", std::string(4000, 'a'));
        // Short enough to fit in the space left, but it comes after the cut and must be dropped.
        log.Write(2, "peer_log", "short");
    }
    const std::vector<std::string> lines = Lines(file);
    // Exactly one line: no part of the long message may be written ahead of the cut.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0] + "\r\n", kzbt::EngineLogCutLine(1, kLimit));
    EXPECT_LE(SizeOf(file), kLimit);
    std::error_code ec;
    fs::remove_all(file.parent_path(), ec);
}

}  // namespace
