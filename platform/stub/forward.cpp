// The module's framework functions: each one looks up its slot in the bound function table and
// calls the host's function there; an empty slot logs "<name>: not implemented" to the debugger
// output and answers the entry's failure value.
#include <string>

#include "platform/debug.h"
#include "platform/wdf/wdf.h"

namespace {

void ForwardNotImplemented(const char* name)
{
    const std::string line = std::string(name) + ": not implemented\n";
    OutputDebugStringA(line.c_str());
}

} // namespace

#define DIRO_WDF_FORWARD(ret, name, params, args, fail)                                                      \
    ret name params                                                                                          \
    {                                                                                                        \
        using Function = ret(*) params;                                                                      \
        const Function function = platform::wdf::BoundFunctionAs<Function>(platform::wdf::Framework##name);  \
        if (function == nullptr) {                                                                           \
            ForwardNotImplemented(#name);                                                                    \
            return fail;                                                                                     \
        }                                                                                                    \
        return function args;                                                                                \
    }

DIRO_WDF_FUNCTIONS(DIRO_WDF_FORWARD)
#undef DIRO_WDF_FORWARD
