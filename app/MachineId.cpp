/*
 * Derives a 128-bit machine identifier by running MD5 over an adapter address, a disk serial, the
 * processor's feature bits and a BIOS string. GetMachineIdString asks ComputeMachineId for the
 * digest, which hands a table of probes to CollectMachineIdInput and hashes the bytes as they
 * arrive. The address, serial and BIOS probes try several sources in a fixed order and stop early
 * once one is good enough; a probe of these three that finds nothing adds nothing. The digest
 * depends on the exact bytes and their order, so a change to trimming, block sizes or the order of
 * sources gives existing machines a new identifier.
 */
#include "MachineId.h"
#include "MachineIdSnmp.h"

#include <winsock2.h>
#include <windows.h>
#include <nb30.h>
#include <ntddscsi.h>
#include <snmp.h>
#include <winioctl.h>
#include <winternl.h>

#include <cpuid.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "SehGuard.h"

#ifndef IOCTL_SCSI_MINIPORT_IDENTIFY
#define IOCTL_SCSI_MINIPORT_IDENTIFY 0x001B0501  // (FILE_DEVICE_SCSI << 16) + 0x0501
#endif

// ---- MD5 (RFC 1321) ----------------------------------------------------------

namespace {

// Rotation amounts: the first digit is the round, the second the step within each group of four
// steps.
constexpr uint32_t S11 = 7, S12 = 12, S13 = 17, S14 = 22;
constexpr uint32_t S21 = 5, S22 = 9, S23 = 14, S24 = 20;
constexpr uint32_t S31 = 4, S32 = 11, S33 = 16, S34 = 23;
constexpr uint32_t S41 = 6, S42 = 10, S43 = 15, S44 = 21;

// One 0x80 byte followed by zeros. MD5Final takes between 1 and 64 bytes of it, so the array must
// hold a full block.
const unsigned char kPadding[64] = {0x80};

// Bitwise choice: where x has a 1 the result takes y's bit, elsewhere z's. G below does the same
// with z as the selector.
inline uint32_t F(uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (~x & z); }
inline uint32_t G(uint32_t x, uint32_t y, uint32_t z) { return (x & z) | (y & ~z); }
inline uint32_t H(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
inline uint32_t I(uint32_t x, uint32_t y, uint32_t z) { return y ^ (x | ~z); }
// n has to lie between 1 and 31, as a shift by 32 is undefined; the amounts used here run from 4
// to 23.
inline uint32_t RotateLeft(uint32_t x, uint32_t n) { return (x << n) | (x >> (32 - n)); }

// One step of round 1. It changes a in place and relies on unsigned sums wrapping at 32 bits; the
// callers change the roles of the four registers by reordering the arguments.
inline void FF(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, uint32_t s, uint32_t ac) {
    a = RotateLeft(a + F(b, c, d) + x + ac, s) + b;
}
inline void GG(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, uint32_t s, uint32_t ac) {
    a = RotateLeft(a + G(b, c, d) + x + ac, s) + b;
}
inline void HH(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, uint32_t s, uint32_t ac) {
    a = RotateLeft(a + H(b, c, d) + x + ac, s) + b;
}
inline void II(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, uint32_t s, uint32_t ac) {
    a = RotateLeft(a + I(b, c, d) + x + ac, s) + b;
}

// Little-endian bytes to and from words, whatever the host's order.
void Encode(unsigned char* output, const uint32_t* input, unsigned int len) {
    // len counts bytes and must be a multiple of 4. The word 0x67452301 is written as 01 23 45 67.
    for (unsigned int i = 0, j = 0; j < len; ++i, j += 4) {
        output[j] = static_cast<unsigned char>(input[i] & 0xff);
        output[j + 1] = static_cast<unsigned char>((input[i] >> 8) & 0xff);
        output[j + 2] = static_cast<unsigned char>((input[i] >> 16) & 0xff);
        output[j + 3] = static_cast<unsigned char>((input[i] >> 24) & 0xff);
    }
}

// The inverse of Encode. Each byte is widened to 32 unsigned bits before its shift, since a byte
// of 0x80 or more shifted by 24 as an int would reach the sign bit.
void Decode(uint32_t* output, const unsigned char* input, unsigned int len) {
    for (unsigned int i = 0, j = 0; j < len; ++i, j += 4) {
        output[i] = static_cast<uint32_t>(input[j]) | (static_cast<uint32_t>(input[j + 1]) << 8) |
                    (static_cast<uint32_t>(input[j + 2]) << 16) |
                    (static_cast<uint32_t>(input[j + 3]) << 24);
    }
}

}  // namespace

// Must run before the first MD5Update, and again before a context is reused, because MD5Final
// wipes it.
void MD5Init(MD5_CTX* context) {
    context->count[0] = context->count[1] = 0;
    context->state[0] = 0x67452301;
    context->state[1] = 0xefcdab89;
    context->state[2] = 0x98badcfe;
    context->state[3] = 0x10325476;
    std::memset(context->buffer, 0, sizeof context->buffer);
}

// Collects input into 64-byte blocks and transforms each full one. With 60 bytes pending, 10 more
// first complete the block with 4 and transform it, then leave 6 at the start of the buffer. Empty
// input changes nothing.
void MD5Update(MD5_CTX* context, const unsigned char* input, unsigned int inputLen) {
    // count holds the total in bits, so dividing by 8 and keeping the low six bits gives the
    // number of bytes waiting in the buffer.
    unsigned int index = (context->count[0] >> 3) & 0x3F;
    const uint32_t bits = static_cast<uint32_t>(inputLen) << 3;
    // A sum smaller than what was added means the low word wrapped, so one is carried into the
    // high word.
    if ((context->count[0] += bits) < bits) {
        ++context->count[1];
    }
    // The three top bits of inputLen fell out of the shift by 3 above; they belong in the high
    // word.
    context->count[1] += static_cast<uint32_t>(inputLen) >> 29;

    const unsigned int partLen = 64 - index;
    unsigned int i = 0;
    if (inputLen >= partLen) {
        std::memcpy(&context->buffer[index], input, partLen);
        MD5Transform(context->state, context->buffer);
        // i + 63 < inputLen holds only while a whole block is left, so these blocks are read
        // straight from the input without a copy.
        for (i = partLen; i + 63 < inputLen; i += 64) {
            MD5Transform(context->state, &input[i]);
        }
        index = 0;
    }
    if (inputLen > i) {
        std::memcpy(&context->buffer[index], &input[i], inputLen - i);
    }
}

void MD5Final(unsigned char digest[16], MD5_CTX* context) {
    unsigned char bits[8];
    // Taken before the padding goes in, because MD5Update counts the padding too and the digest
    // needs the length of the message alone.
    Encode(bits, context->count, 8);
    const unsigned int index = (context->count[0] >> 3) & 0x3f;
    // Pads to 56 bytes within a block, leaving 8 for the length. With 10 bytes pending that is 46;
    // with 60 pending the length no longer fits, so 60 bytes reach position 56 of the next block.
    const unsigned int padLen = index < 56 ? 56 - index : 120 - index;
    MD5Update(context, kPadding, padLen);
    MD5Update(context, bits, 8);
    Encode(digest, context->state, 16);
    std::memset(context, 0, sizeof *context);
}

// Mixes one block into the state in 64 steps, 16 per round. Each round uses every word once: in
// order in round 1, then from word 1 in steps of 5, from word 5 in steps of 3 and from word 0 in
// steps of 7, counted modulo 16. The constants and shifts are fixed by the algorithm; one wrong
// value changes the digests.
void MD5Transform(uint32_t state[4], const unsigned char block[64]) {
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3], x[16];
    Decode(x, block, 64);

