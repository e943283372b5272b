#include "SehGuard.h"

#include "seh_frame.hpp"

namespace {

// Every exception that reaches the frame ends the body. (On i686 a C++
// exception is not a structured exception there and goes on to the caller;
// SehGuarded catches it inside the body.)
bool TakeEvery(EXCEPTION_RECORD*, CONTEXT*) { return true; }

}  // namespace

bool RunUnderSehGuard(SehGuardBody body, void* context) {
    return kzseh::RunInFrame(body, context, &TakeEvery);
}
