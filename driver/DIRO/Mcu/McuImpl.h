// The MCU layer's descriptor and constant tables, common to every MCU back end.
#pragma once

#include <atomic>
#include <cstddef>

#include "driver/Common/Fifo.h"
#include "driver/Common/ThreadGroup.h"
#include "driver/Contract/ChipTable.h"
#include "driver/Contract/McuTable.h"
#include "driver/DIRO/DataIn.h"
#include "driver/DIRO/DevIoParam.h"
#include "driver/DIRO/IoHub.h"
#include "platform/types.h"
#include "platform/wdf/wdf.h"

#define MCU_TLS_RING_SIZE 0x40000u
#define MCU_POOL_THREADS 8
#define MCU_POOL_IDLE_MS 5000u
#define MCU_DEFAULT_TIMEOUT_MS 1500u

// The MCU object, one per device; zeroed on creation. A back end may extend it at its end.
struct McuContext {
    DevIoParam header;
    HANDLE exitEvent; // manual reset; set when the context is freed
    const McuDescriptor* descriptor;
    WDFDEVICE device;
    WDFIOTARGET gpioTarget;
    DataIn* curDataIn; // the message being assembled; NULL between messages
    ThreadPool* pool;  // message parsing and every event towards the logic run here
    McuEvents events;
    PVOID eventContext;
    const FingerPrint* fingerPrint;
    const Property* property;
    const FpInterf* fpInterf;
    const Parser* parser;
    FpContext* fpContext;
    UINT32 tlsInited;
    HANDLE tlsEvent; // manual reset
    UINT32 tlsEstablished;
    Fifo* tlsRing;
    BYTE* tlsRingMemory;
    BYTE* presetKey; // wiped before it is freed
    UINT32 presetKeyLength;
    UINT32 spiWoken;
    UINT32 interruptBusy;
    UINT32 refusedPackages; // packages the receive path refused
};
static_assert(offsetof(McuContext, header) == 0);

// The work item of one complete message: allocated by the receiver, freed by ParsePackageWork.
struct McuParseWork {
    McuContext* context;
    DataIn* dataIn;
};

// Package format.
#define MCU_PACKAGE_HEADER_SIZE 4u
#define MCU_PACKAGE_MIN_SIZE 8u
#define MCU_PACKAGE_CMD_HEAD 7u // header, command byte, u16 total
#define MCU_PACKAGE_TYPE_CMD 0xAu
#define MCU_PACKAGE_TYPE_TLS 0xBu
#define MCU_PACKAGE_FLAG_CLEAR_HEAD 0x2u
#define MCU_PACKAGE_CLEAR_HEAD_SIZE 9u
#define MCU_TLS_CLEAR_BYTES 5u        // the clear bytes of a message carried in a record
#define MCU_TLS_CLEAR_BYTES_OFFSET 8u // their place in the package
#define MCU_CHECKSUM_BASE 0xAAu
#define MCU_NO_CHECKSUM 0x88u                  // written by a sender that does not protect the package
#define MCU_PACKAGE_MAX_PAYLOAD (0xFFFFu - 4u) // the package's u16 counts hold payload + 4

// Zeroes the 4 header bytes and writes the type, the low 16 bits of the length and the check.
void MakePackageHeader(BYTE* buffer, UINT32 length, UINT8 type);
// (base - ((start + sum of the bytes) mod 256)) mod 256.
UINT8 McuCheckSum(UINT8 start, const BYTE* bytes, UINT32 count, UINT8 base);
// TRUE when a complete message passes the checksum rule: image messages (class 2) and messages
// whose last byte is 0x88 are not checked.
BOOL McuCheckMessage(const DataIn* dataIn);
// The 4 header bytes: type nibble 0xA or 0xB ("!!!!bad package") and byte 3 the sum of bytes 0 to
// 2 ("bad package (check sum not match)").
BOOL McuCheckPackageHeader(const BYTE* header);
// A command package (header, command byte, u16 length + 1, payload, checksum or 0x88) or a TLS
// package (header, record) in a new buffer of *total bytes; NULL for a payload above
// MCU_PACKAGE_MAX_PAYLOAD or a record above 65,535 bytes.
BYTE* McuMakeCmdPackage(UINT16 cmd, const BYTE* payload, UINT32 length, UINT32 checksum, UINT32* total);
BYTE* McuMakeTlsPackage(const BYTE* record, UINT32 length, UINT32* total);
// A back end's writer of one whole package on its bus.
using McuPackageWriter = BOOL (*)(McuContext* context, WDFIOTARGET ioTarget, const BYTE* package,
                                  UINT32 length);