    // Round 1
    FF(a, b, c, d, x[0], S11, 0xd76aa478);
    // The register written moves from a to d, c and b, so each step takes in the one just computed
    // and the steps can't be reordered.
    FF(d, a, b, c, x[1], S12, 0xe8c7b756);
    FF(c, d, a, b, x[2], S13, 0x242070db);
    FF(b, c, d, a, x[3], S14, 0xc1bdceee);
    FF(a, b, c, d, x[4], S11, 0xf57c0faf);
    FF(d, a, b, c, x[5], S12, 0x4787c62a);
    FF(c, d, a, b, x[6], S13, 0xa8304613);
    FF(b, c, d, a, x[7], S14, 0xfd469501);
    FF(a, b, c, d, x[8], S11, 0x698098d8);
    FF(d, a, b, c, x[9], S12, 0x8b44f7af);
    FF(c, d, a, b, x[10], S13, 0xffff5bb1);
    FF(b, c, d, a, x[11], S14, 0x895cd7be);
    FF(a, b, c, d, x[12], S11, 0x6b901122);
    FF(d, a, b, c, x[13], S12, 0xfd987193);
    FF(c, d, a, b, x[14], S13, 0xa679438e);
    FF(b, c, d, a, x[15], S14, 0x49b40821);

    // Round 2
    GG(a, b, c, d, x[1], S21, 0xf61e2562);
    GG(d, a, b, c, x[6], S22, 0xc040b340);
    GG(c, d, a, b, x[11], S23, 0x265e5a51);
    GG(b, c, d, a, x[0], S24, 0xe9b6c7aa);
    GG(a, b, c, d, x[5], S21, 0xd62f105d);
    GG(d, a, b, c, x[10], S22, 0x02441453);
    GG(c, d, a, b, x[15], S23, 0xd8a1e681);
    GG(b, c, d, a, x[4], S24, 0xe7d3fbc8);
    GG(a, b, c, d, x[9], S21, 0x21e1cde6);
    GG(d, a, b, c, x[14], S22, 0xc33707d6);
    GG(c, d, a, b, x[3], S23, 0xf4d50d87);
    GG(b, c, d, a, x[8], S24, 0x455a14ed);
    GG(a, b, c, d, x[13], S21, 0xa9e3e905);
    GG(d, a, b, c, x[2], S22, 0xfcefa3f8);
    GG(c, d, a, b, x[7], S23, 0x676f02d9);
    GG(b, c, d, a, x[12], S24, 0x8d2a4c8a);

    // Round 3
    HH(a, b, c, d, x[5], S31, 0xfffa3942);
    HH(d, a, b, c, x[8], S32, 0x8771f681);
    HH(c, d, a, b, x[11], S33, 0x6d9d6122);
    HH(b, c, d, a, x[14], S34, 0xfde5380c);
    HH(a, b, c, d, x[1], S31, 0xa4beea44);
    HH(d, a, b, c, x[4], S32, 0x4bdecfa9);
    HH(c, d, a, b, x[7], S33, 0xf6bb4b60);
    HH(b, c, d, a, x[10], S34, 0xbebfbc70);
    HH(a, b, c, d, x[13], S31, 0x289b7ec6);
    HH(d, a, b, c, x[0], S32, 0xeaa127fa);
    HH(c, d, a, b, x[3], S33, 0xd4ef3085);
    HH(b, c, d, a, x[6], S34, 0x04881d05);
    HH(a, b, c, d, x[9], S31, 0xd9d4d039);
    HH(d, a, b, c, x[12], S32, 0xe6db99e5);
    HH(c, d, a, b, x[15], S33, 0x1fa27cf8);
    HH(b, c, d, a, x[2], S34, 0xc4ac5665);

    // Round 4
    II(a, b, c, d, x[0], S41, 0xf4292244);
    II(d, a, b, c, x[7], S42, 0x432aff97);
    II(c, d, a, b, x[14], S43, 0xab9423a7);
    II(b, c, d, a, x[5], S44, 0xfc93a039);
    II(a, b, c, d, x[12], S41, 0x655b59c3);
    II(d, a, b, c, x[3], S42, 0x8f0ccc92);
    II(c, d, a, b, x[10], S43, 0xffeff47d);
    II(b, c, d, a, x[1], S44, 0x85845dd1);
    II(a, b, c, d, x[8], S41, 0x6fa87e4f);
    II(d, a, b, c, x[15], S42, 0xfe2ce6e0);
    II(c, d, a, b, x[6], S43, 0xa3014314);
    II(b, c, d, a, x[13], S44, 0x4e0811a1);
    II(a, b, c, d, x[4], S41, 0xf7537e82);
    II(d, a, b, c, x[11], S42, 0xbd3af235);
    II(c, d, a, b, x[2], S43, 0x2ad7d2bb);
    II(b, c, d, a, x[9], S44, 0xeb86d391);

    // The old state is added to, not replaced, which chains this block to those before it.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    std::memset(x, 0, sizeof x);
}

// ---- adapter address -----------------------------------------------------------

