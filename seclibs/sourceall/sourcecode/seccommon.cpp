// The security library's log sink, mbedTLS debug hook and result texts.
#include "seclibs/sourceall/sourcecode/seccommon.h"

#include <array>
#include <cstring>

#include "mbedtls/error.h"
#include "platform/format.h"

// The highest level that is printed; messages with a larger number are dropped.
INT32 sec_log_level = 4;
// While this is null, all messages are discarded.
SecPrintFunc sec_f_print = nullptr;

namespace {

constexpr std::size_t kSecLogBufferSize = 2048;
// Stays below the buffer size so that a message cut at the limit still has room for its
// terminator.
constexpr std::size_t kSecLogMaxChars = 2045;
constexpr std::size_t kSecErrTextSize = 1024;

struct SecErrText {
    INT32 code;
    const char* text;
};

// The size must match the number of rows: a larger one would add rows with code 0 and a null text.
// The lookup returns the first match, so a repeated code would hide the later row.
constexpr std::array<SecErrText, 31> kSecErrTexts{{
    {SEC_OK, "Running well for now"},
    {SEC_ERR_INVALID_PARAM, "Input invalid Parameters"},
    {SEC_ERR_DATA_LENGTH, "Data length error"},
    {SEC_ERR_DATA_TYPE, "Data type wrong"},
    {SEC_ERR_DATA_FORMAT, "Data format error"},
    {SEC_ERR_NO_MEMORY, "Alloc memory failed"},
    {SEC_ERR_BUFFER_TOO_SMALL, "Output buffer too small"},
    {SEC_ERR_NO_DEVICE_USER, "Driver device context user is 0"},
    {SEC_ERR_BIO_COMMUNICATION, "WinBIO communication failed"},
    {SEC_ERR_MCU_DATA_TYPE, "MCU data type wrong"},
    {SEC_ERR_MCU_DATA_FORMAT, "MCU data format wrong"},
    {SEC_ERR_MCU_READ, "Read from MCU failed"},
    {SEC_ERR_MCU_WRITE, "Write to MCU failed."},
    {SEC_ERR_MCU_RESET, "Reset MCU failed"},
    {SEC_ERR_MCU_WAKEUP, "Wakeup MCU failed"},
    {SEC_ERR_SENSOR_ID, "Read SensorID failed."},
    {SEC_ERR_SENSOR_RESET, "Reset Sensor failed"},
    {SEC_ERR_MCU_OTP, "Read OTP data failed from MCU"},
    {SEC_ERR_AES_ENCRYPT, "AES encryption failed."},
    {SEC_ERR_AES_DECRYPT, "AES decryption failed."},
    {SEC_ERR_AES_CIPHER_INFO, "AES get cipher info structure failed."},
    {SEC_ERR_AES_HMAC_CHECK, "AES decryption HMAC check failed."},
    {SEC_ERR_TLS_IN_PROGRESS, "[NTLS] Not error, Driver now is still in handshaking progress"},
    {SEC_ERR_TLS_VERIFY, "Verify peer's identity or certification failed"},
    {SEC_ERR_PLATFORM_ME, "Read Intel ME Failed"},
    {SEC_ERR_CACHE_READ, "Read Cache Failed"},
    {SEC_ERR_SOCKET_ME, "Read Intel ME Failed"},
    {SEC_ERR_NTLS_ROLE, "[NTLS] Wrong role(neither server or client)"},
    {SEC_ERR_NTLS_STATE, "[NTLS] Handshake state wrong"},
    {SEC_ERR_NTLS_IDENTITY, "[NTLS] HMAC Identity check error"},
    {SEC_ERR_NTLS_NOT_OVER, "[NTLS] Handshaking is not over, in progressing"},
}};

} // namespace

void SecLogPrint(INT32 level, const char* file, const char* function, UINT32 line, const char* format, ...)
{
    // Read once, so the null test and the call below use the same pointer.
    SecPrintFunc print = sec_f_print;
    // Suppressed messages return before any formatting is done.
    if (level > sec_log_level || print == nullptr) return;

    // Zero-filled so that a null format prints as an empty text.
    char text[kSecLogBufferSize] = {};
    if (format != nullptr) {
        va_list args;
        va_start(args, format);
        // A message that does not fit is cut at the limit (the call then reports -1).
        _vsnprintf_s(text, sizeof(text), kSecLogMaxChars, format, args);
        va_end(args);
    }
    // Null names become empty strings, so the sink can treat its text arguments as valid strings.
    print(static_cast<UINT32>(level), file != nullptr ? file : "", function != nullptr ? function : "", line,
          text);
}

// Translates mbedTLS debug levels to the log's own. With the initial limit of 4 only level 0 gets
// through; levels 1 and 2 need sec_log_level raised to 8 and 9, and other levels are dropped here.
void SecTlsDebugCallback(void* context, int level, const char* file, int line, const char* text)
{
    (void)context;
    INT32 mapped;
    switch (level) {
    case 0:
        mapped = 0;
        break;
    case 1:
        mapped = 8;
        break;
    case 2:
        mapped = 9;
        break;
    default:
        return;
    }
    // Passing the text through "%s" keeps percent signs in it from being read as format
    // directives. The callback receives no function name, so the file name fills both places.
    SecLogPrint(mapped, file, file, static_cast<UINT32>(line), "%s", text != nullptr ? text : "");
}

// Looks in the library's own table first and asks mbedTLS for any other code. The caller must not
// free the result, and a text from the buffer lasts only until the same thread calls this again.
const char* SecErrToString(INT32 code)
{
    // One buffer per thread, so that concurrent callers never see each other's texts.
    thread_local char buffer[kSecErrTextSize];
    std::memset(buffer, 0, sizeof(buffer));
    for (const SecErrText& entry : kSecErrTexts) {
        if (entry.code == code) return entry.text;
    }
    mbedtls_strerror(code, buffer, sizeof(buffer));
    return buffer;
}