// The command package (wiped before it is freed) or the TLS package made and handed to `write`;
// FALSE when it cannot be made or written.
BOOL McuWriteCmdPackage(McuContext* context, WDFIOTARGET ioTarget, UINT16 cmd, const BYTE* payload,
                        UINT32 length, UINT32 checksum, McuPackageWriter write);
BOOL McuWriteTlsPackage(McuContext* context, WDFIOTARGET ioTarget, const BYTE* record, UINT32 length,
                        McuPackageWriter write);
// TRUE when ForceFirmwareUpdate asks for the current application to be replaced, once per process
// and back end (`done` is the back end's flag): the replaced application re-enumerates the MCU,
// and forcing again at the next start would replace the one just written, without end.
BOOL McuForceUpdateOnce(UINT32* done);
// One received package of the command-package framings. A command package starts the context's
// current message; a TLS package is a record of the secure channel: handed to the handshake while
// it runs, afterwards decrypted into the current message (a record without its clear head carries
// no command and is refused). A complete message is checked and handed to the context's pool.
// A package that comes while a message is half received is refused, or with restartHalf drops the
// half message and is taken. A refused package leaves no message behind and is counted.
BOOL McuRecvPackage(McuContext* context, const BYTE* bytes, UINT32 length, BOOL restartHalf);

// Context.
McuContext* _McuCreateContext(UINT32 size, McuCreateParam* param);
void McuFreeContext(McuContext* context);
BOOL McuSetEventCallbacks(McuContext* context, const McuEvents* events, PVOID eventContext);
// A copy of the event table and its context as McuSetEventCallbacks left them (a receive path
// takes one per message).
void McuGetEventCallbacks(McuContext* context, McuEvents* events, PVOID* eventContext);
BOOL McuSetFp(McuContext* context, const FingerPrint* fingerPrint, FpContext* fpContext);
IoHub* McuGetIoHub(McuContext* context);

// Dispatch: the work routine of one complete message (argument: McuParseWork).
DWORD ParsePackageWork(LPVOID argument);
// Hands a complete message to the context's pool; frees it when it cannot be scheduled.
BOOL McuSchedulePackage(McuContext* context, DataIn* dataIn);

// Parsers.
BOOL McuParseFdt(McuContext* context, McuMessage* message, PVOID result);
BOOL McuParseMsg(McuContext* context, McuMessage* message, PVOID result);
BOOL McuParseRegRw(McuContext* context, McuMessage* message, PVOID result);
BOOL McuParseChipConfig(McuContext* context, McuMessage* message, PVOID result);
BOOL McuParseUpdateFw(McuContext* context, McuMessage* message, PVOID result);
BOOL McuParseOther(McuContext* context, McuMessage* message, PVOID result);
BOOL McuParseNotice(McuContext* context, McuMessage* message, PVOID result);
BOOL McuParseTlsConn(McuContext* context, McuMessage* message, PVOID result);
BOOL McuParseProduction(McuContext* context, McuMessage* message, PVOID result);
BOOL McuParseTlsPov(McuContext* context, McuMessage* message, PVOID result);

// Common commands.
BOOL McuSendNop(McuContext* context);
BOOL McuWakeUp(McuContext* context);
BOOL McuGetChipId(McuContext* context, UINT32* chipId);
BOOL McuGetEcGpioStatus(McuContext* context, UINT8* status);
BOOL McuResetFingerPrint(McuContext* context);
BOOL McuResetFpAndMcu(McuContext* context);
BOOL McuResetMcu(McuContext* context, UINT32 hardReset);
BOOL McuEraseApp(McuContext* context, UINT32 argument);
// The buffer is zeroed first; a text that fills it is terminated in its last byte.
BOOL McuGetFirmwareVersion(McuContext* context, char* buffer, UINT32 size);
BOOL McuSetPovCfg(McuContext* context, const BYTE* config, UINT32 length);
BOOL McuSetEcCtrl(McuContext* context, UINT32 first, UINT32 second);
BOOL McuSetDrvState(McuContext* context, UINT8 state);
BOOL McuSetSso(McuContext* context, const BYTE* data, UINT32 length);
BOOL McuGetPovImage(McuContext* context, BYTE* buffer, UINT32* length);
BOOL PovImageCheck(McuContext* context, UINT8* result);
BOOL McuSwitchToSleepMode(McuContext* context, McuSleepParam* param);
BOOL McuProcessPsk(McuContext* context);
// TLS supported, and whether the channel is established.
BOOL McuGetCapacites(McuContext* context, McuCapacities* capacities);