int RankAdapterName(const unsigned char a[6]) {
    // Higher is better: 0 is an ordinary address, -1 one that starts with 00 FF, -2 one with a
    // listed prefix or suffix, and -3 one that can't be used.
    static const unsigned char kVmware[5] = {0x00, 0x50, 0x56, 0xC0, 0x00};
    static const unsigned char kDest[5] = {0x44, 0x45, 0x53, 0x54, 0x00};  // "DEST"
    static const unsigned char kRas[3] = {0x52, 0x41, 0x53};              // "RAS"
    static const unsigned char kZero[6] = {0, 0, 0, 0, 0, 0};
    static const unsigned char kOnes[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    // The first two patterns are compared with the first five bytes, the third with the last
    // three.
    if (std::memcmp(a, kVmware, 5) == 0 || std::memcmp(a, kDest, 5) == 0 ||
        std::memcmp(a + 3, kRas, 3) == 0) {
        return -2;
    }
    // The same value GetMacAddressFrom starts from, so an address of zeros or of FF bytes can't
    // win there.
    if (std::memcmp(a, kZero, 6) == 0 || std::memcmp(a, kOnes, 6) == 0) {
        return -3;
    }
    if (a[0] == 0x00 && a[1] == 0xFF) {
        return -1;
    }
    return 0;
}

// Picks the best-ranked address from two lists. For ranks -2, -1, 0, 0 in list order, the third
// address is chosen. Returns 0 with the address filled in, or -1 with it untouched; a null lister
// is skipped.
int GetMacAddressFrom(bool (*listSnmp)(AdapterList*), bool (*listNetbios)(AdapterList*),
                      unsigned char address[6]) {
    int best = -3;
    MacAddress chosen{};
    // An equal rank never replaces an earlier address; an ordinary one ends
    // the search.
    auto walk = [&](const AdapterList& list) {
        for (const MacAddress& a : list) {
            if (best >= 0) {
                break;
            }
            const int rank = RankAdapterName(a.data());
            if (rank > best) {
                best = rank;
                chosen = a;
            }
        }
    };
    AdapterList snmp;
    if (listSnmp && listSnmp(&snmp) && !snmp.empty()) {
        walk(snmp);
    }
    // NetBIOS is asked only when SNMP gave no ordinary address. best carries over, so a NetBIOS
    // address must rank strictly higher to replace one already found.
    if (best != 0) {
        AdapterList netbios;
        if (listNetbios && listNetbios(&netbios)) {
            walk(netbios);
        }
    }
    if (best > -3) {
        std::memcpy(address, chosen.data(), 6);
        return 0;
    }
    return -1;
}

int GetMacAddress(unsigned char address[6]) {
    return GetMacAddressFrom(ListSnmpAdapters, ListNetbiosAdapters, address);
}

namespace {

// A missing library or export gives a null pointer, so the result must be tested before it is
// called.
template <class Fn>
Fn Lookup(HMODULE module, const char* name) {
    return module ? reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)))
                  : nullptr;
}

// The two libraries are not released, because the pointers stored in the agent lead into them.
// Exports that were not found stay null, which ListSnmpAdaptersFrom checks before it queries.
SnmpAgent LoadSnmpAgent() {
    SnmpAgent agent;
    HMODULE mib = LoadLibraryW(L"inetmib1.dll");
    agent.init = Lookup<SnmpAgent::InitFn>(mib, "SnmpExtensionInit");
    agent.initEx = Lookup<SnmpAgent::InitExFn>(mib, "SnmpExtensionInitEx");
    agent.query = Lookup<SnmpAgent::QueryFn>(mib, "SnmpExtensionQuery");
    agent.trap = Lookup<SnmpAgent::TrapFn>(mib, "SnmpExtensionTrap");
    HMODULE util = LoadLibraryW(L"snmpapi.dll");
    agent.oidCpy = Lookup<SnmpAgent::OidCpyFn>(util, "SnmpUtilOidCpy");
    agent.oidNCmp = Lookup<SnmpAgent::OidNCmpFn>(util, "SnmpUtilOidNCmp");
    agent.varBindFree = Lookup<SnmpAgent::VarBindFreeFn>(util, "SnmpUtilVarBindFree");
    agent.asnAnyFree = Lookup<SnmpAgent::AsnAnyFreeFn>(util, "SnmpUtilAsnAnyFree");
    return agent;
}

// Loaded once and kept for the process.
SnmpAgent& Snmp() {
    static SnmpAgent agent = LoadSnmpAgent();
    return agent;
}

}  // namespace

bool ListSnmpAdapters(AdapterList* list) {
    list->clear();
    WSADATA wsa;
    if (WSAStartup(MAKEWORD(2, 0), &wsa) != 0) {
        return false;
    }
    // Declared only after WSAStartup succeeded, so WSACleanup runs exactly when there is a start
    // to undo, and after the listing has finished.
    struct WinsockEnd {
        ~WinsockEnd() { WSACleanup(); }
    } winsockEnd;
    return ListSnmpAdaptersFrom(Snmp(), list);
}

