// The machine identifier: MD5 against RFC 1321's test suite, the byte rules
// of each part on given inputs, the exception guard the probes run under,
// and the identifier on this machine (what each probe yields, and that the
// identifier stays the same across computations and processes).

#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "MachineId.h"
#include "MachineIdSnmp.h"
#include "SehGuard.h"
#include "process.hpp"

namespace {

// Hashes `text` in pieces of `chunk` bytes, so that one text can be checked under several splits;
// 0 takes it as a single piece. An empty text makes no MD5Update call at all, so its digest comes
// from MD5Init and MD5Final alone.
std::string Md5Hex(const std::string& text, size_t chunk = 0) {
    MD5_CTX context;
    MD5Init(&context);
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    if (chunk == 0) chunk = text.size() ? text.size() : 1;
    // The last piece is whatever is left: 26 letters by 7 go in as 7, 7, 7 and 5 bytes.
    for (size_t at = 0; at < text.size(); at += chunk)
        MD5Update(&context, bytes + at,
                  static_cast<unsigned int>(std::min(chunk, text.size() - at)));
    unsigned char digest[16];
    MD5Final(digest, &context);
    std::string hex;
    char b[3];
    for (unsigned char c : digest) {
        std::snprintf(b, sizeof b, "%02x", c);
        hex += b;
    }
    return hex;
}

TEST(Md5, Rfc1321TestSuite) {
    const struct {
        const char* text;
        const char* digest;
    } suite[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    // The 80-digit text shows why the odd sizes matter: by 63 it arrives as 63 and 17 bytes, so
    // the second call must finish one 64-byte block with its first byte and keep the other 16 for
    // the next.
    for (const auto& t : suite) {
        // Whole, and fed in pieces that cross the 64-byte blocks unevenly.
        for (size_t chunk : {size_t{0}, size_t{1}, size_t{7}, size_t{63}, size_t{64}})
            EXPECT_EQ(Md5Hex(t.text, chunk), t.digest) << '"' << t.text << "\" by " << chunk;
    }
    // The length counter across many blocks.
    EXPECT_EQ(Md5Hex(std::string(1000000, 'a'), 4096), "7707d6ae4e027c70eea2a935c2296f21");
}

// The 16 bytes are taken as four little-endian 32-bit words, each printed as eight upper-case
// digits: bytes 00 01 02 03 form the word 0x03020100. Printing the bytes in their stored order
// would change every identifier.
TEST(MachineIdText, DigestWordsPrintLowByteLast) {
    unsigned char digest[16];
    for (int i = 0; i < 16; ++i) digest[i] = static_cast<unsigned char>(i);
    EXPECT_EQ(MachineIdToString(digest), "03020100070605040B0A09080F0E0D0C");
    // Small words must keep their leading zeros: the bytes 10 00 00 00 print as 00000010. Without
    // the padding the text would not always have 32 characters.
    const unsigned char high[16] = {0xAB, 0xCD, 0xEF, 0x01, 0, 0, 0, 0,
                                    0xFF, 0xFF, 0xFF, 0xFF, 0x10, 0, 0, 0};
    EXPECT_EQ(MachineIdToString(high), "01EFCDAB00000000FFFFFFFF00000010");
}

// ---- adapter ranks and the choice ---------------------------------------------

MacAddress Mac(std::initializer_list<int> bytes) {
    // Takes one value per address byte, at most six; bytes not given stay zero.
    MacAddress a{};
    size_t i = 0;
    for (int b : bytes) a[i++] = static_cast<unsigned char>(b);
    return a;
}

// A higher rank is a better address: 0 is an ordinary one, -3 one that carries no address. The
// pairs that differ only in the fifth byte show how far a match reaches: 00-50-56-C0-00-08 ranks
// -2, but with 01 as its fifth byte it ranks 0.
TEST(AdapterRank, Table) {
    const struct {
        MacAddress address;
        int rank;
    } cases[] = {
        {Mac({0x00, 0x50, 0x56, 0xC0, 0x00, 0x08}), -2},  // VMware host adapter
        {Mac({0x00, 0x50, 0x56, 0xC0, 0x01, 0x08}), 0},
        {Mac({0x44, 0x45, 0x53, 0x54, 0x00, 0x00}), -2},  // "DEST"
        {Mac({0x44, 0x45, 0x53, 0x54, 0x01, 0x00}), 0},
        {Mac({0x20, 0x41, 0x53, 0x52, 0x41, 0x53}), -2},  // "RAS" in bytes 4 to 6
        {Mac({0xFF, 0xFF, 0xFF, 0x52, 0x41, 0x53}), -2},  // RAS is tested before all-FF
        {Mac({0x00, 0x00, 0x00, 0x00, 0x00, 0x00}), -3},
        {Mac({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), -3},
        {Mac({0x00, 0xFF, 0x12, 0x34, 0x56, 0x78}), -1},
        {Mac({0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), -1},
        {Mac({0x00, 0x1B, 0x21, 0x3A, 0x4C, 0x5D}), 0},
        {Mac({0xFF, 0x00, 0x00, 0x00, 0x00, 0x00}), 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(RankAdapterName(c.address.data()), c.rank)
            << int(c.address[0]) << "," << int(c.address[1]) << ",...," << int(c.address[5]);
}

// The fake lists of one case.
struct FakeLists {
    bool snmpOk = true;
    AdapterList snmp;
    bool netbiosOk = true;
    AdapterList netbios;
    bool netbiosAsked = false;
};
// The fakes are plain functions and cannot capture a test's locals, so the case at hand reaches
// them through this global.
FakeLists g_lists;

// The list is handed over even when the case reports failure, so a case can check that the
// addresses of a failed probe are ignored.
bool FakeSnmp(AdapterList* list) {
    *list = g_lists.snmp;
    return g_lists.snmpOk;
}
bool FakeNetbios(AdapterList* list) {
    // Recorded before the answer, so that a case can tell whether the second probe was needed at
    // all.
    g_lists.netbiosAsked = true;
    *list = g_lists.netbios;
    return g_lists.netbiosOk;
}

// The search keeps the best rank so far and replaces it only with a strictly higher one, first
// through the SNMP list, then through the NetBIOS list. In the case where NetBIOS goes on from
// SNMP's best, the -1 address is kept against a -2 one, then gives way to `real2` with rank 0;
// `real1` comes later with the same rank and changes nothing.
TEST(AdapterChoice, Table) {
    const MacAddress vmware = Mac({0x00, 0x50, 0x56, 0xC0, 0x00, 0x01});
    const MacAddress dest = Mac({0x44, 0x45, 0x53, 0x54, 0x00, 0x02});
    const MacAddress ras = Mac({0x00, 0x11, 0x22, 0x52, 0x41, 0x53});
    // These two rank -3 and are not chosen even when there is nothing else: the result is then -1
    // and the output holds zeros.
    const MacAddress zero = Mac({0, 0, 0, 0, 0, 0});
    const MacAddress ones = Mac({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
    const MacAddress oddFf = Mac({0x00, 0xFF, 0x01, 0x02, 0x03, 0x04});
    const MacAddress real1 = Mac({0x00, 0x1B, 0x21, 0x3A, 0x4C, 0x5D});
    const MacAddress real2 = Mac({0x08, 0x00, 0x27, 0x01, 0x02, 0x03});
    const struct {
        const char* what;
        bool snmpOk;
        AdapterList snmp;
        bool netbiosOk;
        AdapterList netbios;
        int result;
        MacAddress chosen;
        bool netbiosAsked;
    } cases[] = {
        {"equal ranks keep the first", true, {vmware, dest}, true, {}, 0, vmware, true},
        {"equal ranks keep the first, across the lists", true, {dest}, true, {vmware}, 0, dest, true},
        {"a rank-0 SNMP address ends the search", true, {vmware, real1, real2}, true, {real2}, 0,
         real1, false},
        {"a better rank replaces", true, {ras, oddFf}, true, {}, 0, oddFf, true},
        {"NetBIOS goes on from SNMP's best", true, {oddFf}, true, {ras, real2, real1}, 0, real2,
         true},
        {"no SNMP list", false, {real1}, true, {vmware, real2}, 0, real2, true},
        {"only empty addresses", true, {zero, ones}, true, {ones, zero}, -1, zero, true},
        {"nothing at all", false, {}, false, {}, -1, zero, true},
        {"a failed NetBIOS list keeps SNMP's choice", true, {dest}, false, {real1}, 0, dest, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Assigns the whole struct, which also resets `netbiosAsked`; otherwise a call made in one
        // case would count for the next.
        g_lists = FakeLists{c.snmpOk, c.snmp, c.netbiosOk, c.netbios, false};
        unsigned char out[6] = {0, 0, 0, 0, 0, 0};
        EXPECT_EQ(GetMacAddressFrom(FakeSnmp, FakeNetbios, out), c.result);
        EXPECT_EQ(std::memcmp(out, c.chosen.data(), 6), 0);
        EXPECT_EQ(g_lists.netbiosAsked, c.netbiosAsked);
    }
}

// ---- disk serial text -----------------------------------------------------------

TEST(DiskSerial, TrimNonAlphaNumericTable) {
    // Trailing characters that are not alphanumeric are cut off, and the text is moved to the
    // front without a new terminator, so its old tail stays visible. Three spaces and "ABCDE" fill
    // bytes 0 to 7; the five letters move to bytes 0 to 4, and bytes 5 to 7 still hold "CDE".
    // Identifiers depend on this leftover, so it must not be tidied away. Text with no
    // alphanumeric character is left as it is.
    const struct {
        const char* in;
        // Built with an explicit length, because a string made from the literal alone would stop
        // at the first zero and hide what lies behind the text.
        std::string buffer;  // the first 10 bytes afterwards
    } cases[] = {
        {"   ABCDE", std::string("ABCDECDE\0\0", 10)},
        {"    ABC", std::string("ABC ABC\0\0\0", 10)},
        {"ABC", std::string("ABC\0\0\0\0\0\0\0", 10)},
        {"ABC  ", std::string("ABC\0\0\0\0\0\0\0", 10)},
        {"  AB  ", std::string("ABAB\0\0\0\0\0\0", 10)},
        {"-X-", std::string("XX\0\0\0\0\0\0\0\0", 10)},
        {"A-B", std::string("A-B\0\0\0\0\0\0\0", 10)},
        {"   ", std::string("   \0\0\0\0\0\0\0", 10)},
        {"", std::string(10, '\0')},
    };
    for (const auto& c : cases) {
        char buffer[32] = {};
        std::strcpy(buffer, c.in);
        TrimNonAlphaNumeric(buffer);
        EXPECT_EQ(std::string(buffer, 10), c.buffer) << '"' << c.in << '"';
    }
}

// Four hex digits make two characters, which come out swapped: "4142" gives 0x41 and 0x42, written
// as "BA". A digit outside 1 to 9 counts as 0, so "4A42" gives 0x40 and 0x42, written as "B@". The
// text's first zero byte decides how many groups there are, but a last group that is short still
// reads on to its four bytes, as far as the buffer's size allows.
TEST(DiskSerial, DecodeHexSerialTable) {
    const struct {
        std::string buffer;  // the text and what follows it in its buffer
        std::string out;
    } cases[] = {
        {std::string("4142\0", 5), "BA"},
        {std::string("41424344\0", 9), "BADC"},
        {std::string("20205733\0", 9), "  3W"},
        {std::string("0041\0", 5), "A"},          // a zero value is dropped
        {std::string("4A42\0", 5), "B@"},         // upper-case digits count 0
        {std::string("4041\0", 5), "A@"},         // '0' counts 0 as well
        {std::string("414\0", 4), "@A"},          // a short group reads its terminator
        {std::string("41\0" "42", 5), std::string("\x04" "A", 2)},  // and past it
        {std::string("41", 2), "A"},              // the buffer's end counts 0
        {std::string("\0", 1), ""},
    };
    for (const auto& c : cases) {
        char out[64];
        // The filler makes a missing terminator show up as extra characters in the comparison.
        std::memset(out, 0x7e, sizeof out);
        DecodeHexSerial(c.buffer.data(), c.buffer.size(), out, sizeof out);
        EXPECT_EQ(std::string(out), c.out) << c.buffer;
    }
    // The output is bounded by its buffer.
    const std::string longText(400, '4');
    // 400 digits would decode to 200 characters, each 0x44 or 'D'; eight bytes have room for seven
    // and the terminator.
    char small[8];
    DecodeHexSerial(longText.c_str(), longText.size() + 1, small, sizeof small);
    EXPECT_EQ(std::string(small), std::string(7, 'D'));
}

// IDENTIFY words whose serial-number words 10 to 19 carry `serial` (20
// characters, high byte first); the other words are noise.
std::vector<uint16_t> Identify(const std::string& serial) {
    // The filler is not zero, so a read that strays outside the ten serial-number words would
    // change the resulting text.
    std::vector<uint16_t> words(256, 0x5A5A);
    // Characters 0 and 1 go into word 10: "AB" becomes 0x4142. The casts to unsigned char keep a
    // character above 0x7F from being sign-extended into the other half of the word.
    for (int i = 0; i < 10; ++i)
        words[10 + i] = static_cast<uint16_t>((static_cast<unsigned char>(serial[2 * i]) << 8) |
                                              static_cast<unsigned char>(serial[2 * i + 1]));
    return words;
}

TEST(DiskSerial, IdentifyWordsToStringTable) {
    // Only trailing spaces are removed here; leading ones stay for the later trim. A zero byte
    // ends the text, whatever follows it.
    const struct {
        std::string serial;
        std::string text;
    } cases[] = {
        {"WD-WCAV12345678     ", "WD-WCAV12345678"},
        {"ABCDEFGHIJKLMNOPQRST", "ABCDEFGHIJKLMNOPQRST"},
        {"      S1234         ", "      S1234"},
        {"                    ", " "},  // the first character stays
        {std::string("AB\0\0CD              ", 20), "AB"},
        {std::string(20, '\0'), ""},
    };
    for (const auto& c : cases) {
        // Twenty serial characters and the terminator.
        char text[21];
        std::memset(text, 0x7e, sizeof text);
        IdentifyWordsToString(Identify(c.serial).data(), text);
        EXPECT_EQ(std::string(text), c.text) << '"' << c.serial << '"';
    }
}

// The whole path from IDENTIFY words to digest part: the words become text, and the text is then
// trimmed with the leftover tail described above, so four spaces and "ABC" end as "ABC ABC". A
// serial without any alphanumeric character is refused, though its text is still written.
TEST(DiskSerial, IdentifyDataBecomesTheDiskPart) {
    const struct {
        std::string serial;
        bool accepted;
        std::string part;  // the 49 bytes
    } cases[] = {
        {"WD-WCAV12345678     ", true, "WD-WCAV12345678"},
        {"    ABC             ", true, "ABC ABC"},
        {"   ABCDE            ", true, "ABCDECDE"},
        {"--------------------", false, "--------------------"},
        {std::string(20, '\0'), false, ""},
    };
    for (const auto& c : cases) {
        char part[kDiskSerialSize];
        std::memset(part, 0x7e, sizeof part);
        EXPECT_EQ(IdentifyWordsToSerial(Identify(c.serial).data(), part), c.accepted) << c.serial;
        // All 49 bytes are compared, not just the text, because the disk part enters the digest at
        // its full size. The filler set above proves that the function itself clears the rest.
        std::string expected = c.part;
        expected.resize(kDiskSerialSize, '\0');
        EXPECT_EQ(std::string(part, kDiskSerialSize), expected) << c.serial;
    }
}

TEST(DiskSerial, AlphaNumericIsTheWideTestOfTheSignExtendedByte) {
    EXPECT_TRUE(IsSerialAlphaNumeric('A'));
    EXPECT_TRUE(IsSerialAlphaNumeric('z'));
    EXPECT_TRUE(IsSerialAlphaNumeric('0'));
    EXPECT_FALSE(IsSerialAlphaNumeric(' '));
    EXPECT_FALSE(IsSerialAlphaNumeric('-'));
    EXPECT_FALSE(IsSerialAlphaNumeric('\0'));
    // 0xC0 becomes U+FFC0, not the letter U+00C0.
    EXPECT_EQ(IsSerialAlphaNumeric(static_cast<char>(0xC0)), IsCharAlphaNumericW(0xFFC0) != FALSE);
}

// ---- BIOS candidates ----------------------------------------------------------------

TEST(BiosString, CandidateMarksTable) {
    // A candidate is a text at a fixed offset that must have certain characters at certain places,
    // such as the two slashes of a date. The date is tried first, then the part number, then the
    // version texts. A candidate with a character outside the printable range is passed over and
    // the search goes on, as the control-character case shows by ending at 0x7550.
    const struct {
        const char* what;
        std::vector<std::pair<size_t, std::string>> put;
        bool found;
        std::string data;
    } cases[] = {
        {"nothing", {}, false, ""},
        {"a date", {{0xEC71, "08/15/07"}}, true, "08/15/07"},
        {"a date without its second mark", {{0xEC71, "08/15-07"}}, false, ""},
        {"a mark past the end of the text", {{0xEC71, "08/1"}}, false, ""},
        {"a part number", {{0xF478, "ab-cdef-g"}}, true, "ab-cdef-g"},
        {"the date goes first", {{0xF478, "ab-cdef-g"}, {0xEC71, "12/31/99"}}, true, "12/31/99"},
        {"a version text", {{0x7196, "ABCDEFG.IJK.MN"}}, true, "ABCDEFG.IJK.MN"},
        {"the version texts in their order",
         {{0x7550, "3333333.333.3"}, {0x7196, "2222222.222.2"}, {0x6577, "1111111.111.1"}},
         true, "1111111.111.1"},
        {"the part number before the version text",
         {{0x6577, "1111111.111.1"}, {0xF478, "xx-xxxx-x"}}, true, "xx-xxxx-x"},
        {"a control character", {{0xEC71, "08/15/07\x01"}, {0x7550, "abcdefg.ijk."}}, true,
         "abcdefg.ijk."},
        {"a character above 0x7E", {{0xEC71, "08/15/07\x7f"}}, false, ""},
        {"cut to 49 bytes", {{0xEC71, "01/02/03 " + std::string(60, 'x')}}, true,
         "01/02/03 " + std::string(40, 'x')},
        {"a text without a terminator is read as its first 127 bytes",
         {{0xEC71, "01/02/03" + std::string(200, 'y')}}, true, "01/02/03" + std::string(41, 'y')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Zeros everywhere else end each text and keep the candidates that a case does not set
        // from matching.
        std::vector<unsigned char> area(kBiosAreaSize, 0);
        for (const auto& p : c.put) std::memcpy(&area[p.first], p.second.data(), p.second.size());
        char data[kBiosDataSize];
        std::memset(data, 0x7e, sizeof data);
        int length = -1;
        EXPECT_EQ(FindBiosString(area.data(), data, &length), c.found);
        // When nothing is found, the test asks nothing of the buffer or the length.
        if (c.found) {
            EXPECT_EQ(length, static_cast<int>(c.data.size()));
            EXPECT_EQ(std::string(data, static_cast<size_t>(length)), c.data);
        }
    }
}

// ---- the digest input ---------------------------------------------------------------

// Stubbed probes: each either yields its part or fails, as the case says;
// a probe may also fault.
struct ProbeCase {
    const char* what;
    bool mac;
    bool disk;
    // Also the length that the stub reports, and so the size of the last part.
    int biosLength;  // 0: none found
    bool diskFaults;
    std::vector<unsigned> sizes;  // what enters the digest, in order
};
// The stubs read their case through this pointer, so it must be set before the input is collected.
const ProbeCase* g_probe = nullptr;

int StubMac(unsigned char address[6]) {
    if (!g_probe->mac) return -1;
    const unsigned char mac[6] = {0x00, 0x1b, 0x21, 0x3c, 0x4d, 0x5e};
    std::memcpy(address, mac, 6);
    return 0;
}
bool StubDisk(char serial[49]) {
    // A structured exception, not a C++ one, raised before any serial byte is written.
    if (g_probe->diskFaults) RaiseException(0xE0004D49, 0, 0, nullptr);
    if (!g_probe->disk) return false;
    // Counts on the caller to hand over a zeroed buffer; the test below expects 42 zero bytes
    // after these seven.
    std::memcpy(serial, "WD-1234", 7);  // the rest of the 49 bytes stays zero
    return true;
}
uint32_t StubCpu() {
    return 0x178bfbffu;
}
bool StubBios(char data[49], int* length) {
    if (g_probe->biosLength == 0) return false;
    // Fills all 49 bytes whatever length is reported, so a digest part of the wrong size cannot go
    // unnoticed.
    std::memset(data, 'B', 49);
    *length = g_probe->biosLength;
    return true;
}

// The parts go in as adapter, disk, processor, BIOS. A probe that fails is left out without a
// placeholder, while one that faults also ends the collection: with a fault in the disk probe only
// the six adapter bytes remain, and not even the processor part follows.
TEST(MachineIdInput, PartsAndTheirSizesInOrder) {
    const ProbeCase cases[] = {
        {"every part", true, true, 12, false, {6, 49, 4, 12}},
        {"no adapter", false, true, 12, false, {49, 4, 12}},
        {"no disk", true, false, 12, false, {6, 4, 12}},
        {"no BIOS string", true, true, 0, false, {6, 49, 4}},
        {"a one-byte BIOS string", true, true, 1, false, {6, 49, 4, 1}},
        {"a BIOS string of 49 bytes", true, true, 49, false, {6, 49, 4, 49}},
        {"nothing but the processor", false, false, 0, false, {4}},
        {"a fault in the disk probe keeps what came before", true, true, 12, true, {6}},
    };
    const MachineIdProbes probes = {StubMac, StubDisk, StubCpu, StubBios};
    for (const ProbeCase& c : cases) {
        g_probe = &c;
        std::vector<std::string> parts;
        // Each part is copied with its size, as parts may contain zero bytes and are looked at
        // only after the collection has returned.
        CollectMachineIdInput(probes, [&](const unsigned char* bytes, unsigned size) {
            parts.emplace_back(reinterpret_cast<const char*>(bytes), size);
        });
        std::vector<unsigned> sizes;
        for (const std::string& part : parts) sizes.push_back(static_cast<unsigned>(part.size()));
        EXPECT_EQ(sizes, c.sizes) << c.what;
        // The checks below index `parts` by what the case expects, so they must not run on a list
        // of another length.
        if (sizes != c.sizes) continue;
        size_t at = 0;
        if (c.mac) EXPECT_EQ(parts[at++], std::string("\x00\x1b\x21\x3c\x4d\x5e", 6)) << c.what;
        // In the fault case the list ends after the adapter, although the case has its disk flag
        // set.
        if (at == parts.size()) continue;
        if (c.disk) EXPECT_EQ(parts[at++], std::string("WD-1234") + std::string(42, '\0')) << c.what;
        EXPECT_EQ(parts[at++], std::string("\xff\xfb\x8b\x17", 4)) << c.what;  // low byte first
        if (c.biosLength) EXPECT_EQ(parts[at++], std::string(c.biosLength, 'B')) << c.what;
    }
    g_probe = nullptr;
}

// ---- the SNMP walk ----------------------------------------------------------------

// An extension agent of the test's own over a small interface table, which
// allocates every name and value it hands back as the system's agent does
// and keeps count of what is still allocated.
struct FakeInterface {
    AsnInteger32 type;
    unsigned char address[6];
};
std::vector<FakeInterface> g_interfaces;
// Every pointer handed out by FakeAlloc and not yet given back; whatever is still here after the
// walk was leaked.
std::vector<void*> g_live;

void* FakeAlloc(size_t size) {
    // At least one byte, so that an empty name too gets a pointer of its own to keep track of.
    void* p = std::calloc(1, size ? size : 1);
    g_live.push_back(p);
    return p;
}
void FakeFree(void* p) {
    if (!p) return;
    auto it = std::find(g_live.begin(), g_live.end(), p);
    // On failure this returns from the function, so an unknown pointer is reported but not passed
    // to free.
    ASSERT_NE(it, g_live.end()) << "freed twice or never allocated";
    g_live.erase(it);
    std::free(p);
}
// Does not free the name that `oid` held before; that is up to the caller.
void SetName(AsnObjectIdentifier* oid, const std::vector<UINT>& ids) {
    oid->ids = static_cast<UINT*>(FakeAlloc(ids.size() * sizeof(UINT)));
    oid->idLength = static_cast<UINT>(ids.size());
    std::copy(ids.begin(), ids.end(), oid->ids);
}
BOOL WINAPI FakeInit(DWORD, HANDLE*, AsnObjectIdentifier*) { return TRUE; }
BOOL WINAPI FakeInitEx(AsnObjectIdentifier*) { return FALSE; }
BOOL WINAPI FakeTrap(AsnObjectIdentifier*, AsnInteger32*, AsnInteger32*, AsnTimeticks*,
                     SnmpVarBindList*) { return FALSE; }
INT WINAPI FakeOidCpy(AsnObjectIdentifier* to, AsnObjectIdentifier* from) {
    SetName(to, std::vector<UINT>(from->ids, from->ids + from->idLength));
    return 1;
}
// Gives 0 only when the first `n` ids of both names exist and agree; a name that ends earlier is
// never equal.
INT WINAPI FakeOidNCmp(AsnObjectIdentifier* a, AsnObjectIdentifier* b, UINT n) {
    for (UINT i = 0; i < n; ++i) {
        if (i >= a->idLength || i >= b->idLength) return a->idLength < b->idLength ? -1 : 1;
        if (a->ids[i] != b->ids[i]) return a->ids[i] < b->ids[i] ? -1 : 1;
    }
    return 0;
}
VOID WINAPI FakeAsnAnyFree(AsnAny* any) {
    if (any->asnType == ASN_OCTETSTRING && any->asnValue.string.dynamic) {
        FakeFree(any->asnValue.string.stream);
    }
    // Clearing the value makes a second free of it harmless, since it no longer looks like a
    // string with memory of its own.
    std::memset(any, 0, sizeof *any);
}
VOID WINAPI FakeVarBindFree(SnmpVarBind* bind) {
    FakeFree(bind->name.ids);
    bind->name = {0, nullptr};
    FakeAsnAnyFree(&bind->value);
}
// GETNEXT: each name is replaced by the next one (the old one freed) and
// the value is written over, as an agent does; it is the caller's to free.
BOOL WINAPI FakeQuery(BYTE type, SnmpVarBindList* list, AsnInteger32*, AsnInteger32*) {
    if (type != SNMP_PDU_GETNEXT) return FALSE;
    for (UINT k = 0; k < list->len; ++k) {
        SnmpVarBind& bind = list->list[k];
        // The ids are copied first because the next line frees them, and the new name is built
        // from them.
        std::vector<UINT> name(bind.name.ids, bind.name.ids + bind.name.idLength);
        FakeFree(bind.name.ids);
        // A name of eight ids stands for the count of interfaces: the next name adds a 0, and the
        // value is the number of rows.
        if (name.size() == 8) {  // ifNumber
            name.push_back(0);
            SetName(&bind.name, name);
            bind.value.asnType = ASN_INTEGER;
            bind.value.asnValue.number = static_cast<AsnInteger32>(g_interfaces.size());
            continue;
        }
        // In a table name the tenth id is the column and the eleventh the row. A name of ten ids
        // therefore moves to row 1, and one that ends in row 2 moves to row 3.
        const UINT column = name[9];
        const UINT row = name.size() > 10 ? name[10] + 1 : 1;
        if (row > g_interfaces.size()) return FALSE;
        std::vector<UINT> next(name.begin(), name.begin() + 10);
        next.push_back(row);
        SetName(&bind.name, next);
        const FakeInterface& entry = g_interfaces[row - 1];
        // Column 3 holds the interface type; any other column is answered with the address.
        if (column == 3) {
            bind.value.asnType = ASN_INTEGER;
            bind.value.asnValue.number = entry.type;
        } else {
            bind.value.asnType = ASN_OCTETSTRING;
            bind.value.asnValue.string.stream = static_cast<BYTE*>(FakeAlloc(6));
            std::memcpy(bind.value.asnValue.string.stream, entry.address, 6);
            bind.value.asnValue.string.length = 6;
            // Marks the six bytes as allocated, which is what makes FakeAsnAnyFree give them back.
            bind.value.asnValue.string.dynamic = TRUE;
        }
    }
    return TRUE;
}

TEST(SnmpAdapters, EthernetAddressesInTheAgentsOrderAndNothingLeftAllocated) {
    // Only the second and the fifth row qualify: type 6 together with an address that is not all
    // zeros.
    g_interfaces = {
        {24, {0, 0, 0, 0, 0, 0}},                    // loopback
        {6, {0x00, 0x1b, 0x21, 0x01, 0x02, 0x03}},   // ethernet
        {71, {0x02, 0x11, 0x22, 0x33, 0x44, 0x55}},  // wireless: not ethernetCsmacd
        {6, {0, 0, 0, 0, 0, 0}},                     // ethernet without an address
        {6, {0x00, 0x1b, 0x21, 0x0a, 0x0b, 0x0c}},
    };
    g_live.clear();
    SnmpAgent agent;
    agent.init = FakeInit;
    agent.initEx = FakeInitEx;
    agent.query = FakeQuery;
    agent.trap = FakeTrap;
    agent.oidCpy = FakeOidCpy;
    agent.oidNCmp = FakeOidNCmp;
    agent.varBindFree = FakeVarBindFree;
    agent.asnAnyFree = FakeAsnAnyFree;
    AdapterList list;
    ASSERT_TRUE(ListSnmpAdaptersFrom(agent, &list));
    EXPECT_EQ(list, (AdapterList{{0x00, 0x1b, 0x21, 0x01, 0x02, 0x03},
                                 {0x00, 0x1b, 0x21, 0x0a, 0x0b, 0x0c}}));
    EXPECT_TRUE(g_live.empty()) << g_live.size() << " names or values left allocated";
    // Frees what a failed check above has left, so that nothing is carried into another test.
    for (void* p : g_live) std::free(p);
    g_live.clear();
}

// ---- the guard and the processor part ---------------------------------------------

TEST(SehGuard, FaultsAndExceptionsEndTheBodyOnly) {
    // volatile: the stores around the fault stay where they are written
    volatile int reached = 0;
    EXPECT_TRUE(SehGuarded([&] { reached = 1; }));
    EXPECT_EQ(reached, 1);
    EXPECT_FALSE(SehGuarded([&] {
        reached = 2;
        // Read through a volatile, so the compiler cannot see the constant address and has to
        // carry out the faulting store.
        volatile std::uintptr_t address = 0x10;
        *reinterpret_cast<volatile int*>(address) = 1;
        reached = 3;
    }));
    EXPECT_EQ(reached, 2);
    EXPECT_FALSE(SehGuarded([&] { RaiseException(0xE0001234, 0, 0, nullptr); }));
    // C++ exceptions are stopped at the guard just like faults and raised exceptions, and give the
    // same false.
    EXPECT_FALSE(SehGuarded([&] { throw 5; }));
    // Still usable afterwards.
    EXPECT_TRUE(SehGuarded([&] { reached = 4; }));
    EXPECT_EQ(reached, 4);
}

TEST(MachineIdHere, ProcessorFeaturesAreRead) {
    // Every x86-64 processor has an FPU and SSE2.
    const uint32_t bits = GetCpuFeatureBits();
    EXPECT_TRUE(bits & 1u) << std::hex << bits;
    EXPECT_TRUE(bits & (1u << 26)) << std::hex << bits;
}

// What each probe yields on this machine (shown in the test's output), and
// an identifier that the same process and two more processes agree on.
TEST(MachineIdHere, TheIdentifierIsStableAcrossComputationsAndRuns) {
    const std::string id = GetMachineIdString();
    // Sixteen digest bytes at two hex digits each.
    ASSERT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789ABCDEF"), std::string::npos) << id;
    EXPECT_EQ(GetMachineIdString(), id);
    unsigned char digest[16];
    EXPECT_TRUE(ComputeMachineId(digest));
    EXPECT_EQ(MachineIdToString(digest), id);

    char temp[MAX_PATH];
    GetTempPathA(MAX_PATH, temp);
    for (int run = 0; run < 2; ++run) {
        // The process id and the run number keep the logs of simultaneous test runs and of the two
        // rounds apart.
        const std::string log =
            std::string(temp) + "kz-machine-id-" + std::to_string(GetCurrentProcessId()) + "-" +
            std::to_string(run) + ".txt";
        const std::wstring wlog(log.begin(), log.end());
        int code = -1;
        {
            // The inner block ends this object's life before the log is read and deleted.
            kztest::ChildProcess probe(kztest::program_dir() + L"kz_machine_id_probe.exe", L"",
                                       wlog);
            code = probe.wait(60000);
        }
        const std::string out = kztest::read_text(wlog);
        DeleteFileA(log.c_str());
        EXPECT_EQ(code, 0) << out;
        if (run == 0) std::printf("%s", out.c_str());
        // The line break on each side makes this match a whole line, and "\r\n" is what the
        // probe's text-mode output writes for its newline.
        EXPECT_NE(out.find("\nid " + id + "\r\n"), std::string::npos) << out;
    }
}

}  // namespace
