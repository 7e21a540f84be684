// What every part of the security library shares: its result codes and their texts, its own log
// sink (a level and a print callback, both set by the TLS set-up) and the mbedTLS debug hook.
//
// Results are signed 32-bit: 0 is success, the library's own failures are the negative codes
// below, and any other negative value is an mbedTLS error code passed through unchanged.
#pragma once

#include <cstdarg>

#include "platform/types.h"

// General.
constexpr INT32 SEC_OK = 0;
constexpr INT32 SEC_ERR_INVALID_PARAM = -0x100001;
constexpr INT32 SEC_ERR_DATA_LENGTH = -0x100002;
constexpr INT32 SEC_ERR_DATA_TYPE = -0x100003;
constexpr INT32 SEC_ERR_DATA_FORMAT = -0x100004;
constexpr INT32 SEC_ERR_NO_MEMORY = -0x100005;
constexpr INT32 SEC_ERR_BUFFER_TOO_SMALL = -0x100006;
constexpr INT32 SEC_ERR_NO_DEVICE_USER = -0x100008;
constexpr INT32 SEC_ERR_BIO_COMMUNICATION = -0x10000C;
// MCU and sensor.
constexpr INT32 SEC_ERR_MCU_DATA_TYPE = -0x200001;
constexpr INT32 SEC_ERR_MCU_DATA_FORMAT = -0x200002;
constexpr INT32 SEC_ERR_MCU_READ = -0x200003;
constexpr INT32 SEC_ERR_MCU_WRITE = -0x200004;
constexpr INT32 SEC_ERR_MCU_RESET = -0x200005;
constexpr INT32 SEC_ERR_MCU_WAKEUP = -0x200006;
constexpr INT32 SEC_ERR_SENSOR_ID = -0x200007;
constexpr INT32 SEC_ERR_SENSOR_RESET = -0x200008;
constexpr INT32 SEC_ERR_MCU_OTP = -0x200009;
// AES.
constexpr INT32 SEC_ERR_AES_ENCRYPT = -0x400101;
constexpr INT32 SEC_ERR_AES_DECRYPT = -0x400102;
constexpr INT32 SEC_ERR_AES_CIPHER_INFO = -0x400103;
constexpr INT32 SEC_ERR_AES_HMAC_CHECK = -0x400106;
// TLS.
constexpr INT32 SEC_ERR_TLS_IN_PROGRESS = -0x400401;
constexpr INT32 SEC_ERR_TLS_WANT_READ = -0x400402;
constexpr INT32 SEC_ERR_TLS_VERIFY = -0x400403;
// Platform and socket.
constexpr INT32 SEC_ERR_PLATFORM_ME = -0x500405;
constexpr INT32 SEC_ERR_CACHE_READ = -0x500408;
constexpr INT32 SEC_ERR_SOCKET_CLOSED = -0x600009;
constexpr INT32 SEC_ERR_SOCKET_ME = -0x60000B;
constexpr INT32 SEC_ERR_TLS_NO_DATA = -0x60000C;
// Defined with texts; no operation returns them.
constexpr INT32 SEC_ERR_NTLS_ROLE = -0x700001;
constexpr INT32 SEC_ERR_NTLS_STATE = -0x700002;
constexpr INT32 SEC_ERR_NTLS_IDENTITY = -0x700003;
constexpr INT32 SEC_ERR_NTLS_NOT_OVER = -0x700004;
// Key provisioning: general failure, and data-protection failure.
constexpr INT32 SEC_ERR_PROVISION = -0xFFFFFF;
constexpr INT32 SEC_ERR_PROTECT = -1;

// The library's print callback: level, source file, function, line, message.
using SecPrintFunc = void (*)(UINT32 level, const char* file, const char* function, UINT32 line,
                              const char* text);

// A line is emitted only when its level is at most this value (initially 4).
extern INT32 sec_log_level;
// Where lines go; while NULL (initially) every line is dropped.
extern SecPrintFunc sec_f_print;

// The library's only way to log: formats at most 2,045 characters (a longer message is cut) and
// hands them to sec_f_print when the level passes.
void SecLogPrint(INT32 level, const char* file, const char* function, UINT32 line, const char* format, ...);

// The mbedTLS debug hook: mbedTLS levels 0, 1 and 2 become library levels 0, 8 and 9; levels 3
// and above are dropped.
void SecTlsDebugCallback(void* context, int level, const char* file, int line, const char* text);

// The table's text for one of the library's codes, else mbedTLS's own text for the code. A table
// text is a constant; any other text lives in a buffer of the calling thread, valid until that
// thread's next call.
const char* SecErrToString(INT32 code);

#define SEC_LOG(level, ...) SecLogPrint((level), __FILE__, __func__, __LINE__, __VA_ARGS__)