// Reads the number of interfaces, then walks the type and address columns side by side with
// GETNEXT and keeps the Ethernet addresses that are not zero. A true result may come with an empty
// list, which the caller has to test.
bool ListSnmpAdaptersFrom(const SnmpAgent& agent, AdapterList* list) {
    list->clear();
    // Tested on its own because init is called before usable() looks at the agent as a whole.
    if (!agent.init) {
        return false;
    }
    HANDLE trapEvent = nullptr;
    AsnObjectIdentifier region = {0, nullptr};
    agent.init(GetTickCount(), &trapEvent, &region);
    if (!agent.usable()) {
        return false;
    }

    // MIB-II: ifNumber, and ifType and ifPhysAddress of the interface table.
    UINT ifNumberIds[] = {1, 3, 6, 1, 2, 1, 2, 1};
    UINT ifTypeIds[] = {1, 3, 6, 1, 2, 1, 2, 2, 1, 3};
    UINT ifPhysAddressIds[] = {1, 3, 6, 1, 2, 1, 2, 2, 1, 6};
    AsnObjectIdentifier ifNumber = {8, ifNumberIds};
    AsnObjectIdentifier ifType = {10, ifTypeIds};
    AsnObjectIdentifier ifPhysAddress = {10, ifPhysAddressIds};

    // The agent frees the names it is given and allocates the ones it
    // returns, so every name passed in is a copy made by the SNMP library.
    // The values it returns are ours: each is freed once it has been read,
    // before the next GETNEXT puts new ones in their place.
    SnmpVarBind binds[2];
    std::memset(binds, 0, sizeof binds);
    SnmpVarBindList bindList;
    bindList.list = binds;
    // The first request asks for one value; the second slot joins in for the table walk.
    bindList.len = 1;
    AsnInteger32 errorStatus = 0;
    AsnInteger32 errorIndex = 0;

    // GETNEXT returns the object that follows the given name. The bare ifNumber name therefore
    // yields its single instance, ifNumber.0, whose value is the count.
    agent.oidCpy(&binds[0].name, &ifNumber);
    if (!agent.query(SNMP_PDU_GETNEXT, &bindList, &errorStatus, &errorIndex)) {
        agent.varBindFree(&binds[0]);
        return false;
    }
    // Must be read before the free on the next line releases the binding.
    const AsnInteger32 interfaces = binds[0].value.asnValue.number;
    agent.varBindFree(&binds[0]);
    // Clears what is left of the freed name, so that both slots start the walk empty.
    std::memset(binds, 0, sizeof binds);

    bindList.len = 2;
    agent.oidCpy(&binds[0].name, &ifType);
    agent.oidCpy(&binds[1].name, &ifPhysAddress);
    auto freeValues = [&] {
        for (SnmpVarBind& bind : binds) {
            agent.asnAnyFree(&bind.value);
            std::memset(&bind.value, 0, sizeof bind.value);
        }
    };
    // The reply's names replace the request's, so each pass continues from the row the last one
    // returned. The loop is bounded by the count read above; a count of 0 or less leaves the list
    // empty.
    for (AsnInteger32 i = 0; i < interfaces; ++i) {
        const bool answered = agent.query(SNMP_PDU_GETNEXT, &bindList, &errorStatus, &errorIndex);
        // Comparing the first ten numbers shows whether the answer is still in the ifType column;
        // past the last row GETNEXT moves on to the next column. A failed query skips the row and
        // does not end the loop.
        const bool ethernet =
            answered && agent.oidNCmp(&binds[0].name, &ifType, ifType.idLength) == 0 &&
            binds[0].value.asnValue.number == 6;  // ethernetCsmacd
        // A reference into the binding, valid only until freeValues runs at the end of this pass.
        const AsnOctetString& octets = binds[1].value.asnValue.address;
        if (ethernet &&
            agent.oidNCmp(&binds[1].name, &ifPhysAddress, ifPhysAddress.idLength) == 0 &&
            octets.stream) {
            MacAddress a{};
            // Copies at most six bytes. A shorter address keeps zeros at its end, and one with no
            // length stays zero and is dropped by the test below.
            std::memcpy(a.data(), octets.stream, std::min<UINT>(octets.length, 6));
            if (std::any_of(a.begin(), a.end(), [](unsigned char b) { return b != 0; })) {
                list->push_back(a);
            }
        }
        // Runs for skipped rows too, since their answers also carry values that have to be freed.
        freeValues();
    }
    agent.varBindFree(&binds[0]);
    agent.varBindFree(&binds[1]);
    return true;
}

// Enumerates the LAN adapters, then resets each one and asks for its status, whose first six bytes
// are the address. An adapter that fails is left out; false means Netbios is missing or the
// enumeration failed.
bool ListNetbiosAdapters(AdapterList* list) {
    list->clear();
    using NetbiosFn = UCHAR(WINAPI*)(PNCB);
    static const NetbiosFn netbios = Lookup<NetbiosFn>(LoadLibraryW(L"netapi32.dll"), "Netbios");
    if (!netbios) {
        return false;
    }
    LANA_ENUM lanas;
    std::memset(&lanas, 0, sizeof lanas);
    NCB ncb;
    std::memset(&ncb, 0, sizeof ncb);
    ncb.ncb_command = NCBENUM;
    ncb.ncb_buffer = reinterpret_cast<PUCHAR>(&lanas);
    ncb.ncb_length = sizeof lanas;
    if (netbios(&ncb) != 0) {
        return false;
    }
    // The second condition keeps the index inside lana, which has MAX_LANA + 1 entries, whatever
    // length was reported.
    for (int i = 0; i < lanas.length && i <= MAX_LANA; ++i) {
        std::memset(&ncb, 0, sizeof ncb);
        // NetBIOS on Windows NT wants a reset of an adapter number before other commands use it.
        ncb.ncb_command = NCBRESET;
        ncb.ncb_lana_num = lanas.lana[i];
        const UCHAR reset = netbios(&ncb);

        unsigned char status[600];
        std::memset(status, 0, sizeof status);
        // The reset wrote its results into the same block, so it is cleared before being filled in
        // again.
        std::memset(&ncb, 0, sizeof ncb);
        ncb.ncb_command = NCBASTAT;
        ncb.ncb_lana_num = lanas.lana[i];
        // A call name beginning with '*' asks for the status of the local adapter and not of a
        // remote machine.
        ncb.ncb_callname[0] = '*';
        ncb.ncb_buffer = status;
        ncb.ncb_length = sizeof status;
        const UCHAR astat = netbios(&ncb);
        // The status command is sent whatever the reset returned, but the address counts only if
        // both succeeded.
        if (reset == 0 && astat == 0) {
            MacAddress a;
            std::memcpy(a.data(), status, 6);  // ADAPTER_STATUS::adapter_address
            list->push_back(a);
        }
    }
    return true;
}

// ---- disk serial ---------------------------------------------------------------

bool IsSerialAlphaNumeric(char c) {
    // The sign extension is part of the result: byte 0xE9 is tested as 0xFFE9, not as the Latin
    // letter 0x00E9. Another cast could trim other bytes and so change the identifier. A
    // terminator isn't alphanumeric, so testing the first character also rejects an empty string.
    const WCHAR wide = static_cast<WCHAR>(static_cast<SHORT>(static_cast<signed char>(c)));
    return IsCharAlphaNumericW(wide) != FALSE;
}

void TrimNonAlphaNumeric(char* text) {
    char* rest = text;
    while (*rest && !IsSerialAlphaNumeric(*rest)) {
        ++rest;
    }
    // Cuts the tail back to the last alphanumeric character and leaves inner punctuation, so
    // "AB-12. " becomes "AB-12". It stops at 1 because rest[0] is by now either alphanumeric or
    // the terminator.
    for (std::size_t i = std::strlen(rest); i > 1; --i) {
        if (IsSerialAlphaNumeric(rest[i - 1])) {
            break;
        }
        rest[i - 1] = '\0';
    }
    std::memmove(text, rest, std::strlen(rest));
}

