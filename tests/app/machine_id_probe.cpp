// Prints what each machine-identity probe yields here, then the identifier,
// for the identifier tests (which start it more than once) and for anyone
// who wants to see what a machine gives.
//
//   kz_machine_id_probe        the report, the last line "id <identifier>"

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "MachineId.h"

namespace {

std::string Hex(const unsigned char* p, std::size_t n) {
    std::string s;
    char b[4];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, i ? "-%02X" : "%02X", p[i]);
        s += b;
    }
    return s;
}

void Adapters(const char* name, bool (*list)(AdapterList*)) {
    AdapterList adapters;
    const bool got = list(&adapters);
    std::printf("%s: %s, %u address(es)", name, got ? "list" : "no list",
                static_cast<unsigned>(adapters.size()));
    for (const MacAddress& a : adapters)
        std::printf(" %s(rank %d)", Hex(a.data(), 6).c_str(), RankAdapterName(a.data()));
    std::printf("\n");
}

void Disk(const char* name, bool (*method)(char*)) {
    char serial[kDiskSerialSize] = {};
    if (method(serial))
        std::printf("%s: \"%.49s\"\n", name, serial);
    else
        std::printf("%s: nothing\n", name);
}

void Area(const char* name, bool (*read)(unsigned char*)) {
    std::vector<unsigned char> area(kBiosAreaSize);
    if (!read(area.data())) {
        std::printf("%s: nothing\n", name);
        return;
    }
    char data[kBiosDataSize] = {};
    int length = 0;
    if (FindBiosString(area.data(), data, &length))
        std::printf("%s: area, string \"%.*s\"\n", name, length, data);
    else
        std::printf("%s: area, no string\n", name);
}

}  // namespace

int main() {
    Adapters("snmp", ListSnmpAdapters);
    Adapters("netbios", ListNetbiosAdapters);
    unsigned char address[6] = {};
    if (GetMacAddress(address) == 0)
        std::printf("adapter: %s\n", Hex(address, 6).c_str());
    else
        std::printf("adapter: none\n");
    Disk("disk smart", GetDiskSerialSmart);
    Disk("disk storage query", GetDiskSerialStorageQuery);
    Disk("disk scsi", GetDiskSerialScsi);
    // (the Windows 9x method is for that platform only)
    std::printf("cpuid: %08lX\n", static_cast<unsigned long>(GetCpuFeatureBits()));
    Area("physical-memory section", ReadBiosAreaFromSection);
    Area("firmware table", ReadBiosAreaFromFirmwareTable);
    std::printf("id %s\n", GetMachineIdString().c_str());
    return 0;
}
