#include "seh_frame.hpp"

#if defined(__x86_64__)

// kzseh_call(body, context, filter) calls body(context) and returns 0, or 1
// when the handler unwound back to it after the filter took an exception
// over. The filter is kept 8 bytes below the frame pointer, which is the
// establisher frame that the handler is given.
extern "C" int kzseh_call(kzseh::Body body, void* context, kzseh::Filter filter);
extern "C" char kzseh_resume[];

extern "C" EXCEPTION_DISPOSITION kzseh_handler(EXCEPTION_RECORD* record, void* establisherFrame,
                                               CONTEXT* context, DISPATCHER_CONTEXT* dispatch) {
    if (record->ExceptionFlags & (EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND))
        return ExceptionContinueSearch;
    const auto filter =
        *reinterpret_cast<kzseh::Filter*>(static_cast<char*>(establisherFrame) - 8);
    if (!filter(record, context)) return ExceptionContinueSearch;
    // Unwind the body's frames (their cleanups run) and resume in our frame
    // with 1 in rax.
    RtlUnwindEx(establisherFrame, kzseh_resume, record, reinterpret_cast<PVOID>(1), context,
                dispatch->HistoryTable);
    return ExceptionContinueSearch;  // not reached
}

asm(R"(
    .text
    .globl kzseh_call
    .globl kzseh_resume
    .def kzseh_call; .scl 2; .type 32; .endef
    .seh_proc kzseh_call
kzseh_call:
    pushq %rbp
    .seh_pushreg %rbp
    movq %rsp, %rbp
    .seh_setframe %rbp, 0
    subq $48, %rsp
    .seh_stackalloc 48
    .seh_endprologue
    .seh_handler kzseh_handler, @except
    movq %r8, -8(%rbp)
    movq %rcx, %rax
    movq %rdx, %rcx
    callq *%rax
    nop
    xorl %eax, %eax
kzseh_resume:
    addq $48, %rsp
    popq %rbp
    retq
    .seh_endproc
)");

bool kzseh::RunInFrame(Body body, void* context, Filter filter) {
    return kzseh_call(body, context, filter) == 0;
}

#elif defined(__i386__)

#include <cxxabi.h>
#include <unwind.h>

#include <cstddef>
#include <exception>

namespace {

// The exception registration record that kzseh_call keeps in its frame,
// 28 bytes below its frame pointer.
struct Registration {
    Registration* previous;
    void* handler;
    kzseh::Filter filter;
    void* framePointer;  // kzseh_call's ebp, to resume in its frame
};
constexpr _Unwind_Ptr kRecordBelowFramePointer = 28;
// (the assembly below reads the record by these offsets)
static_assert(sizeof(void*) == 4 && offsetof(Registration, filter) == 8 &&
                  offsetof(Registration, framePointer) == 12,
              "the record's layout");
constexpr int kEbp = 5, kEbx = 3, kEsi = 6, kEdi = 7;  // their DWARF numbers

}  // namespace

// kzseh_call(body, context, filter) calls body(context) and returns 0, or 1
// when the handler jumped back into it (kzseh_resume) after the filter took
// a structured exception over. Labels inside it: kzseh_body_return, where
// the call of the body returns to, and kzseh_landing_pad, where the
// personality routine sends the unwinder of a C++ exception that leaves the
// body.
extern "C" int kzseh_call(kzseh::Body body, void* context, kzseh::Filter filter);
extern "C" char kzseh_body_return[];
extern "C" char kzseh_landing_pad[];
extern "C" [[noreturn]] void kzseh_resume(void* registration);

extern "C" EXCEPTION_DISPOSITION __cdecl kzseh_handler(EXCEPTION_RECORD* record, void* frame,
                                                       CONTEXT* context, void*) {
    if (record->ExceptionFlags & (EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND))
        return ExceptionContinueSearch;
    auto* registration = static_cast<Registration*>(frame);
    if (!registration->filter(record, context)) return ExceptionContinueSearch;
    // Let the inner frames' handlers see the unwind and take them off the
    // chain, then jump back into kzseh_call.
    RtlUnwind(frame, nullptr, record, nullptr);
    kzseh_resume(registration);
}