void IdentifyWordsToString(const uint16_t words[256], char text[21]) {
    for (int i = 0; i < 10; ++i) {
        // Words 10 to 19 hold the serial with the first character in the high byte: 0x4142 gives
        // "AB".
        const uint16_t w = words[10 + i];
        text[2 * i] = static_cast<char>(w >> 8);
        text[2 * i + 1] = static_cast<char>(w & 0xFF);
    }
    text[20] = '\0';
    // Removes the blank padding at the end. Index 0 is left alone, so a blank serial keeps one
    // space and is rejected later.
    for (int i = 19; i > 0 && text[i] == ' '; --i) {
        text[i] = '\0';
    }
}

// serial is written even when the result is false, so a caller must go by the result and not by
// the text.
bool IdentifyWordsToSerial(const uint16_t words[256], char serial[kDiskSerialSize]) {
    char text[21];
    IdentifyWordsToString(words, text);
    char buffer[1024];
    // The caller's whole fixed-size block is hashed later, not just the string, so the bytes
    // behind the text must not be leftovers of the stack.
    std::memset(buffer, 0, sizeof buffer);
    std::strcpy(buffer, text);
    TrimNonAlphaNumeric(buffer);
    std::memcpy(serial, buffer, kDiskSerialSize);
    return IsSerialAlphaNumeric(serial[0]);
}

