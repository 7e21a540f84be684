// Default operations and the default tables.
#include "driver/DIRO/IoStub.h"

#include "driver/Common/Log.h"

// Every default not named below: "not implemented" at level 4, FALSE.
#define IO_STUB_NOT_IMPLEMENTED()                                                                            \
    do {                                                                                                     \
        LOG_PRINT(LOG_LEVEL_ERROR, "not implemented");                                                       \
        return FALSE;                                                                                        \
    } while (0)

// The event defaults and the default chip-descriptor members spell their text this way.
#define IO_STUB_NOT_IMPLEMENTD(level) LOG_PRINT((level), "not implementd")

// Shares its name with the McuContext version below. Where the name fills a table slot, the type
// of that slot selects the overload, so changing a slot's signature can change which one is taken
// or stop the build.
BOOL InterruptIsrStub(FpContext*)
{
    IO_STUB_NOT_IMPLEMENTED();
}

BOOL InterruptIsrStub(McuContext*)
{
    IO_STUB_NOT_IMPLEMENTED();
}

// The reply buffer is left untouched, as are the output arguments of the other defaults, so a
// caller must test the result before it reads any output.
BOOL FpExecCmdStub(FpContext*, const void*, UINT32, void*, UINT32)
{
    IO_STUB_NOT_IMPLEMENTED();
}

BOOL FpReadRegStub(FpContext*, UINT16, BYTE*, UINT32)
{
    IO_STUB_NOT_IMPLEMENTED();
}

BOOL FpWriteRegStub(FpContext*, UINT16, const BYTE*, UINT32)
{
    IO_STUB_NOT_IMPLEMENTED();
}

BOOL FpResetFingerPrintStub(FpContext*, UINT32*)
{
    IO_STUB_NOT_IMPLEMENTED();
}

BOOL GetChipIdStub(FpContext*, BYTE*)
{
    IO_STUB_NOT_IMPLEMENTED();
}

// Neither the configuration pointer nor its size is written. A caller that tests or frees the
// pointer after a failure must have set it to null itself.
BOOL FpGetChipConfigStub(FpContext*, const BYTE*, UINT32, ChipConfig**, UINT32*)
{
    IO_STUB_NOT_IMPLEMENTED();
}

BOOL FpDownloadChipConfigStub(FpContext*, const ChipConfig*, UINT32, ConfigType)
{
    IO_STUB_NOT_IMPLEMENTED();
}

BOOL FpGetOtpStub(FpContext*, BYTE*, UINT32)
{
    IO_STUB_NOT_IMPLEMENTED();
}

BOOL FpCheckOtpStub(FpContext*, BYTE*, UINT32)
{
    IO_STUB_NOT_IMPLEMENTED();
}

BOOL FpGetFdtInitParamStub(FpContext*, FdtInitParam*)
{
    IO_STUB_NOT_IMPLEMENTED();
}

BOOL FpGetOtpDetailsStub(FpContext*, FpOtpDetails*)
{
    IO_STUB_NOT_IMPLEMENTED();
}

// FALSE leaves the image buffer as it was, so old pixels in a reused buffer must not be taken for
// a new capture.
BOOL FpGetImageStub(FpContext*, HvImageRequest*, BYTE*, UINT32)
{
    IO_STUB_NOT_IMPLEMENTED();
}

BOOL FpGetImageSampleSizeStub(FpContext*, UINT32*)
{
    IO_STUB_NOT_IMPLEMENTED();
}

BOOL FpConvertImageSampleStub(FpContext*, const BYTE*, UINT32, UINT16*, UINT32)
{
    IO_STUB_NOT_IMPLEMENTED();
}

BOOL FpGetFdtManualBaseStub(FpContext*, BYTE*, UINT32, BYTE*, UINT32, BYTE*, UINT32)
{
    IO_STUB_NOT_IMPLEMENTED();
}

BOOL FpGetNavBaseStub(FpContext*, BYTE*, UINT32)
{
    IO_STUB_NOT_IMPLEMENTED();
}

BOOL FpGetFdtDeltaStub(FpContext*, UINT16*)
{
    IO_STUB_NOT_IMPLEMENTED();
}

BOOL FpCalcFdtUpBaseStub(FpContext*, UINT16, const BYTE*, UINT32, BYTE*)
{
    IO_STUB_NOT_IMPLEMENTED();
}

BOOL FpCalcFdtDownBaseStub(FpContext*, const BYTE*, UINT32, BYTE*)
{
    IO_STUB_NOT_IMPLEMENTED();
}