struct McuFirmwareVersion;
// The key checks at start-up: the size of a 32-byte key sealed to this machine (the enclave's
// sealing growth + 32, or in process the size of the blob that sealing 32 zero bytes makes;
// "NvSealData failed " when neither can be had), and a fresh key written to the MCU of the
// version's platform (PresetPskWriteKey through the enclave or its twin, its result).
BOOL McuSealedKeyLength(UINT32* sealedLength);
UINT32 McuWriteKey(const McuFirmwareVersion* version, UINT32 sealedLength);

// Secure channel. The TLS endpoint (the enclave's, or its in-process twin) is one process-wide
// object that only one thread uses at a time: the channel's start and stop hold it throughout,
// and a receive path takes it for one record when it is free.
//
// McuStartTls holds the hub lock for the whole start: a fresh ring and handshake event, the old
// endpoint released, a new one set up, command 0xD0 and up to ten handshake steps. McuStopTls
// takes the hub lock (waiting for a start in progress) and the endpoint (waiting for a record
// being decrypted) before it releases the endpoint, the ring and the event.
BOOL McuStartTls(McuContext* context);
BOOL McuStopTls(McuContext* context);
// Schedules McuStartTls on the context's pool (a restart after a record failed to decrypt).
void _McuStartTlsAsync(McuContext* context);

// The channel flags are written by the start and stop and read by the receive path.
inline UINT32 McuTlsFlag(UINT32* flag)
{
    return std::atomic_ref<UINT32>(*flag).load(std::memory_order_acquire);
}

// For a receive path: takes the endpoint when no other thread uses it (FALSE otherwise). While a
// receive path holds it, records the endpoint writes (an alert about a record it refused) are
// dropped rather than sent through the hub, whose lock a start or stop may hold while it waits
// for the endpoint.
BOOL McuTlsTryEnterEndpoint();
void McuTlsLeaveEndpoint();
// Appends a record to the context's ring; FALSE ("tls not inited" or "tls ring full") when there
// is no ring or no room for the whole record. Safe against the start and stop replacing the ring.
BOOL McuTlsRingPut(McuContext* context, const BYTE* record, UINT32 length);
// Tells a handshake waiting in RecvTlsPackage that records arrived.
void McuTlsSignalHandshake(McuContext* context);
// The endpoint's state query, through the enclave or its twin; a failed enclave call counts as
// state 0.
UINT32 McuTlsState();

// The TLS endpoint's transport on the running MCU context (the device loader's): the send writes
// records as TLS packages through the hub and returns the bytes written (0 on failure); the
// receive takes up to `length` bytes from the TLS ring, waiting up to 50 ms for handshake bytes
// while the channel is not established, and returns the bytes taken (0 when none). The endpoint
// calls them from inside its own operations, which the MCU layer serialises.
UINT32 SendTlsPackage(const BYTE* buffer, UINT32 length);
UINT32 RecvTlsPackage(BYTE* buffer, UINT32 length);

// Key hand-over: the running MCU context's preset key. Security-library codes.
INT32 PresetPskPskGet(BYTE* buffer, UINT32 size, UINT32* length);
INT32 PresetPskPskSet(const BYTE* buffer, UINT32 length);

// Firmware images and version names.
#define MCU_VERSION_NAME_SIZE 128u
#define MCU_VERSION_FIELD_SIZE 32u

struct McuFirmwareVersion {
    char name[MCU_VERSION_NAME_SIZE];
    char chip[MCU_VERSION_FIELD_SIZE];
    char platform[MCU_VERSION_FIELD_SIZE];
    char mode[MCU_VERSION_FIELD_SIZE];
    char number[MCU_VERSION_FIELD_SIZE];
};

// TRUE when Crc32 of the first size - 4 bytes equals the u32 stored little-endian in the last 4.
BOOL CheckFirmware(const BYTE* image, UINT32 size);
// A built-in image (FirmwareImage): byte 0 the name length n, the name (no terminator), the body,
// the u32 CRC-32 of all bytes before it. FirmwareImageName copies the name as a terminated text
// and FirmwareImageBody gives the body; both refuse an image too short for its name and CRC, and
// the name refuses a buffer too small for it.
#define FIRMWARE_IMAGE_NAME_AT 1u
#define FIRMWARE_IMAGE_CRC_SIZE 4u
BOOL FirmwareImageName(const BYTE* image, UINT32 size, char* name, UINT32 capacity);
BOOL FirmwareImageBody(const BYTE* image, UINT32 size, const BYTE** body, UINT32* bodyLength);
// Splits "chip_platform_mode_number" at its first three "_"; a field or name too long for its
// place is refused ("bad format").
BOOL ExtractFirmwareVersion(const char* name, McuFirmwareVersion* version);
BOOL IsIapMode(const McuFirmwareVersion* version);
// TRUE when the fourth "_"-separated fields of both names are equal.
BOOL IsSameVersionNumber(const char* first, const char* second);