// Turns hex text into characters, two per group of four digits, with the second pair first.
// "32314443" gives 0x31, 0x32 and then 0x43, 0x44, which is "12CD". The output is terminated
// unless outSize is 0.
void DecodeHexSerial(const char* text, std::size_t readable, char* out, std::size_t outSize) {
    if (outSize == 0) {
        return;
    }
    // A position at or past readable counts as 0, so a last group that is cut short doesn't read
    // outside the buffer.
    auto at = [&](std::size_t i) -> unsigned char {
        return i < readable ? static_cast<unsigned char>(text[i]) : 0;
    };
    // Only '1' to '9' and 'a' to 'f' carry a value.
    auto digit = [](unsigned char c) -> int {
        if (c >= '1' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return 0;
    };
    const std::size_t length = strnlen(text, readable);
    std::size_t n = 0;
    for (std::size_t i = 0; i < length; i += 4) {
        for (const std::size_t pair : {i + 2, i}) {
            const int value = digit(at(pair)) * 16 + digit(at(pair + 1));
            // A pair worth 0 is dropped and not stored, since it would end the string early. n + 1
            // keeps room for the terminator; characters beyond that are discarded.
            if (value != 0 && n + 1 < outSize) {
                out[n++] = static_cast<char>(value);
            }
        }
    }
    out[n] = '\0';
}

namespace {

constexpr int kDrives = 16;
constexpr DWORD kIdentifyOutSize = 528;  // SENDCMDOUTPARAMS header (16) + 512
constexpr DWORD kIdentifyHeader = 16;

// The 32-byte SENDCMDINPARAMS of an IDENTIFY command, written field by field.
void FillIdentifyCommand(unsigned char in[32], BYTE command, BYTE drive, BYTE driveHead) {
    // The drive registers begin at offset 4, behind the buffer size; bytes that get no value below
    // stay 0.
    std::memset(in, 0, 32);
    const DWORD bufferSize = 512;
    std::memcpy(in, &bufferSize, 4);  // cBufferSize
    in[4 + 1] = 1;                    // irDriveRegs.bSectorCountReg
    in[4 + 2] = 1;                    // irDriveRegs.bSectorNumberReg
    in[4 + 5] = driveHead;            // irDriveRegs.bDriveHeadReg
    in[4 + 6] = command;              // irDriveRegs.bCommandReg
    in[12] = drive;                   // bDriveNumber
}

bool SendSmartCommand(HANDLE drive, BYTE command, BYTE number, unsigned char out[kIdentifyOutSize]) {
    unsigned char in[32];
    // Bit 0x10 of the drive/head register selects the second drive of a pair, so even numbers send
    // 0xA0 and odd ones 0xB0.
    FillIdentifyCommand(in, command, number, (number & 1) ? 0xB0 : 0xA0);
    std::memset(out, 0, kIdentifyOutSize);
    DWORD got = 0;
    return DeviceIoControl(drive, SMART_RCV_DRIVE_DATA, in, sizeof in, out, kIdentifyOutSize,
                           &got, nullptr) != FALSE;
}

void WordsAt(const unsigned char* bytes, uint16_t words[256]) {
    // Copied because the data may lie at an address not aligned for 16-bit access. The words take
    // the host's byte order, which matches IDENTIFY data on a little-endian machine.
    std::memcpy(words, bytes, 512);
}

// Opens the devices named by `format` (with "%d") 0 to 15 in turn, with
// `access` and read and write sharing, and hands each one that opens to
// `probe`; stops at the first for which it returns true.
template <class Probe>
bool ProbeDevices(const char* format, DWORD access, Probe&& probe) {
    for (int n = 0; n < kDrives; ++n) {
        char name[64];
        std::snprintf(name, sizeof name, format, n);
        HANDLE h = CreateFileA(name, access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            // A number that doesn't open is passed over, as later ones may still exist.
            continue;
        }
        // The handle belongs to this loop and is closed right after the call, so probe must not
        // keep it.
        const bool found = probe(h, n);
        CloseHandle(h);
        if (found) {
            return true;
        }
    }
    return false;
}

}  // namespace

bool GetDiskSerialSmart(char serial[kDiskSerialSize]) {
    return ProbeDevices("\\\\.\\PhysicalDrive%d", GENERIC_READ | GENERIC_WRITE,
                        [&](HANDLE h, int drive) {
        unsigned char version[24];  // GETVERSIONINPARAMS
        std::memset(version, 0, sizeof version);
        DWORD got = 0;
        if (!DeviceIoControl(h, SMART_GET_VERSION, nullptr, 0, version, sizeof version, &got,
                             nullptr)) {
            return false;
        }
        // Bits 0 to 3 mark the IDE devices present and bits 4 to 7 the ATAPI ones among them.
        const unsigned deviceMap = version[3];  // bIDEDeviceMap
        if (deviceMap == 0) {
            return false;
        }
        // Moves the drive's ATAPI bit to 0x10. With a map of 0x21, drive 0 has it clear and gets
        // IDENTIFY DEVICE (0xEC), while drive 1 has it set and gets IDENTIFY PACKET DEVICE (0xA1).
        const BYTE command = ((deviceMap >> drive) & 0x10) ? 0xA1 : 0xEC;
        unsigned char out[kIdentifyOutSize];
        if (!SendSmartCommand(h, command, static_cast<BYTE>(drive), out)) {
            return false;
        }
        uint16_t words[256];
        WordsAt(out + kIdentifyHeader, words);
        return IdentifyWordsToSerial(words, serial);
    });
}

// Asks for the storage descriptor first and the media serial number second. serial is written only
// for an accepted text, unlike in the probes that decode IDENTIFY words.
bool GetDiskSerialStorageQuery(char serial[kDiskSerialSize]) {
    constexpr std::size_t kBuffer = 10000;
    constexpr std::size_t kWork = 1000;
    std::vector<char> buffer(kBuffer);
    char work[kWork];
    // The devices are opened with no access rights, which is enough for these queries and can work
    // where an open for reading and writing is refused.
    return ProbeDevices("\\\\.\\PhysicalDrive%d", 0, [&](HANDLE h, int) {
        bool accepted = false;
        STORAGE_PROPERTY_QUERY query;
        std::memset(&query, 0, sizeof query);
        query.PropertyId = StorageDeviceProperty;
        query.QueryType = PropertyStandardQuery;
        // Both buffers are shared by all the devices tried, so text from the previous one has to
        // be cleared.
        std::fill(buffer.begin(), buffer.end(), '\0');
        std::memset(work, 0, sizeof work);
        DWORD got = 0;
        if (DeviceIoControl(h, IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof query, buffer.data(),
                            kBuffer, &got, nullptr)) {
            DWORD offset = 0;
            std::memcpy(&offset,
                        buffer.data() + offsetof(STORAGE_DEVICE_DESCRIPTOR, SerialNumberOffset),
                        sizeof offset);
            // Offset 0 means that the device reports no serial. The upper bound keeps the
            // decoder's start inside the buffer.
            if (offset != 0 && offset < kBuffer) {
                DecodeHexSerial(buffer.data() + offset, kBuffer - offset, work, kWork);
                TrimNonAlphaNumeric(work);
                accepted = IsSerialAlphaNumeric(work[0]);
            }
        }
        if (!accepted) {
            std::fill(buffer.begin(), buffer.end(), '\0');
            if (DeviceIoControl(h, IOCTL_STORAGE_GET_MEDIA_SERIAL_NUMBER, nullptr, 0,
                                buffer.data(), kBuffer, &got, nullptr)) {
                // MEDIA_SERIAL_NUMBER_DATA::SerialNumberData
                std::memset(work, 0, sizeof work);
                // The text follows a header of four 32-bit fields.
                const char* text = buffer.data() + 16;
                // Limited to one byte less than work, whose zero fill then supplies the
                // terminator.
                std::memcpy(work, text, strnlen(text, std::min(kWork - 1, kBuffer - 16)));
                TrimNonAlphaNumeric(work);
                accepted = IsSerialAlphaNumeric(work[0]);
            }
        }
        if (accepted) {
            std::memcpy(serial, work, kDiskSerialSize);
        }
        return accepted;
    });
}

bool GetDiskSerialScsi(char serial[kDiskSerialSize]) {
    constexpr DWORD kSrbHeader = 28;                       // SRB_IO_CONTROL
    constexpr DWORD kBuffer = kSrbHeader + 17 + 512;       // 557
    constexpr DWORD kInput = kSrbHeader + 32;              // 60
    constexpr DWORD kData = kSrbHeader + kIdentifyHeader;  // IDENTIFY data at 44
    return ProbeDevices("\\\\.\\Scsi%d:", GENERIC_READ | GENERIC_WRITE, [&](HANDLE h, int) {
        // A port is asked for two drives; a failure on the first still leaves the second to be
        // tried. The request is built anew each time because the reply overwrites it.
        for (int drive = 0; drive < 2; ++drive) {
            unsigned char buffer[kBuffer];
            std::memset(buffer, 0, sizeof buffer);
            const ULONG headerLength = kSrbHeader;
            const ULONG timeout = 10000;
            const ULONG controlCode = IOCTL_SCSI_MINIPORT_IDENTIFY;
            const ULONG length = kBuffer - kSrbHeader;  // 529
            // Fills the SRB_IO_CONTROL header by offset: header length at 0, signature at 4,
            // timeout at 12, control code at 16 and data length at 24. The return code at 20 stays
            // 0.
            std::memcpy(buffer + 0, &headerLength, 4);
            std::memcpy(buffer + 4, "SCSIDISK", 8);
            std::memcpy(buffer + 12, &timeout, 4);
            std::memcpy(buffer + 16, &controlCode, 4);
            std::memcpy(buffer + 24, &length, 4);
            buffer[kSrbHeader + 4 + 6] = 0xEC;                            // bCommandReg
            buffer[kSrbHeader + 12] = static_cast<unsigned char>(drive);  // bDriveNumber
            DWORD got = 0;
            // One buffer serves both ways: 60 bytes go in, the header and the command, and up to
            // 557 come back.
            if (!DeviceIoControl(h, IOCTL_SCSI_MINIPORT, buffer, kInput, buffer, kBuffer, &got,
                                 nullptr)) {
                continue;
            }
            const unsigned char* data = buffer + kData;
            // Byte 54 is where word 27 begins, the first word of the model number.
            if (data[54] == 0) {  // no model number
                continue;
            }
            uint16_t words[256];
            WordsAt(data, words);
            if (IdentifyWordsToSerial(words, serial)) {
                return true;
            }
        }
        return false;
    });
}

bool GetDiskSerialWin9x(char serial[kDiskSerialSize]) {
    // The name addresses a virtual device driver of Windows 9x, not a file on disk.
    HANDLE h = CreateFileA("\\\\.\\SMARTVSD", 0, 0, nullptr, CREATE_NEW, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        // The SMART driver is only loaded from IOSUBSYS: put it there for the
        // next start.
        char system[MAX_PATH + 1] = {};
        const UINT n = GetSystemDirectoryA(system, MAX_PATH);
        // The longer of the two paths adds 22 characters to the folder, so the margin of 32 keeps
        // it below MAX_PATH. This call still returns false, whether or not the copy works.
        if (n > 0 && n < MAX_PATH - 32) {
            const std::string folder(system);
            CopyFileA((folder + "\\SMARTVSD.VXD").c_str(),
                      (folder + "\\IOSUBSYS\\SMARTVSD.VXD").c_str(), FALSE);
        }
        return false;
    }
    bool found = false;
    for (int drive = 0; drive < kDrives && !found; ++drive) {
        unsigned char in[32];
        FillIdentifyCommand(in, 0xEC, static_cast<BYTE>(drive), 0xA0);
        unsigned char out[kIdentifyOutSize];
        std::memset(out, 0, sizeof out);
        DWORD got = 0;
        if (!DeviceIoControl(h, SMART_RCV_DRIVE_DATA, in, sizeof in, out, sizeof out, &got,
                             nullptr)) {
            continue;
        }
        // The serial-number words 10 to 19, each word's bytes swapped.
        const unsigned char* words = out + kIdentifyHeader + 20;
        // The loop below writes 20 characters and no terminator, so the zeros have to come first
        // and the buffer must be longer than 20.
        std::memset(serial, 0, kDiskSerialSize);
        for (int i = 0; i < 20; i += 2) {
            serial[i] = static_cast<char>(words[i + 1]);
            serial[i + 1] = static_cast<char>(words[i]);
        }
        TrimNonAlphaNumeric(serial);
        found = IsSerialAlphaNumeric(serial[0]);
    }
    CloseHandle(h);
    return found;
}

namespace {

DWORD PlatformId() {
    OSVERSIONINFOW version;
    std::memset(&version, 0, sizeof version);
    version.dwOSVersionInfoSize = sizeof version;
    if (!GetVersionExW(&version)) {
        // Matches neither platform constant, so GetDiskSerial reports no serial when the version
        // can't be read.
        return static_cast<DWORD>(-1);
    }
    return version.dwPlatformId;
}

}  // namespace

bool GetDiskSerial(char serial[kDiskSerialSize]) {
    switch (PlatformId()) {
    case VER_PLATFORM_WIN32_WINDOWS:
        return GetDiskSerialWin9x(serial);
    case VER_PLATFORM_WIN32_NT:
        // The first method that succeeds settles the serial and the rest are not run. The methods
        // may format the same serial differently, so their order is part of the identifier.
        return GetDiskSerialSmart(serial) || GetDiskSerialStorageQuery(serial) ||
               GetDiskSerialScsi(serial);
    default:
        return false;
    }
}

// ---- processor and BIOS ----------------------------------------------------------

uint32_t GetCpuFeatureBits() {
    uint32_t features = 0;
    // A fault in the instruction is caught by the guard and reported as 0. features lives outside
    // the lambda so that it survives the guarded call.
    const bool completed = SehGuarded([&] {
        unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
        __cpuid(1, eax, ebx, ecx, edx);
        features = edx;
    });
    return completed ? features : 0;
}

// Maps the BIOS area through the physical memory section and copies it out, so area stays valid
// after the view is gone. It returns false when an entry point is missing or access is denied, and
// GetBiosData then tries the firmware table.
bool ReadBiosAreaFromSection(unsigned char* area) {
    using OpenSectionFn = NTSTATUS(NTAPI*)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES);
    using MapViewFn = NTSTATUS(NTAPI*)(HANDLE, HANDLE, PVOID*, ULONG_PTR, SIZE_T, PLARGE_INTEGER,
                                       PSIZE_T, DWORD, ULONG, ULONG);
    using UnmapViewFn = NTSTATUS(NTAPI*)(HANDLE, PVOID);
    static const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    static const OpenSectionFn openSection = Lookup<OpenSectionFn>(ntdll, "ZwOpenSection");
    static const MapViewFn mapView = Lookup<MapViewFn>(ntdll, "ZwMapViewOfSection");
    static const UnmapViewFn unmapView = Lookup<UnmapViewFn>(ntdll, "ZwUnmapViewOfSection");
    if (!openSection || !mapView || !unmapView) {
        return false;
    }
    wchar_t path[] = L"\\device\\physicalmemory";
    UNICODE_STRING name;
    name.Buffer = path;
    // Length counts bytes without the terminator, MaximumLength with it.
    name.Length = static_cast<USHORT>(wcslen(path) * sizeof(wchar_t));
    name.MaximumLength = static_cast<USHORT>(sizeof path);
    OBJECT_ATTRIBUTES attributes;
    std::memset(&attributes, 0, sizeof attributes);
    attributes.Length = sizeof attributes;
    attributes.ObjectName = &name;
    attributes.Attributes = OBJ_CASE_INSENSITIVE;
    HANDLE section = nullptr;
    if (!NT_SUCCESS(openSection(&section, SECTION_MAP_READ, &attributes))) {
        return false;
    }
    PVOID view = nullptr;
    LARGE_INTEGER offset;
    // An offset into this section is a physical address.
    offset.QuadPart = 0xF0000;
    SIZE_T viewSize = kBiosAreaSize;
    const DWORD kViewShare = 1;
    bool copied = false;
    if (NT_SUCCESS(mapView(section, GetCurrentProcess(), &view, 0, kBiosAreaSize, &offset,
                           &viewSize, kViewShare, 0, PAGE_READONLY)) &&
        view) {
        std::memcpy(area, view, kBiosAreaSize);
        unmapView(GetCurrentProcess(), view);
        copied = true;
    }
    // Reached whether or not the mapping worked, so the section handle is closed in both cases.
    CloseHandle(section);
    return copied;
}