// This default and the next two have the same signature, and the table below is filled by
// position. Swapping them there would still compile, so the order has to be checked against the
// declaration of FpInterf.
BOOL FpSwitchToFdtDownStub(FpContext*, const BYTE*, UINT32)
{
    IO_STUB_NOT_IMPLEMENTED();
}

BOOL FpSwitchToFdtUpStub(FpContext*, const BYTE*, UINT32)
{
    IO_STUB_NOT_IMPLEMENTED();
}

BOOL FpSwitchToFFModeStub(FpContext*, const BYTE*, UINT32)
{
    IO_STUB_NOT_IMPLEMENTED();
}

BOOL FpSwitchToIdleModeStub(FpContext*)
{
    IO_STUB_NOT_IMPLEMENTED();
}

BOOL FpSwitchToSleepModeStub(FpContext*)
{
    IO_STUB_NOT_IMPLEMENTED();
}

BOOL FpGetRegDacStub(FpContext*, UINT32, UINT16*)
{
    IO_STUB_NOT_IMPLEMENTED();
}

BOOL FpSetRegDacStub(FpContext*, INT32, DacRequest*)
{
    IO_STUB_NOT_IMPLEMENTED();
}

BOOL FpGetDacByPurposeStub(FpContext*, UINT32, UINT16*)
{
    IO_STUB_NOT_IMPLEMENTED();
}

// The one chip default without the Stub suffix; it is a default like its neighbours and fills the
// last slot of DefaultFpInterf.
BOOL FpGetImageForMP(FpContext*, INT32, PVOID, BYTE*, UINT32)
{
    IO_STUB_NOT_IMPLEMENTED();
}

BOOL FpParseImageStub(FpContext*, const BYTE*, UINT32, McuImage*)
{
    IO_STUB_NOT_IMPLEMENTED();
}

BOOL FpParseNavStub(FpContext*, const BYTE*, UINT32, McuImage*)
{
    IO_STUB_NOT_IMPLEMENTED();
}

BOOL FpParseIntStub(FpContext*, UINT32, UINT32*)
{
    IO_STUB_NOT_IMPLEMENTED();
}

// Serves both transport tables, DefaultIo and DefaultMcuIo, as does IoWriteRawStub. A change to
// either signature must therefore suit both table types.
BOOL IoReadRawStub(PVOID, WDFIOTARGET, BYTE*, UINT32, UINT64)
{
    IO_STUB_NOT_IMPLEMENTED();
}

BOOL IoWriteRawStub(PVOID, WDFIOTARGET, const BYTE*, UINT32)
{
    IO_STUB_NOT_IMPLEMENTED();
}

// Found only in DefaultIo, together with IoWriteRegStub; DefaultMcuIo has IoSendCmdStub and
// IoWriteTlsStub in these third and fourth positions.
BOOL IoReadRegStub(PVOID, WDFIOTARGET, UINT16, BYTE*, UINT32)
{
    IO_STUB_NOT_IMPLEMENTED();
}

BOOL IoWriteRegStub(PVOID, WDFIOTARGET, UINT16, const BYTE*, UINT32)
{
    IO_STUB_NOT_IMPLEMENTED();
}

BOOL IoSendCmdStub(PVOID, WDFIOTARGET, UINT16, const BYTE*, UINT32, UINT32)
{
    IO_STUB_NOT_IMPLEMENTED();
}

BOOL IoWriteTlsStub(PVOID, WDFIOTARGET, const BYTE*, UINT32)
{
    IO_STUB_NOT_IMPLEMENTED();
}

// The message parsers from here to ParseAlgResultStub share one signature, so the compiler cannot
// notice two of them exchanged in DefaultMcuIo. Each leaves the message unread and raises no
// event.
BOOL McuParseFdtStub(McuContext*, McuMessage*, PVOID)
{
    IO_STUB_NOT_IMPLEMENTED();
}

BOOL McuParseMsgStub(McuContext*, McuMessage*, PVOID)
{
    IO_STUB_NOT_IMPLEMENTED();
}

BOOL McuParseRegRwStub(McuContext*, McuMessage*, PVOID)
{
    IO_STUB_NOT_IMPLEMENTED();
}

BOOL McuParseChipConfigStub(McuContext*, McuMessage*, PVOID)
{
    IO_STUB_NOT_IMPLEMENTED();
}

BOOL McuParseUpdateFwStub(McuContext*, McuMessage*, PVOID)
{
    IO_STUB_NOT_IMPLEMENTED();
}

