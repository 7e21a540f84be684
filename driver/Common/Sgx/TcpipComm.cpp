/*
 * Forwards key-exchange output and traffic to the security library's print and socket functions;
 * GetSealEncryptLen alone answers locally. A send loops until the whole buffer is out, while a
 * receive is a single read whose count the caller has to check.
 */
#include "driver/Common/Sgx/TcpipComm.h"

#include "driver/Common/Log.h"
#include "seclibs/sourceall/sourcecode/seccommon.h"
#include "seclibs/sourceall/sourcecodecommunication/secnet.h"

void DhOcallPrint(UINT32 level, const char* file, const char* function, UINT32 line, const char* text)
{
    // The fixed "%s" keeps percent signs in the text from being read as format specifiers.
    SecLogPrint(static_cast<INT32>(level), file, function, line, "%s", text);
}

INT32 nv_dh_send_ocall(const void* buffer, UINT32 length)
{
    LOG_PRINT(LOG_LEVEL_DEBUG, "=> nv_dh_send_ocall len:%d.", length);
    const BYTE* at = static_cast<const BYTE*>(buffer);
    UINT32 left = length;
    INT32 written = 0;
    // A write may take less than offered: for length 100 and writes of 60 and 40, left goes 100,
    // 40, 0 and the result is 100. Length 0 writes nothing and returns 0.
    while (left > 0) {
        LOG_PRINT(LOG_LEVEL_DEBUG, "leftlen:%d.", left);
        written = SecNetWriteBuf(at, left);
        if (written < 1) {
            LOG_PRINT(LOG_LEVEL_ERROR, "<= nv_dh_send_ocall ret:%d.", written);
            return written;
        }
        at += written;
        left -= static_cast<UINT32>(written);
    }
    LOG_PRINT(LOG_LEVEL_DEBUG, "<= nv_dh_send_ocall ret:%d.", written);
    return static_cast<INT32>(length);
}

INT32 nv_dh_recv_ocall(void* buffer, UINT32 length)
{
    LOG_PRINT(LOG_LEVEL_DEBUG, "=> nv_dh_recv_ocall buf_len:%d.", length);
    const INT32 received = SecNetReadBuf(buffer, length);
    if (received > 0) LOG_PRINT(LOG_LEVEL_DEBUG, "nv_net_server_read %d bytes data.", length);
    LOG_PRINT(LOG_LEVEL_DEBUG, "<= nv_dh_recv_ocall ret:%d.", received);
    return received;
}

UINT32 GetSealEncryptLen(UINT32* sealGrowth, UINT32* encryptGrowth)
{
    if (sealGrowth != nullptr) *sealGrowth = 0;
    if (encryptGrowth != nullptr) *encryptGrowth = 0;
    return 0;
}