bool ReadBiosAreaFromFirmwareTable(unsigned char* area) {
    using GetFirmwareTableFn = UINT(WINAPI*)(DWORD, DWORD, PVOID, DWORD);
    static const GetFirmwareTableFn getTable =
        Lookup<GetFirmwareTableFn>(LoadLibraryW(L"Kernel32.dll"), "GetSystemFirmwareTable");
    // Windows releases without this function end here.
    if (!getTable) {
        return false;
    }
    const DWORD kFirm = ('F' << 24) | ('I' << 16) | ('R' << 8) | 'M';
    // Clears an error left by an earlier call, so the test below judges this call alone.
    SetLastError(ERROR_SUCCESS);
    // A call without a buffer only asks for the size: success here is a size above 0 together with
    // the insufficient-buffer error.
    const UINT needed = getTable(kFirm, 0xE0000, nullptr, 0);
    if (needed == 0 || GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
        return false;
    }
    std::vector<unsigned char> table(needed);
    // A result above needed would be a new required size and not a count of bytes written, hence
    // the upper bound below.
    const UINT got = getTable(kFirm, 0xE0000, table.data(), needed);
    // The table starts at 0xE0000: 0xF0000 lies 64 KiB into it.
    if (got > 131070 && got <= needed) {
        std::memcpy(area, table.data() + 0x10000, kBiosAreaSize);
        return true;
    }
    return false;
}

