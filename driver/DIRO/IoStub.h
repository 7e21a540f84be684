// Default operations: every slot of an operation table that a chip, MCU or logic does not
// implement holds one of these. Each logs one line naming itself and fails (FALSE, NULL or
// nothing), so a call into an unimplemented slot is harmless and visible in the log.
//
// Also the four default tables: the default chip descriptor the MCU holds until the real chip is
// known, and the operation, parser and transport tables behind it; and the MCU transport and
// parser defaults.
#pragma once

#include "driver/Contract/ChipTable.h"
#include "driver/Contract/LogicTable.h"
#include "driver/Contract/McuTable.h"
#include "platform/types.h"

// FpInterf slots.
BOOL InterruptIsrStub(FpContext* context);
BOOL InterruptIsrStub(McuContext* context); // the interrupt slot of an MCU back end
BOOL FpExecCmdStub(FpContext* context, const void* record, UINT32 size, void* reply, UINT32 replyCapacity);
BOOL FpReadRegStub(FpContext* context, UINT16 address, BYTE* buffer, UINT32 count);
BOOL FpWriteRegStub(FpContext* context, UINT16 address, const BYTE* data, UINT32 count);
BOOL FpResetFingerPrintStub(FpContext* context, UINT32* irqStatus);
BOOL GetChipIdStub(FpContext* context, BYTE* chipId);
BOOL FpGetChipConfigStub(FpContext* context, const BYTE* otp, UINT32 otpSize, ChipConfig** config,
                         UINT32* configSize);
BOOL FpDownloadChipConfigStub(FpContext* context, const ChipConfig* config, UINT32 size, ConfigType type);
BOOL FpGetOtpStub(FpContext* context, BYTE* buffer, UINT32 size);
BOOL FpCheckOtpStub(FpContext* context, BYTE* otp, UINT32 size);
BOOL FpGetFdtInitParamStub(FpContext* context, FdtInitParam* param);
BOOL FpGetOtpDetailsStub(FpContext* context, FpOtpDetails* details);
BOOL FpGetImageStub(FpContext* context, HvImageRequest* request, BYTE* buffer, UINT32 capacity);
BOOL FpGetImageSampleSizeStub(FpContext* context, UINT32* size);
BOOL FpConvertImageSampleStub(FpContext* context, const BYTE* sample, UINT32 sampleSize, UINT16* image,
                              UINT32 imageCapacity);
BOOL FpGetFdtManualBaseStub(FpContext* context, BYTE* base, UINT32 baseSize, BYTE* second, UINT32 secondSize,
                            BYTE* third, UINT32 thirdSize);
BOOL FpGetNavBaseStub(FpContext* context, BYTE* buffer, UINT32 capacity);
BOOL FpGetFdtDeltaStub(FpContext* context, UINT16* delta);
BOOL FpCalcFdtUpBaseStub(FpContext* context, UINT16 value, const BYTE* base, UINT32 size, BYTE* upBase);
BOOL FpCalcFdtDownBaseStub(FpContext* context, const BYTE* base, UINT32 size, BYTE* downBase);
BOOL FpSwitchToFdtDownStub(FpContext* context, const BYTE* base, UINT32 size);
BOOL FpSwitchToFdtUpStub(FpContext* context, const BYTE* base, UINT32 size);
BOOL FpSwitchToFFModeStub(FpContext* context, const BYTE* data, UINT32 size);
BOOL FpSwitchToIdleModeStub(FpContext* context);
BOOL FpSwitchToSleepModeStub(FpContext* context);
BOOL FpGetRegDacStub(FpContext* context, UINT32 index, UINT16* dac);
BOOL FpSetRegDacStub(FpContext* context, INT32 index, DacRequest* request);
BOOL FpGetDacByPurposeStub(FpContext* context, UINT32 purpose, UINT16* dac);
BOOL FpGetImageForMP(FpContext* context, INT32 purpose, PVOID reserved, BYTE* buffer, UINT32 capacity);

// Parser slots.
BOOL FpParseImageStub(FpContext* context, const BYTE* sample, UINT32 sampleSize, McuImage* image);
BOOL FpParseNavStub(FpContext* context, const BYTE* sample, UINT32 sampleSize, McuImage* image);
BOOL FpParseIntStub(FpContext* context, UINT32 irqStatus, UINT32* flags);

