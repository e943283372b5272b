#include "SehGuard.h"

#include <windows.h>

// GCC has no __try/__except: the frame is written by hand, with a language
// handler that takes every exception and unwinds back into the frame.

#if defined(__x86_64__)

// app_seh_guard_call(body, context) calls body(context) and returns 0, or 1
// when the handler unwound back to it after an exception.
extern "C" int app_seh_guard_call(SehGuardBody body, void* context);
extern "C" char app_seh_guard_resume[];

extern "C" EXCEPTION_DISPOSITION app_seh_guard_handler(EXCEPTION_RECORD* record,
                                                       void* establisherFrame, CONTEXT* context,
                                                       DISPATCHER_CONTEXT* dispatch) {
    if (record->ExceptionFlags & (EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND))
        return ExceptionContinueSearch;
    // Unwind the body's frames (their cleanups run) and resume in our frame
    // with 1 in rax.
    RtlUnwindEx(establisherFrame, app_seh_guard_resume, record, reinterpret_cast<PVOID>(1),
                context, dispatch->HistoryTable);
    return ExceptionContinueSearch;  // not reached
}

asm(R"(
    .text
    .globl app_seh_guard_call
    .globl app_seh_guard_resume
    .def app_seh_guard_call; .scl 2; .type 32; .endef
    .seh_proc app_seh_guard_call
app_seh_guard_call:
    pushq %rbp
    .seh_pushreg %rbp
    movq %rsp, %rbp
    .seh_setframe %rbp, 0
    subq $32, %rsp
    .seh_stackalloc 32
    .seh_endprologue
    .seh_handler app_seh_guard_handler, @except
    movq %rcx, %rax
    movq %rdx, %rcx
    callq *%rax
    nop
    xorl %eax, %eax
app_seh_guard_resume:
    addq $32, %rsp
    popq %rbp
    retq
    .seh_endproc
)");

bool RunUnderSehGuard(SehGuardBody body, void* context) {
    return app_seh_guard_call(body, context) == 0;
}

#elif defined(__i386__)

#include <intrin.h>

namespace {

// An exception registration record on the thread's FS:[0] chain, with the
// place to resume after an exception.
struct SehRegistration {
    SehRegistration* previous;
    void* handler;
    void* resume[5];  // __builtin_setjmp buffer
};

extern "C" EXCEPTION_DISPOSITION __cdecl app_seh_guard_handler_x86(EXCEPTION_RECORD* record,
                                                                   void* frame, CONTEXT*,
                                                                   void*) {
    if (record->ExceptionFlags & (EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND))
        return ExceptionContinueSearch;
    // Let the inner frames' handlers see the unwind and take them off the
    // chain, then jump back into RunUnderSehGuard.
    RtlUnwind(frame, nullptr, record, nullptr);
    __builtin_longjmp(static_cast<SehRegistration*>(frame)->resume, 1);
}

}  // namespace

bool RunUnderSehGuard(SehGuardBody body, void* context) {
    SehRegistration reg;
    reg.handler = reinterpret_cast<void*>(&app_seh_guard_handler_x86);
    reg.previous = reinterpret_cast<SehRegistration*>(__readfsdword(0));
    if (__builtin_setjmp(reg.resume)) {
        __writefsdword(0, reinterpret_cast<DWORD>(reg.previous));
        return false;
    }
    __writefsdword(0, reinterpret_cast<DWORD>(&reg));
    try {
        body(context);
    } catch (...) {
        // C++ exceptions do not pass through structured-exception handlers
        // on this target: the record leaves the chain with its frame, or
        // the thread's next fault would be handed to a dead frame.
        __writefsdword(0, reinterpret_cast<DWORD>(reg.previous));
        throw;
    }
    __writefsdword(0, reinterpret_cast<DWORD>(reg.previous));
    return true;
}

#else
#error "the exception guard supports x86_64 and i686"
#endif