// Tries fixed offsets in order and takes the first text that is printable and has its marks in the
// right places. data and length are written only on success, and the position in the table decides
// which text wins if several would pass.
bool FindBiosString(const unsigned char* area, char data[kBiosDataSize], int* length) {
    // One place to look: a text at offset qualifies if mark stands at both index first and index
    // second. "06/15/99" passes the first entry with '/' at 2 and 5.
    struct Candidate {
        std::size_t offset;
        char mark;
        int first, second;
    };
    // A date ("mm/dd/yy"), a part number ("xx-xxxx-x"), a version text.
    static const Candidate kCandidates[] = {
        {0xEC71, '/', 2, 5}, {0xF478, '-', 2, 7}, {0x6577, '.', 7, 11},
        {0x7196, '.', 7, 11}, {0x7550, '.', 7, 11},
    };
    for (const Candidate& c : kCandidates) {
        char text[128];
        std::memset(text, 0, sizeof text);
        // At most 127 characters, so text keeps a terminator, and no further than the end of the
        // area.
        const std::size_t limit = std::min<std::size_t>(127, kBiosAreaSize - c.offset);
        const std::size_t n = strnlen(reinterpret_cast<const char*>(area + c.offset), limit);
        std::memcpy(text, area + c.offset, n);
        if (n < 1 || n > 127) {
            continue;
        }
        if (!std::all_of(text, text + n, [](char ch) { return ch >= 0x20 && ch <= 0x7E; })) {
            continue;
        }
        // The indexes may lie behind a short text, but text is zero-filled there, so the
        // comparison simply fails.
        if (text[c.first] != c.mark || text[c.second] != c.mark) {
            continue;
        }
        // A text that fills data completely has no terminator, so readers must use length.
        const std::size_t cut = std::min(n, kBiosDataSize);
        std::memset(data, 0, kBiosDataSize);
        std::memcpy(data, text, cut);
        *length = static_cast<int>(cut);
        return true;
    }
    return false;
}

bool GetBiosData(char data[kBiosDataSize], int* length) {
    std::vector<unsigned char> area(kBiosAreaSize);
    bool copied = false;
    if (PlatformId() == VER_PLATFORM_WIN32_WINDOWS) {
        // Windows 9x maps the first megabyte of physical memory 1:1.
        std::memcpy(area.data(), reinterpret_cast<const void*>(static_cast<uintptr_t>(0xF0000)),
                    kBiosAreaSize);
        copied = true;
    } else {
        // Both readers deliver the area from 0xF0000, so the same offsets serve either one; the
        // second runs only if the first fails.
        copied = ReadBiosAreaFromSection(area.data()) || ReadBiosAreaFromFirmwareTable(area.data());
    }
    return copied && FindBiosString(area.data(), data, length);
}

// ---- the identifier ------------------------------------------------------------

namespace {

// The probes share loaded libraries and entry points: one computation at a
// time.
std::mutex g_machineIdLock;

}  // namespace

void CollectMachineIdInput(const MachineIdProbes& probes,
                           const std::function<void(const unsigned char*, unsigned)>& add) {
    // A fault inside a probe ends the collection; what was added stays.
    SehGuarded([&] {
        // The four inputs go in one after another without separators or placeholders, so a source
        // that fails shifts the bytes that follow and leads to a different digest.
        unsigned char address[6];
        if (probes.macAddress(address) == 0) {
            add(address, sizeof address);
        }
        char serial[kDiskSerialSize];
        std::memset(serial, 0, sizeof serial);
        if (probes.diskSerial(serial)) {
            // Adds the whole block, zeros included, however short the serial is.
            add(reinterpret_cast<unsigned char*>(serial), sizeof serial);
        }
        const uint32_t features = probes.cpuFeatureBits();
        // Lowest byte first whatever the host's order: 0x0183FBFF is added as FF FB 83 01.
        const unsigned char bytes[4] = {
            static_cast<unsigned char>(features & 0xff),
            static_cast<unsigned char>((features >> 8) & 0xff),
            static_cast<unsigned char>((features >> 16) & 0xff),
            static_cast<unsigned char>((features >> 24) & 0xff)};
        // Added unconditionally, so a processor query that failed contributes four zero bytes.
        add(bytes, sizeof bytes);
        char bios[kBiosDataSize];
        int length = 0;
        if (probes.biosData(bios, &length) && length > 0) {
            add(reinterpret_cast<unsigned char*>(bios),
                static_cast<unsigned>(std::min<int>(length, static_cast<int>(kBiosDataSize))));
        }
    });
}

// Holds the lock for the whole computation; as the mutex isn't recursive, a probe must not call
// back into this function. The result is true even if the probes found nothing, in which case the
// digest covers whatever was added.
bool ComputeMachineId(unsigned char digest[16]) {
    std::lock_guard<std::mutex> hold(g_machineIdLock);
    MD5_CTX context;
    MD5Init(&context);
    // Filled by position, so the order must follow the members of MachineIdProbes.
    const MachineIdProbes probes = {GetMacAddress, GetDiskSerial, GetCpuFeatureBits, GetBiosData};
    CollectMachineIdInput(probes, [&](const unsigned char* bytes, unsigned size) {
        MD5Update(&context, bytes, size);
    });
    MD5Final(digest, &context);
    return true;
}

std::string MachineIdToString(const unsigned char digest[16]) {
    char text[33];
    uint32_t words[4];
    // The digest is printed as four little-endian words, so each group of four bytes appears
    // reversed: 01 23 45 67 becomes "67452301". This differs from the usual byte-by-byte MD5 text.
    Decode(words, digest, 16);
    std::snprintf(text, sizeof text, "%08X%08X%08X%08X", static_cast<unsigned>(words[0]),
                  static_cast<unsigned>(words[1]), static_cast<unsigned>(words[2]),
                  static_cast<unsigned>(words[3]));
    return std::string(text);
}

std::string GetMachineIdString() {
    unsigned char digest[16];
    // The result needs no test, since ComputeMachineId has no failing return.
    ComputeMachineId(digest);
    return MachineIdToString(digest);
}
