// The MCU layer's descriptor and constant tables, common to every MCU back end.
#pragma once

#include <cstddef>

#include "driver/Common/Fifo.h"
#include "driver/Common/ThreadGroup.h"
#include "driver/DIRO/DataIn.h"
#include "driver/DIRO/DevIoParam.h"
#include "driver/DIRO/FingerPrint/Fingerprint.h"
#include "driver/DIRO/IoHub.h"
#include "platform/types.h"
#include "platform/wdf/wdf.h"

struct McuContext;
struct McuCreateParam;
struct McuMessage;
struct McuCapacities;
struct McuSleepParam;
struct FingerPrint;
struct FpContext;
struct LogicContext;
struct FdtEvent;
struct McuNotice;
struct McuImage;
struct McuMsgInfo;
struct McuAlgResult;
struct McuDescriptor;

// The flags of a finger-detect event. The parser sets the first five; the chip's interrupt parser
// may report the others, which pass through.
#define FDT_FLAG_DOWN 0x08u
#define FDT_FLAG_UP 0x10u
#define FDT_FLAG_BASE 0x20u // manual base value
#define FDT_FLAG_REVERSE 0x40u
#define FDT_FLAG_INTERRUPT 0x80u
#define FDT_FLAG_CHIP_RESET 0x200u

// A finger-detect event. Both base buffers belong to the dispatch, which frees them after EvtFdt.
struct FdtEvent {
    UINT32 flags;
    UINT16 touch;      // touch flag or value (finger-down and base-value events)
    BYTE* rawBase;     // the base bytes of the message
    BYTE* base;        // the base as the chip driver translated it
    UINT32 baseLength; // set only when the translation succeeded
};

// An acknowledgement or plain message.
struct McuMsgInfo {
    UINT32 ack;
    UINT16 ackCmd;
    UINT32 powerLost;
    BYTE* reply; // filled only by back ends with their own acknowledgement parser
    UINT32 replyLength;
};

#define MCU_NOTICE_INTERRUPT 0x1u
#define MCU_NOTICE_SUBTYPE1 0x2u

struct McuNotice {
    UINT32 flags;
    UINT16 value;
    UINT32 noReply;  // 1: the value is not handed to a waiting command
    UINT32 intFlags; // as FdtEvent flags, from the chip's interrupt parser
};

struct McuRegReply {
    UINT32 kind; // 0 answer to a register write, 1 answer to a register read
    BYTE* data;  // read answers: allocated by the parser, freed by the dispatch
    UINT32 length;
};

// Bytes copied out of a message by a parser; freed by the dispatch.
struct McuBlob {
    BYTE* data;
    UINT32 length;
};

// An image message as the chip's image parser turned it into an image; the image is freed by the
// dispatch after EvtImage.
struct McuImage {
    UINT32 boot; // 1 when the first message byte is 0xAA
    BYTE* image;
    UINT32 size;
};

// A complete message as every parser receives it.
struct McuMessage {
    UINT16 cmd;
    BYTE* data;   // the DataIn buffer
    UINT32 count; // the DataIn total; command packages include their checksum byte
};

struct McuCapacities {
    UINT32 tlsSupported;
    UINT32 tlsEstablished;
};

struct McuSleepParam {
    UINT32 sleep;       // the caller sets 1
    UINT32 fdtWake;     // 1 when a capture request is pending
    BYTE fdtWakeByte;   // the same value
    BYTE* fdtBase;      // finger-detect base
    UINT32 fdtBaseSize; // bytes
};

// The argument of a back end's CreateContext.
struct McuCreateParam {
    WDFDEVICE device;
    WDFIOTARGET ioTarget;   // command target, handed to the new I/O hub
    WDFIOTARGET gpioTarget; // SPI back ends only; may be NULL
    const McuDescriptor* descriptor;
};

// The events through which the MCU layer reports to the logic, in slot order. Each gets the event
// context kept with the table and a record that lives only for the call; a NULL slot is not called.
struct McuEvents {
    void (*EvtFdt)(LogicContext* context, FdtEvent* event);
    void (*EvtNotice)(LogicContext* context, McuNotice* notice);
    void (*EvtImage)(LogicContext* context, McuImage* image);
    void (*EvtTlsConn)(LogicContext* context, UINT32* reconnect);
    void (*EvtMcuPowerLost)(LogicContext* context, McuMsgInfo* info);
    void (*EvtIoFailed)(LogicContext* context, UINT32* reason);
    void (*EvtAlgorithm)(LogicContext* context, McuAlgResult* result);
};
static_assert(sizeof(McuEvents) == 7 * sizeof(void*));

// The MCU transport, in slot order; copied into the MCU context's I/O hub (the transport context
// is the MCU context).
struct McuIo {
    IoReadRawFn ReadRaw;
    IoWriteRawFn WriteRaw;
    IoSendCmdFn SendCmd;
    IoWriteTlsFn WriteTls;
};
static_assert(sizeof(McuIo) == sizeof(IoHubIo));

