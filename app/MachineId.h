// The machine identifier of the statistics reports: an MD5 digest over the
// address of the preferred network adapter, the serial number of the first
// disk that gives one, the processor's feature bits and an identification
// string from the BIOS area. Every byte that enters the digest is fixed, so
// the identifier stays the same from run to run on one machine; a fact that
// cannot be read is left out.
//
// The probes are small functions of their own, and the byte rules work on
// given inputs, so that both can be checked one by one.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// ---- MD5 (RFC 1321) ----------------------------------------------------------

struct MD5_CTX {
    uint32_t state[4];   // A, B, C, D
    uint32_t count[2];   // number of bits, modulo 2^64 (low word first)
    unsigned char buffer[64];
};

void MD5Init(MD5_CTX* context);
void MD5Update(MD5_CTX* context, const unsigned char* input, unsigned int inputLen);
void MD5Final(unsigned char digest[16], MD5_CTX* context);
void MD5Transform(uint32_t state[4], const unsigned char block[64]);

// ---- the identifier ------------------------------------------------------------

// The probes whose results enter the digest, in the digest's order.
struct MachineIdProbes {
    int (*macAddress)(unsigned char address[6]);
    bool (*diskSerial)(char serial[49]);
    uint32_t (*cpuFeatureBits)();
    bool (*biosData)(char data[49], int* length);
};

// Hands `add` each part of the digest input in order: the adapter address
// (6 bytes) when it was chosen, the disk serial (49 bytes) when one was
// read, the processor features (4 bytes, low byte first) always, and the
// BIOS string (1 to 49 bytes) when one was found. A structured exception
// inside a probe ends the collection with the parts handed over so far.
void CollectMachineIdInput(const MachineIdProbes& probes,
                           const std::function<void(const unsigned char*, unsigned)>& add);

// The identifier text: 32 upper-case hexadecimal digits.
std::string GetMachineIdString();

// The digest of the parts that could be read (always at least the
// processor part); always true.
bool ComputeMachineId(unsigned char digest[16]);

// The digest read as four little-endian 32-bit words, each printed as
// "%08X".
std::string MachineIdToString(const unsigned char digest[16]);

// ---- adapter address -----------------------------------------------------------

using MacAddress = std::array<unsigned char, 6>;
using AdapterList = std::vector<MacAddress>;

// How much an adapter address is to be preferred: 0 for an ordinary
// address; below 0 for the virtual and dial-up adapters and empty addresses
// that say nothing about the machine.
int RankAdapterName(const unsigned char address[6]);

// The address of the preferred adapter: 0 when one was chosen, -1 otherwise.
int GetMacAddress(unsigned char address[6]);

// The choice itself, over the two lists: `listSnmp` and `listNetbios` fill
// their list and return false when it could not be obtained. The NetBIOS
// list is not asked for once an SNMP address ranks 0.
int GetMacAddressFrom(bool (*listSnmp)(AdapterList*), bool (*listNetbios)(AdapterList*),
                      unsigned char address[6]);

// Ethernet adapter addresses from the system's SNMP extension agent
// (inetmib1.dll), in the agent's order.
bool ListSnmpAdapters(AdapterList* list);

// Adapter addresses from NetBIOS adapter status, one per LAN adapter number.
bool ListNetbiosAdapters(AdapterList* list);

// ---- disk serial ---------------------------------------------------------------

constexpr std::size_t kDiskSerialSize = 49;

// The serial of the first disk that yields one, by the methods that the
// running Windows supports: `serial` holds its text followed by zero bytes.
bool GetDiskSerial(char serial[kDiskSerialSize]);

// The four methods; each looks at drives (or SCSI ports) 0 to 15 and stops
// at the first that gives an accepted text.
bool GetDiskSerialSmart(char serial[kDiskSerialSize]);
bool GetDiskSerialStorageQuery(char serial[kDiskSerialSize]);
bool GetDiskSerialScsi(char serial[kDiskSerialSize]);
bool GetDiskSerialWin9x(char serial[kDiskSerialSize]);

// IsCharAlphaNumericW of the byte sign-extended to 16 bits.
bool IsSerialAlphaNumeric(char c);

// The serial-number words (10 to 19) of 256 ATA IDENTIFY words as text: each
// word's high byte, then its low byte, with trailing blanks removed (never
// the first character). `text` receives at most 20 characters and a zero.
void IdentifyWordsToString(const uint16_t words[256], char text[21]);

// Serial text of IDENTIFY data, the way the SMART and SCSI methods take it;
// false when its first byte is not alphanumeric.
bool IdentifyWordsToSerial(const uint16_t words[256], char serial[kDiskSerialSize]);

// Drops leading characters that are not alphanumeric and clears trailing
// ones, in place. The rest is moved to the front without its terminator, so
// bytes that followed it stay behind it: "   ABCDE" gives "ABCDECDE".
void TrimNonAlphaNumeric(char* text);

// Decodes the hexadecimal serial text of a storage-device descriptor into
// `out` (at most `outSize` - 1 bytes and a zero). `readable` is the number of
// bytes from `text` to the end of its buffer; bytes past it count as zero.
void DecodeHexSerial(const char* text, std::size_t readable, char* out, std::size_t outSize);

// ---- processor and BIOS ----------------------------------------------------------

// EDX of CPUID leaf 1; 0 when CPUID raises a structured exception.
uint32_t GetCpuFeatureBits();

constexpr std::size_t kBiosAreaSize = 0xFFFF;  // the copy of 0xF0000 onwards
constexpr std::size_t kBiosDataSize = 49;

// The BIOS area through the physical-memory section, or through the 'FIRM'
// firmware table; false when neither gives it. `area` has kBiosAreaSize bytes.
bool ReadBiosAreaFromSection(unsigned char* area);
bool ReadBiosAreaFromFirmwareTable(unsigned char* area);

// The first identification string found in a copy of the BIOS area, cut to
// kBiosDataSize bytes; false when none is found.
bool FindBiosString(const unsigned char* area, char data[kBiosDataSize], int* length);

// FindBiosString over the area the running Windows gives.
bool GetBiosData(char data[kBiosDataSize], int* length);
