// The SNMP extension agent that ListSnmpAdapters asks for the adapter
// addresses, with the SNMP utility functions that manage the memory it
// hands back. Separate from MachineId.h, which stays free of Windows
// headers; the functions are pointers so that the walk can be run against
// an agent of a test's own.
#pragma once

#include <winsock2.h>
#include <windows.h>
#include <snmp.h>

#include "MachineId.h"

struct SnmpAgent {
    using InitFn = BOOL(WINAPI*)(DWORD, HANDLE*, AsnObjectIdentifier*);
    using InitExFn = BOOL(WINAPI*)(AsnObjectIdentifier*);
    using QueryFn = BOOL(WINAPI*)(BYTE, SnmpVarBindList*, AsnInteger32*, AsnInteger32*);
    using TrapFn = BOOL(WINAPI*)(AsnObjectIdentifier*, AsnInteger32*, AsnInteger32*,
                                 AsnTimeticks*, SnmpVarBindList*);
    using OidCpyFn = INT(WINAPI*)(AsnObjectIdentifier*, AsnObjectIdentifier*);
    using OidNCmpFn = INT(WINAPI*)(AsnObjectIdentifier*, AsnObjectIdentifier*, UINT);
    using VarBindFreeFn = VOID(WINAPI*)(SnmpVarBind*);
    using AsnAnyFreeFn = VOID(WINAPI*)(AsnAny*);

    bool usable() const {
        return init && initEx && query && trap && oidCpy && oidNCmp && varBindFree && asnAnyFree;
    }

    InitFn init = nullptr;
    InitExFn initEx = nullptr;
    QueryFn query = nullptr;
    TrapFn trap = nullptr;
    OidCpyFn oidCpy = nullptr;
    OidNCmpFn oidNCmp = nullptr;
    VarBindFreeFn varBindFree = nullptr;
    AsnAnyFreeFn asnAnyFree = nullptr;
};

// ListSnmpAdapters' walk of the interface table (ifNumber, then ifType and
// ifPhysAddress once per interface) against `agent`, which is initialised
// first; Winsock must be started.
bool ListSnmpAdaptersFrom(const SnmpAgent& agent, AdapterList* list);