// The message parsers, in slot order; `result` is the parser's result record.
using McuParseFn = BOOL (*)(McuContext* context, McuMessage* message, PVOID result);
struct McuParser {
    McuParseFn ParseFdt;
    McuParseFn ParseMsg;
    McuParseFn ParseRegRw;
    McuParseFn ParseChipConfig;
    McuParseFn ParseUpdateFw;
    McuParseFn ParseOther;
    McuParseFn ParseNotice;
    McuParseFn ParseTlsConn;
    McuParseFn ParseProduction;
    McuParseFn ParseTlsPov;
    McuParseFn ParseAlgResult;
    const void* end; // NULL
};

// The MCU operations, in slot order; each takes the MCU context first.
struct McuInterf {
    BOOL (*RecvPackage)(McuContext* context, const BYTE* buffer, UINT32 length);
    BOOL (*InterruptIsr)(McuContext* context);
    BOOL (*SelfCheck)(McuContext* context, UINT32* reenum);
    BOOL (*GetCapacites)(McuContext* context, McuCapacities* capacities);
    BOOL (*SendNop)(McuContext* context);
    BOOL (*ResetMcu)(McuContext* context, UINT32 hardReset);
    BOOL (*ResetFingerPrint)(McuContext* context);
    BOOL (*ResetFpAndMcu)(McuContext* context);
    BOOL (*GetChipId)(McuContext* context, UINT32* chipId);
    BOOL (*GetFirmwareVersion)(McuContext* context, char* buffer, UINT32 size);
    BOOL (*GetPovImage)(McuContext* context, BYTE* buffer, UINT32* length);
    BOOL (*GetEcGpioStatus)(McuContext* context, UINT8* status);
    BOOL (*EraseApp)(McuContext* context, UINT32 argument);
    BOOL (*UpdateIap)(McuContext* context);
    BOOL (*UpdateApp)(McuContext* context, UINT32* updated);
    BOOL (*UpdateFirmware)(McuContext* context, UINT32* reenum);
    BOOL (*ProcessPsk)(McuContext* context);
    BOOL (*StartTls)(McuContext* context);
    BOOL (*StopTls)(McuContext* context);
    BOOL (*GetTlsStatus)(McuContext* context);
    BOOL (*SetDrvState)(McuContext* context, UINT8 state);
    BOOL (*SetPovCfg)(McuContext* context, const BYTE* config, UINT32 length);
    BOOL (*SetEcCtrl)(McuContext* context, UINT32 first, UINT32 second);
    BOOL (*SwitchToSleepMode)(McuContext* context, McuSleepParam* param);
    BOOL (*WakeUp)(McuContext* context);
    BOOL (*SetSso)(McuContext* context, const BYTE* data, UINT32 length);
    BOOL (*PovImageCheck)(McuContext* context, UINT8* result);
    const void* end; // NULL
};

// The descriptor of an MCU back end; constant.
struct McuDescriptor {
    McuContext* (*CreateContext)(McuCreateParam* param);
    void (*FreeContext)(McuContext* context);
    BOOL (*SetEventCallbacks)(McuContext* context, const McuEvents* events, PVOID eventContext);
    BOOL (*SetFp)(McuContext* context, const FingerPrint* fingerPrint, FpContext* fpContext);
    IoHub* (*GetIoHub)(McuContext* context);
    const McuIo* mcuIo;
    const McuParser* mcuParser;
    const McuInterf* mcuInterf;
};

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
#define MCU_CHECKSUM_BASE 0xAAu
#define MCU_NO_CHECKSUM 0x88u // written by a sender that does not protect the package

// Zeroes the 4 header bytes and writes the type, the low 16 bits of the length and the check.
void MakePackageHeader(BYTE* buffer, UINT32 length, UINT8 type);
// (base - ((start + sum of the bytes) mod 256)) mod 256.
UINT8 McuCheckSum(UINT8 start, const BYTE* bytes, UINT32 count, UINT8 base);
// TRUE when a complete message passes the checksum rule: image messages (class 2) and messages
// whose last byte is 0x88 are not checked.
BOOL McuCheckMessage(const DataIn* dataIn);

// Context.
McuContext* _McuCreateContext(UINT32 size, McuCreateParam* param);
void McuFreeContext(McuContext* context);
BOOL McuSetEventCallbacks(McuContext* context, const McuEvents* events, PVOID eventContext);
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

// Secure channel (not built yet: they log "not implemented" and fail).
BOOL McuStartTls(McuContext* context);
BOOL McuStopTls(McuContext* context);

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
// Splits "chip_platform_mode_number" at its first three "_"; a field or name too long for its
// place is refused ("bad format").
BOOL ExtractFirmwareVersion(const char* name, McuFirmwareVersion* version);
BOOL IsIapMode(const McuFirmwareVersion* version);
// TRUE when the fourth "_"-separated fields of both names are equal.
BOOL IsSameVersionNumber(const char* first, const char* second);