namespace {

// Where a C++ exception was thrown: the frame above the runtime's throw
// function, as the unwinder sees it from inside the search phase. (The
// unwinder's context of a frame holds the address the frame's callee returns
// to, the registers as the callee would give them back, and as its CFA the
// stack pointer at that call.)
struct ThrowPoint {
    bool inThrowFunction = false;  // the frame before was the throw function
    _Unwind_Ptr ip = 0;            // where the throw function would return to
    _Unwind_Ptr esp = 0, ebp = 0, ebx = 0, esi = 0, edi = 0;
    int framesLeft = 64;
};

bool IsThrowFunction(_Unwind_Ptr start) {
    return start == reinterpret_cast<_Unwind_Ptr>(&__cxxabiv1::__cxa_throw) ||
           start == reinterpret_cast<_Unwind_Ptr>(&__cxxabiv1::__cxa_rethrow) ||
           start == reinterpret_cast<_Unwind_Ptr>(
                        static_cast<void (*)(std::exception_ptr)>(&std::rethrow_exception));
}

_Unwind_Reason_Code FindThrowPoint(_Unwind_Context* unwind, void* p) {
    auto* point = static_cast<ThrowPoint*>(p);
    const _Unwind_Ptr ip = _Unwind_GetIP(unwind);
    // kzseh_call's own frame: the throw function was not among the inner ones
    if (ip == reinterpret_cast<_Unwind_Ptr>(kzseh_body_return)) return _URC_END_OF_STACK;
    if (point->inThrowFunction) {
        // the callee-saved registers; the others are not known
        point->ip = ip;
        point->esp = _Unwind_GetCFA(unwind);
        point->ebp = _Unwind_GetGR(unwind, kEbp);
        point->ebx = _Unwind_GetGR(unwind, kEbx);
        point->esi = _Unwind_GetGR(unwind, kEsi);
        point->edi = _Unwind_GetGR(unwind, kEdi);
        return _URC_END_OF_STACK;
    }
    point->inThrowFunction = IsThrowFunction(_Unwind_GetRegionStart(unwind));
    return --point->framesLeft > 0 ? _URC_NO_REASON : _URC_END_OF_STACK;
}

// Shows a C++ exception that leaves the body to the filter, with a record
// made for it and the context of the throw point (of the return into this
// function's caller when the throw function is not found above it). The
// context is filled here: the system's RtlCaptureContext reads its caller's
// frame through ebp, which code built without frame pointers does not keep.
__attribute__((noinline)) void ShowCxxException(kzseh::Filter filter,
                                                _Unwind_Exception* exception) {
    CONTEXT context{};
    context.ContextFlags = CONTEXT_CONTROL | CONTEXT_INTEGER | CONTEXT_SEGMENTS;
    DWORD cs, ss, ds, es, fs, gs, flags;
    asm volatile("movl %%cs, %0" : "=r"(cs));
    asm volatile("movl %%ss, %0" : "=r"(ss));
    asm volatile("movl %%ds, %0" : "=r"(ds));
    asm volatile("movl %%es, %0" : "=r"(es));
    asm volatile("movl %%fs, %0" : "=r"(fs));
    asm volatile("movl %%gs, %0" : "=r"(gs));
    asm volatile("pushfl; popl %0" : "=r"(flags));
    context.SegCs = cs & 0xffff;
    context.SegSs = ss & 0xffff;
    context.SegDs = ds & 0xffff;
    context.SegEs = es & 0xffff;
    context.SegFs = fs & 0xffff;
    context.SegGs = gs & 0xffff;
    context.EFlags = flags;
    ThrowPoint point;
    _Unwind_Backtrace(&FindThrowPoint, &point);
    if (point.ip) {
        context.Eip = point.ip;
        context.Esp = point.esp;
        context.Ebp = point.ebp;
        context.Ebx = point.ebx;
        context.Esi = point.esi;
        context.Edi = point.edi;
    } else {
        auto* frame = static_cast<DWORD*>(__builtin_frame_address(0));
        context.Eip = reinterpret_cast<DWORD>(__builtin_return_address(0));
        context.Esp = reinterpret_cast<DWORD>(frame + 2);
        context.Ebp = frame[0];
    }
    EXCEPTION_RECORD record{};
    record.ExceptionCode = kzseh::kCxxExceptionCode;
    record.ExceptionFlags = EXCEPTION_NONCONTINUABLE;
    record.ExceptionAddress = reinterpret_cast<void*>(context.Eip);
    record.NumberParameters = 1;
    record.ExceptionInformation[0] = reinterpret_cast<ULONG_PTR>(exception);
    filter(&record, &context);
}

}  // namespace

