// The MCU layer's descriptor, its constant tables and the records of its events: what the
// chips, the logic and the loaders know of an MCU back end.
#pragma once

#include <cstddef>

#include "driver/Contract/IoTransport.h"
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

// An algorithm result of an MCU that runs the matcher itself. The result buffer belongs to the
// dispatch, which frees it after EvtAlgorithm: u32 status at byte 8 (0 success, 100 failure),
// u32 decision at byte 12, the four result bytes at byte 16.
struct McuAlgResult {
    UINT16 cmd;
    BYTE* result;
    UINT32 length;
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