BOOL McuParseOtherStub(McuContext*, McuMessage*, PVOID)
{
    IO_STUB_NOT_IMPLEMENTED();
}

BOOL McuParseNoticeStub(McuContext*, McuMessage*, PVOID)
{
    IO_STUB_NOT_IMPLEMENTED();
}

BOOL McuParseTlsConnStub(McuContext*, McuMessage*, PVOID)
{
    IO_STUB_NOT_IMPLEMENTED();
}

BOOL McuParseProductionStub(McuContext*, McuMessage*, PVOID)
{
    IO_STUB_NOT_IMPLEMENTED();
}

BOOL McuParseTlsPovStub(McuContext*, McuMessage*, PVOID)
{
    IO_STUB_NOT_IMPLEMENTED();
}

BOOL ParseAlgResultStub(McuContext*, McuMessage*, PVOID)
{
    IO_STUB_NOT_IMPLEMENTED();
}

BOOL McuGetFirmwareVersionStub(McuContext*, char*, UINT32)
{
    IO_STUB_NOT_IMPLEMENTED();
}

// FALSE is the only answer, so the result alone cannot tell an operation that is not implemented
// from one that failed; the log line can.
BOOL McuGetTlsStatusStub(McuContext*)
{
    IO_STUB_NOT_IMPLEMENTED();
}

BOOL McuPovImageCheckStub(McuContext*, UINT8*)
{
    IO_STUB_NOT_IMPLEMENTED();
}

BOOL McuResetFpAndMcuStub(McuContext*)
{
    IO_STUB_NOT_IMPLEMENTED();
}

BOOL McuResetMcuStub(McuContext*, UINT32)
{
    IO_STUB_NOT_IMPLEMENTED();
}

BOOL McuSetDrvStateStub(McuContext*, UINT8)
{
    IO_STUB_NOT_IMPLEMENTED();
}

BOOL McuSetEcCtrlStub(McuContext*, UINT32, UINT32)
{
    IO_STUB_NOT_IMPLEMENTED();
}

BOOL McuSetPovCfgStub(McuContext*, const BYTE*, UINT32)
{
    IO_STUB_NOT_IMPLEMENTED();
}

BOOL McuSetSsoStub(McuContext*, const BYTE*, UINT32)
{
    IO_STUB_NOT_IMPLEMENTED();
}

BOOL McuStartTlsStub(McuContext*)
{
    IO_STUB_NOT_IMPLEMENTED();
}

BOOL McuStopTlsStub(McuContext*)
{
    IO_STUB_NOT_IMPLEMENTED();
}

BOOL McuSwitchToSleepModeStub(McuContext*, McuSleepParam*)
{
    IO_STUB_NOT_IMPLEMENTED();
}

// The output argument is not written here either, so it keeps whatever the caller put in before
// the call.
BOOL McuUpdateAppStub(McuContext*, UINT32*)
{
    IO_STUB_NOT_IMPLEMENTED();
}

BOOL McuUpdateIapStub(McuContext*)
{
    IO_STUB_NOT_IMPLEMENTED();
}

BOOL McuWakeUpStub(McuContext*)
{
    IO_STUB_NOT_IMPLEMENTED();
}

// Event defaults return nothing, so they cannot use the macro that returns FALSE. The event is
// dropped with a warning, and the code that raised it does not learn that nobody handled it.
void IoEvtFdtStub(LogicContext*, FdtEvent*)
{
    IO_STUB_NOT_IMPLEMENTD(LOG_LEVEL_WARN);
}

void IoEvtNoticeStub(LogicContext*, McuNotice*)
{
    IO_STUB_NOT_IMPLEMENTD(LOG_LEVEL_WARN);
}

void IoEvtImageStub(LogicContext*, McuImage*)
{
    IO_STUB_NOT_IMPLEMENTD(LOG_LEVEL_WARN);
}

void IoEvtTlsConnStub(LogicContext*, UINT32*)
{
    IO_STUB_NOT_IMPLEMENTD(LOG_LEVEL_WARN);
}

void IoEvtMcuPowerLostStub(LogicContext*, McuMsgInfo*)
{
    IO_STUB_NOT_IMPLEMENTD(LOG_LEVEL_WARN);
}

void IoEvtIoFailedStub(LogicContext*, UINT32*)
{
    IO_STUB_NOT_IMPLEMENTD(LOG_LEVEL_WARN);
}