// kzseh_call's personality routine. The unwinder calls it for the frame in
// its search phase only when no frame inside the body caught the exception,
// before any of them is unwound: that is when the filter sees it. In the
// cleanup phase the frame's landing pad takes the record off the chain and
// lets the unwind go on (_Unwind_Resume); the personality is called once
// more from there and has nothing left to do.
extern "C" _Unwind_Reason_Code kzseh_personality(int version, _Unwind_Action actions,
                                                 _Unwind_Exception_Class,
                                                 _Unwind_Exception* exception,
                                                 _Unwind_Context* unwind) {
    if (version != 1) return _URC_FATAL_PHASE1_ERROR;
    if (_Unwind_GetIP(unwind) != reinterpret_cast<_Unwind_Ptr>(kzseh_body_return))
        return _URC_CONTINUE_UNWIND;
    if (actions & _UA_SEARCH_PHASE) {
        const auto* registration = reinterpret_cast<const Registration*>(
            _Unwind_GetGR(unwind, kEbp) - kRecordBelowFramePointer);
        ShowCxxException(registration->filter, exception);
        return _URC_CONTINUE_UNWIND;
    }
    _Unwind_SetGR(unwind, __builtin_eh_return_data_regno(0),
                  reinterpret_cast<_Unwind_Ptr>(exception));
    _Unwind_SetGR(unwind, __builtin_eh_return_data_regno(1), 0);
    _Unwind_SetIP(unwind, reinterpret_cast<_Unwind_Ptr>(kzseh_landing_pad));
    return _URC_INSTALL_CONTEXT;
}

// The frame: ebp, then ebx, esi and edi saved below it, the record at
// ebp-28, the body's argument at esp (ebp-40). The unwind entry describes
// the frame by ebp throughout, so that the unwinder finds the record and the
// registers from the landing pad as well. kzseh_resume, which only the
// handler calls and no unwinder passes, has no unwind entry.
asm(R"(
    .text
    .globl _kzseh_call
    .globl _kzseh_body_return
    .globl _kzseh_landing_pad
    .globl _kzseh_resume
    .def _kzseh_call; .scl 2; .type 32; .endef
_kzseh_call:
    .cfi_startproc
    .cfi_personality 0x9b, Lkzseh_personality_ref
    pushl %ebp
    .cfi_def_cfa_offset 8
    .cfi_offset 5, -8
    movl %esp, %ebp
    .cfi_def_cfa_register 5
    pushl %ebx
    .cfi_offset 3, -12
    pushl %esi
    .cfi_offset 6, -16
    pushl %edi
    .cfi_offset 7, -20
    subl $28, %esp
    movl %fs:0, %eax
    movl %eax, -28(%ebp)
    movl $_kzseh_handler, -24(%ebp)
    movl 16(%ebp), %eax
    movl %eax, -20(%ebp)
    movl %ebp, -16(%ebp)
    leal -28(%ebp), %eax
    movl %eax, %fs:0
    movl 12(%ebp), %eax
    movl %eax, (%esp)
    call *8(%ebp)
_kzseh_body_return:
    movl -28(%ebp), %eax
    movl %eax, %fs:0
    xorl %eax, %eax
Lkzseh_leave:
    .cfi_remember_state
    leal -12(%ebp), %esp
    popl %edi
    .cfi_restore 7
    popl %esi
    .cfi_restore 6
    popl %ebx
    .cfi_restore 3
    popl %ebp
    .cfi_restore 5
    .cfi_def_cfa 4, 4
    ret
    .cfi_restore_state
Lkzseh_resumed:
    movl -28(%ebp), %eax
    movl %eax, %fs:0
    movl $1, %eax
    jmp Lkzseh_leave
_kzseh_landing_pad:
    movl -28(%ebp), %ecx
    movl %ecx, %fs:0
    movl %eax, (%esp)
    call __Unwind_Resume
    .cfi_endproc

    .def _kzseh_resume; .scl 2; .type 32; .endef
_kzseh_resume:
    movl 4(%esp), %eax
    movl 12(%eax), %ebp
    leal -40(%ebp), %esp
    jmp Lkzseh_resumed

    .data
    .align 4
Lkzseh_personality_ref:
    .long _kzseh_personality
    .text
)");

bool kzseh::RunInFrame(Body body, void* context, Filter filter) {
    return kzseh_call(body, context, filter) == 0;
}

#else
#error "the structured-exception frame supports x86_64 and i686"
#endif
