// The entry points of the TLS endpoint: set-up, state and release of the process-wide endpoint.
#include "seclibs/sourceall/sourcecode/sectlswrap.h"

#include "seclibs/sourceall/sourcecode/seccommon.h"
#include "seclibs/sourceall/sourcecode/sectls.h"

INT32 SecTlsInit(const SecTlsParam* param, UINT32 endpoint)
{
    if (param == nullptr) {
        SEC_LOG(4, "[FAILED] ! Input invalid parameters.");
        return SEC_ERR_INVALID_PARAM;
    }
    return tls_init(param, &SecTlsContext, endpoint);
}

UINT32 SecTlsGetState()
{
    return static_cast<UINT32>(SecTlsContext.ssl.state);
}

void SecTlsExit()
{
    SEC_LOG(4, "=> SecTlsExit");
    tls_ctx_free();
    SEC_LOG(4, "<= SecTlsExit");
}