// This macro only logs, so the return has to be written out. Null tells the caller that there is
// no context, and it must not go on to use one.
FpContext* FpCreateContextStub(FpCreateParam*)
{
    IO_STUB_NOT_IMPLEMENTD(LOG_LEVEL_WARN);
    return nullptr;
}

// Matches the create default, which hands out no context: nothing is released here, not even if a
// pointer is passed in.
void FpFreeContextStub(FpContext*)
{
    IO_STUB_NOT_IMPLEMENTD(LOG_LEVEL_WARN);
}

// The callbacks are not stored, so after this FALSE no event will reach the caller through them.
BOOL FpSetEventCallbacksStub(FpContext*, const McuEvents*, PVOID)
{
    IO_STUB_NOT_IMPLEMENTD(LOG_LEVEL_WARN);
    return FALSE;
}

// Null here means that the chip has no hub to offer. The IoHub functions that take a hub from
// callers check for null, so passing it on gives a logged error and not a transfer.
IoHub* GetIoHubStub(FpContext*)
{
    IO_STUB_NOT_IMPLEMENTD(LOG_LEVEL_ERROR);
    return nullptr;
}

// Logs as an error, where the event defaults only warn, and leaves the data argument unwritten.
BOOL LogicQueryDataStub(LogicContext*, void*)
{
    IO_STUB_NOT_IMPLEMENTD(LOG_LEVEL_ERROR);
    return FALSE;
}

// The slots FpGetDacByPurpose and FpGetImageForMP hold their defaults too, so that no default
// table holds an empty slot a caller would jump through.
const FpInterf DefaultFpInterf = {
    InterruptIsrStub,
    FpExecCmdStub,
    FpReadRegStub,
    FpWriteRegStub,
    FpResetFingerPrintStub,
    GetChipIdStub,
    FpGetChipConfigStub,
    FpDownloadChipConfigStub,
    FpGetOtpStub,
    FpCheckOtpStub,
    FpGetFdtInitParamStub,
    FpGetOtpDetailsStub,
    FpGetImageStub,
    FpGetImageSampleSizeStub,
    FpConvertImageSampleStub,
    FpGetFdtManualBaseStub,
    FpGetNavBaseStub,
    FpGetFdtDeltaStub,
    FpCalcFdtUpBaseStub,
    FpCalcFdtDownBaseStub,
    FpSwitchToFdtDownStub,
    FpSwitchToFdtUpStub,
    FpSwitchToFFModeStub,
    FpSwitchToIdleModeStub,
    FpSwitchToSleepModeStub,
    FpGetRegDacStub,
    FpSetRegDacStub,
    FpGetDacByPurposeStub,
    FpGetImageForMP,
};

// Filled by position: image, navigation, interrupt. The first two have the same signature, so an
// exchange of them would go unnoticed by the compiler.
const Parser DefaultParser = {FpParseImageStub, FpParseNavStub, FpParseIntStub};

// Transport operations come first and events second. The last event slot is null, so unlike the
// slots before it, it must not be called.
const DefaultIoTable DefaultIo = {
    {IoReadRawStub, IoWriteRawStub, IoReadRegStub, IoWriteRegStub},
    {IoEvtFdtStub, IoEvtNoticeStub, IoEvtImageStub, IoEvtTlsConnStub, IoEvtMcuPowerLostStub,
     IoEvtIoFailedStub, nullptr},
};

// ParseAlgResult holds its default as well; the end marker stays NULL.
const DefaultMcuIoTable DefaultMcuIo = {
    {IoReadRawStub, IoWriteRawStub, IoSendCmdStub, IoWriteTlsStub},
    {McuParseFdtStub, McuParseMsgStub, McuParseRegRwStub, McuParseChipConfigStub, McuParseUpdateFwStub,
     McuParseOtherStub, McuParseNoticeStub, McuParseTlsConnStub, McuParseProductionStub, McuParseTlsPovStub,
     ParseAlgResultStub, nullptr},
};

// Empty braces leave members at zero or null unless the struct gives them a default of its own, so
// a chip must supply any property whose zero value does not suit it.
const Property DefaultProperty = {};

// Holds the addresses of the tables above and not copies, so all users of these defaults share
// them; they are const and must stay unchanged. The transport pointer refers to the first part of
// DefaultIo only, which leaves its event defaults out.
const FingerPrint DefaultFingerPrint = {
    FpCreateContextStub, FpFreeContextStub, FpSetEventCallbacksStub, GetIoHubStub,
    &DefaultProperty,    &DefaultFpInterf,  &DefaultParser,          &DefaultIo.io,
};
