// I/O targets: the device's own target, and targets opened by name.
#pragma once

#include "platform/wdf/object.h"

// What WdfIoTargetStop does with the requests sent on the target.
enum WDF_IO_TARGET_SENT_IO_ACTION : int {
    WdfIoTargetSentIoUndefined = 0,
    WdfIoTargetCancelSentIo = 1,
    WdfIoTargetWaitForSentIoToComplete = 2,
    WdfIoTargetLeaveSentIoPending = 3,
};

enum WDF_IO_TARGET_OPEN_TYPE : int {
    WdfIoTargetOpenUndefined = 0,
    WdfIoTargetOpenUseExistingDevice = 1,
    WdfIoTargetOpenByName = 2,
    WdfIoTargetOpenReopen = 3,
    WdfIoTargetOpenLocalTargetByFile = 4,
};

struct WDF_IO_TARGET_OPEN_PARAMS {
    ULONG Size;
    WDF_IO_TARGET_OPEN_TYPE Type;
    UNICODE_STRING TargetDeviceName;
    ULONG DesiredAccess;
    ULONG ShareAccess;
};
using PWDF_IO_TARGET_OPEN_PARAMS = WDF_IO_TARGET_OPEN_PARAMS*;

inline void WDF_IO_TARGET_OPEN_PARAMS_INIT_OPEN_BY_NAME(PWDF_IO_TARGET_OPEN_PARAMS Params,
                                                        PCUNICODE_STRING TargetDeviceName,
                                                        ULONG DesiredAccess)
{
    *Params = {};
    Params->Size = sizeof(WDF_IO_TARGET_OPEN_PARAMS);
    Params->Type = WdfIoTargetOpenByName;
    Params->TargetDeviceName = *TargetDeviceName;
    Params->DesiredAccess = DesiredAccess;
}

// --- SPB and GPIO controllers behind the resource hub -------------------------------------------
//
// A device's connection resources (CmResourceTypeConnection) name the SPB (SPI) controller and the
// GPIO controller by a 64-bit connection id. The driver opens each as an I/O target by the
// resource hub's path of that id and sends it the controllers' device-control requests.

// The resource hub's device prefix; the path is the prefix and the id as 16 hex digits.
inline constexpr char16_t kResourceHubPathPrefix[] = u"\\\\.\\RESOURCE_HUB\\";
inline constexpr size_t kResourceHubPathPrefixChars = sizeof(kResourceHubPathPrefix) / sizeof(char16_t) - 1;
inline constexpr size_t kResourceHubIdDigits = 16;

// Writes the resource-hub path of the connection id (high part above low part) into the string's
// buffer (MaximumLength bytes, no terminating NUL counted in Length). STATUS_INVALID_PARAMETER for
// a missing string or buffer, STATUS_BUFFER_TOO_SMALL when the path does not fit.
inline NTSTATUS RESOURCE_HUB_CREATE_PATH_FROM_ID(PUNICODE_STRING Path, ULONG IdLowPart, ULONG IdHighPart)
{
    if (Path == nullptr || Path->Buffer == nullptr) return STATUS_INVALID_PARAMETER;
    const size_t chars = kResourceHubPathPrefixChars + kResourceHubIdDigits;
    if (Path->MaximumLength / sizeof(WCHAR) < chars) return STATUS_BUFFER_TOO_SMALL;
    for (size_t i = 0; i < kResourceHubPathPrefixChars; ++i)
        Path->Buffer[i] = kResourceHubPathPrefix[i];
    const ULONGLONG id = (static_cast<ULONGLONG>(IdHighPart) << 32) | IdLowPart;
    for (size_t i = 0; i < kResourceHubIdDigits; ++i) {
        const unsigned digit = static_cast<unsigned>(id >> (4 * (kResourceHubIdDigits - 1 - i))) & 0xFu;
        Path->Buffer[kResourceHubPathPrefixChars + i] =
            static_cast<WCHAR>(digit < 10 ? u'0' + digit : u'a' + (digit - 10));
    }
    Path->Length = static_cast<USHORT>(chars * sizeof(WCHAR));
    return STATUS_SUCCESS;
}

// Device-control codes of the controllers.
#define IOCTL_SPB_EXECUTE_SEQUENCE 0x41808u // input: an SPB_TRANSFER_LIST; no output
#define IOCTL_GPIO_READ_PINS 0x480000u      // output: the pin levels, one bit a pin
#define IOCTL_GPIO_WRITE_PINS 0x480004u     // input: the new pin levels, one bit a pin

enum SPB_TRANSFER_DIRECTION : int {
    SpbTransferDirectionNone = 0,
    SpbTransferDirectionFromDevice = 1,
    SpbTransferDirectionToDevice = 2,
};

enum SPB_TRANSFER_BUFFER_FORMAT : int {
    SpbTransferBufferFormatInvalid = 0,
    SpbTransferBufferFormatSimple = 1, // one flat buffer
};

struct SPB_TRANSFER_BUFFER {
    SPB_TRANSFER_BUFFER_FORMAT Format;
    union {
        struct {
            PVOID Buffer;
            ULONG BufferCb;
        } Simple;
    };
};

// One transfer of a sequence.
struct SPB_TRANSFER_LIST_ENTRY {
    SPB_TRANSFER_DIRECTION Direction;
    ULONG DelayInUs; // before the transfer
    SPB_TRANSFER_BUFFER Buffer;
};

// A sequence of transfers run in one transaction (the chip select held throughout). Size is
// sizeof(SPB_TRANSFER_LIST); a list of n entries is followed by n - 1 further entries.
struct SPB_TRANSFER_LIST {
    ULONG Size;
    ULONG Reserved;
    ULONG TransferCount;
    SPB_TRANSFER_LIST_ENTRY Transfers[1];
};

inline void SPB_TRANSFER_LIST_INIT(SPB_TRANSFER_LIST* List, ULONG TransferCount)
{
    List->Size = sizeof(SPB_TRANSFER_LIST);
    List->Reserved = 0;
    List->TransferCount = TransferCount;
}

inline SPB_TRANSFER_LIST_ENTRY SPB_TRANSFER_LIST_ENTRY_INIT_SIMPLE(SPB_TRANSFER_DIRECTION Direction,
                                                                   ULONG DelayInUs, PVOID Buffer,
                                                                   ULONG BufferCb)
{
    SPB_TRANSFER_LIST_ENTRY entry{};
    entry.Direction = Direction;
    entry.DelayInUs = DelayInUs;
    entry.Buffer.Format = SpbTransferBufferFormatSimple;
    entry.Buffer.Simple.Buffer = Buffer;
    entry.Buffer.Simple.BufferCb = BufferCb;
    return entry;
}
