// A structured-exception frame for GCC, which has no __try/__except. The
// frame runs a body and shows each exception that leaves the body to a
// filter, which either takes it over (the body is abandoned and the frame
// returns false) or lets it go on to the callers. The kernel's fault guard
// and the application's probe guard are both built on it; each brings its
// own filter.
//
// i686: the frame puts a record on the thread's exception chain (FS:[0]).
// Processor faults and exceptions raised with RaiseException reach its
// handler; a taken-over exception ends the body by a jump back into the
// frame after the inner records have seen the unwind, without unwinding the
// body's C++ frames (their destructors do not run). This target's C++
// exceptions unwind by DWARF tables and never become structured exceptions:
// the frame's own unwind entry names a personality routine that shows such
// an exception to the filter during the unwinder's search phase, which
// reaches the frame only when nothing in the body catches it and while the
// thrower's frames are still on the stack. The filter then gets a record
// with code kCxxExceptionCode, the exception address and the context of the
// throw point (where the call that threw would have returned to) and
// ExceptionInformation[0] = the unwinder's exception object. Such an
// exception always goes on to the callers, whatever the filter answers; the
// frame's record leaves the chain as the unwinder passes the frame.
//
// x86_64: the frame has a language handler in the x64 unwind tables, and
// every Windows exception raised in the body reaches it, this target's C++
// exceptions as well (code kCxxExceptionCode, raised by the unwinder). A
// taken-over exception unwinds the body (its destructors run).
//
// The filter runs in the middle of the exception's dispatch, on the stack
// of the thread that raised it: it must not throw.
#pragma once

#include <windows.h>

namespace kzseh {

using Body = void (*)(void* context);

// True takes the exception over; false lets it go on.
using Filter = bool (*)(EXCEPTION_RECORD* record, CONTEXT* context);

// The code of a C++ exception of this compiler's runtime ("GCC" and a blank).
constexpr DWORD kCxxExceptionCode = 0x20474343;

// Runs body(context) inside the frame. Returns false when the filter took
// over an exception that left the body.
bool RunInFrame(Body body, void* context, Filter filter);

}  // namespace kzseh
