// The in-process TLS twins: the pre-shared-key server over the security library's endpoint, its
// transport through the MCU layer, and the plaintext the read twins keep for the image parse.
#include "driver/Common/Sgx/TlsUnify.h"

#include <climits>
#include <cstring>
#include <mutex>

#include "driver/Common/Galloc.h"
#include "driver/Common/Log.h"
#include "driver/Common/Sgx/SgxOcallTargets.h"
#include "mbedtls/ssl.h"
#include "platform/memory.h"
#include "seclibs/sourceall/sourcecode/sectls.h"
#include "seclibs/sourceall/sourcecode/sectlswrap.h"

namespace {

// The endpoint takes keys up to its own limit; a shorter buffer would cut a longer key.
constexpr UINT32 kKeyCapacity = MBEDTLS_PSK_MAX_LEN;
static_assert(kKeyCapacity == 48);

// Bytes of the head in front of the plaintext of a record read by NvTlsReadForStm32.
constexpr INT32 kStm32Head = 8;

// The pending plaintext: set by the read twins on the bus thread, taken by the image parse on a
// pool thread.
std::mutex gPlainLock;
TlsPlainBuffer gPlain = {};

// Replaces the pending plaintext by `length` zeroed bytes holding `copied` bytes from `source`;
// an earlier one nobody took is wiped and freed first.
void _TlsPlainKeep(const BYTE* source, UINT32 copied, UINT32 length)
{
    auto* data = static_cast<BYTE*>(galloc0(length));
    if (data != nullptr && copied != 0) std::memcpy(data, source, copied);
    TlsPlainBuffer earlier;
    {
        std::lock_guard guard(gPlainLock);
        earlier = gPlain;
        gPlain.data = data;
        gPlain.length = data != nullptr ? length : 0;
    }
    TlsPlainBufferFree(&earlier);
}

} // namespace

int TlsUnifyRecvCallback(void*, unsigned char* buffer, std::size_t length)
{
    const UINT32 asked = length > INT_MAX ? INT_MAX : static_cast<UINT32>(length);
    return static_cast<int>(gSgxOcallTargets.recvTlsPackage(buffer, asked));
}

int TlsUnifySendCallback(void*, const unsigned char* buffer, std::size_t length)
{
    const UINT32 offered = length > INT_MAX ? INT_MAX : static_cast<UINT32>(length);
    const UINT32 written = gSgxOcallTargets.sendTlsPackage(buffer, offered);
    // 0 would tell the library that the record went out.
    if (written == 0 && offered != 0) return MBEDTLS_ERR_SSL_INTERNAL_ERROR;
    return static_cast<int>(written);
}

void TlsUnifyPrintCallback(UINT32 level, const char* file, const char* function, UINT32 line,
                           const char* text)
{
    LogSecLibPrint(level, file, function, line, text);
}

INT32 NvTlsInitUnify(UINT32 logLevel)
{
    BYTE key[kKeyCapacity] = {};
    UINT32 keyLength = sizeof(key);
    INT32 result = gSgxOcallTargets.presetPskPskGet(key, sizeof(key), &keyLength);
    if (result == 0 && keyLength == 0) {
        // Without a key no handshake can succeed: refused before the MCU is asked for one.
        LOG_PRINT(LOG_LEVEL_ERROR, "no preset key, tls not inited");
        result = MBEDTLS_ERR_SSL_BAD_INPUT_DATA;
    }
    if (result == 0) {
        SecTlsParam param = {};
        param.mode = SEC_TLS_MODE_PSK;
        param.f_recv = TlsUnifyRecvCallback;
        param.f_send = TlsUnifySendCallback;
        param.context = nullptr;
        param.level = logLevel;
        param.f_debug_print = TlsUnifyPrintCallback;
        param.key_or_ca = key;
        param.key_or_ca_len = keyLength;
        result = SecTlsInit(&param, SEC_TLS_SERVER);
    }
    platform::SecureZero(key, sizeof(key)); // the endpoint keeps its own copy
    return result;
}

INT32 NvTlsHandshakeUnify(UINT32* state)
{
    return tls_handshake(state);
}

INT32 NvTlsReadUnify(BYTE* buffer, UINT16 length, UINT32* state)
{
    const INT32 read = tls_read(buffer, length);
    if (read > 0) _TlsPlainKeep(buffer, static_cast<UINT32>(read), static_cast<UINT32>(read));
    if (state != nullptr) *state = SecTlsGetState();
    return read;
}

INT32 NvTlsReadForStm32(BYTE* buffer, UINT16 length, UINT32* state)
{
    const INT32 read = tls_read(buffer, length);
    if (read <= 0) return read;
    // A read shorter than the head has no plaintext behind it: its bytes stay zero.
    if (read > kStm32Head)
        _TlsPlainKeep(buffer + kStm32Head, static_cast<UINT32>(read - kStm32Head), static_cast<UINT32>(read));
    else
        _TlsPlainKeep(buffer, 0, static_cast<UINT32>(read));
    if (state != nullptr) *state = SecTlsGetState();
    return read;
}

UINT32 NvTlsGetStateUnify()
{
    return SecTlsGetState();
}

INT32 NvTlsExitUnify()
{
    SecTlsExit();
    return 0;
}

BOOL TlsPlainBufferTake(TlsPlainBuffer* plain)
{
    if (plain == nullptr) return FALSE;
    std::lock_guard guard(gPlainLock);
    *plain = gPlain;
    gPlain = {};
    return plain->data != nullptr ? TRUE : FALSE;
}

void TlsPlainBufferFree(TlsPlainBuffer* plain)
{
    if (plain == nullptr || plain->data == nullptr) return;
    platform::SecureZero(plain->data, plain->length);
    gfree(plain->data);
    *plain = {};
}