// Io and McuIo transport slots.
BOOL IoReadRawStub(PVOID context, WDFIOTARGET ioTarget, BYTE* buffer, UINT32 capacity, UINT64 extra);
BOOL IoWriteRawStub(PVOID context, WDFIOTARGET ioTarget, const BYTE* buffer, UINT32 length);
BOOL IoReadRegStub(PVOID context, WDFIOTARGET ioTarget, UINT16 address, BYTE* buffer, UINT32 capacity);
BOOL IoWriteRegStub(PVOID context, WDFIOTARGET ioTarget, UINT16 address, const BYTE* buffer, UINT32 length);
BOOL IoSendCmdStub(PVOID context, WDFIOTARGET ioTarget, UINT16 cmd, const BYTE* buffer, UINT32 length,
                   UINT32 checksum);
BOOL IoWriteTlsStub(PVOID context, WDFIOTARGET ioTarget, const BYTE* buffer, UINT32 length);

// Event callbacks.
void IoEvtFdtStub(LogicContext* context, FdtEvent* event);
void IoEvtNoticeStub(LogicContext* context, McuNotice* notice);
void IoEvtImageStub(LogicContext* context, McuImage* image);
void IoEvtTlsConnStub(LogicContext* context, UINT32* reconnect);
void IoEvtMcuPowerLostStub(LogicContext* context, McuMsgInfo* info);
void IoEvtIoFailedStub(LogicContext* context, UINT32* reason);

// FingerPrint members.
FpContext* FpCreateContextStub(FpCreateParam* param);
void FpFreeContextStub(FpContext* context);
BOOL FpSetEventCallbacksStub(FpContext* context, const McuEvents* events, PVOID eventContext);
IoHub* GetIoHubStub(FpContext* context);

// McuParser slots.
BOOL McuParseFdtStub(McuContext* context, McuMessage* message, PVOID result);
BOOL McuParseMsgStub(McuContext* context, McuMessage* message, PVOID result);
BOOL McuParseRegRwStub(McuContext* context, McuMessage* message, PVOID result);
BOOL McuParseChipConfigStub(McuContext* context, McuMessage* message, PVOID result);
BOOL McuParseUpdateFwStub(McuContext* context, McuMessage* message, PVOID result);
BOOL McuParseOtherStub(McuContext* context, McuMessage* message, PVOID result);
BOOL McuParseNoticeStub(McuContext* context, McuMessage* message, PVOID result);
BOOL McuParseTlsConnStub(McuContext* context, McuMessage* message, PVOID result);
BOOL McuParseProductionStub(McuContext* context, McuMessage* message, PVOID result);
BOOL McuParseTlsPovStub(McuContext* context, McuMessage* message, PVOID result);
BOOL ParseAlgResultStub(McuContext* context, McuMessage* message, PVOID result);

// McuInterf slots.
BOOL McuGetFirmwareVersionStub(McuContext* context, char* buffer, UINT32 size);
BOOL McuGetTlsStatusStub(McuContext* context);
BOOL McuPovImageCheckStub(McuContext* context, UINT8* result);
BOOL McuResetFpAndMcuStub(McuContext* context);
BOOL McuResetMcuStub(McuContext* context, UINT32 hardReset);
BOOL McuSetDrvStateStub(McuContext* context, UINT8 state);
BOOL McuSetEcCtrlStub(McuContext* context, UINT32 first, UINT32 second);
BOOL McuSetPovCfgStub(McuContext* context, const BYTE* config, UINT32 length);
BOOL McuSetSsoStub(McuContext* context, const BYTE* data, UINT32 length);
BOOL McuStartTlsStub(McuContext* context);
BOOL McuStopTlsStub(McuContext* context);
BOOL McuSwitchToSleepModeStub(McuContext* context, McuSleepParam* param);
BOOL McuUpdateAppStub(McuContext* context, UINT32* updated);
BOOL McuUpdateIapStub(McuContext* context);
BOOL McuWakeUpStub(McuContext* context);

// LogicInterf slot QueryData.
BOOL LogicQueryDataStub(LogicContext* context, void* answer);

// An Io table followed by an event table: the default transport of every chip behind the MCU, and
// (its event part) the MCU's first event table and the QSEE logic's events. EvtAlgorithm stays
// empty; the MCU layer never calls an empty event slot.
struct DefaultIoTable {
    Io io;
    McuEvents events;
};
// A McuIo table followed by a McuParser table; its stubs fill slots of the back ends' own tables.
struct DefaultMcuIoTable {
    McuIo io;
    McuParser parser;
};

extern const FpInterf DefaultFpInterf;
extern const Parser DefaultParser;
extern const DefaultIoTable DefaultIo;
extern const DefaultMcuIoTable DefaultMcuIo;
extern const Property DefaultProperty; // all zero
extern const FingerPrint DefaultFingerPrint;
