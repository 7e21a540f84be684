#include "loader/capture_stack.h"

#include <chrono>
#include <cstring>
#include <thread>

#include "driver/Common/Galloc.h"
#include "driver/Common/Log.h"
#include "driver/Contract/AttributesRecord.h"
#include "driver/Contract/IoctlCodes.h"
#include "driver/DIRO/DevLoaderImpl.h"
#include "driver/DIRO/DevLoaderStack.h"
#include "driver/DIRO/Device.h"
#include "driver/DIRO/Driver.h"
#include "driver/DIRO/FingerPrint/IsTouchByFinger.h"
#include "driver/DIRO/FingerPrint/TarselFSeries/TarselFSer.h"
#include "driver/DIRO/FingerPrint/TarselFSeries/TarselFn.h"
#include "driver/DIRO/IoStub.h"
#include "driver/DIRO/Logic/LogicImpl.h"
#include "driver/DIRO/Logic/LogicList.h"
#include "driver/DIRO/Mcu/Realtek/Realtek.h"
#include "driver/DIRO/MessengerHandler.h"
#include "driver/DIRO/_DeviceUsb.h"
#include "platform/endian.h"
#include "platform/host/driver_module.h"

namespace diro::test {
namespace {

// --- the Fn model's slots that are still defaults -----------------------------------------------

// The Fn model's finger-detect set-up record.
constexpr BYTE kFnFdtInitParam[14] = {0x07, 0x00, 0x00, 0x01, 0x58, 0x00, 0x6C,
                                      0x00, 0x80, 0x00, 0x09, 0x03, 0x18, 0x00};
constexpr UINT16 kFallbackTcode = 128;
constexpr UINT16 kFallbackDiff = 21;

BOOL StandInGetFdtInitParam(FpContext* context, FdtInitParam* param)
{
    if (context == nullptr || param == nullptr) return FALSE;
    std::memcpy(param, kFnFdtInitParam, sizeof(kFnFdtInitParam));
    return TRUE;
}

// The configuration of the model carries its registers; the stand-in carries none and keeps only
// the checksum, but takes tcode and diff from the OTP into the context as the model does.
BOOL StandInGetChipConfig(FpContext* context, const BYTE* otp, UINT32 otpSize, ChipConfig** config,
                          UINT32* configSize)
{
    if (context == nullptr || otp == nullptr || config == nullptr || configSize == nullptr) return FALSE;
    UINT16 tcode = 0, diff = 0;
    if (!_TarselFSerGetTcodeAndDiffFromOtp(otp, otpSize, &tcode, &diff) || tcode == 0 || diff == 0) {
        tcode = kFallbackTcode;
        diff = kFallbackDiff;
    }
    context->tcode = tcode;
    context->diff = diff;
    auto* blob = static_cast<ChipConfig*>(galloc0(sizeof(ChipConfig)));
    if (blob == nullptr) return FALSE;
    platform::StoreLe16(blob->bytes + CHIP_CONFIG_SIZE - 2,
                        static_cast<UINT16>(0x10000u - CHIP_CONFIG_CHECKSUM_BASE));
    *config = blob;
    *configSize = CHIP_CONFIG_SIZE;
    return TRUE;
}

// The interrupt status of the Fn model, as a whole value.
BOOL StandInParseInt(FpContext* context, UINT32 status, UINT32* flags)
{
    if (context == nullptr || flags == nullptr) return FALSE;
    switch (status) {
    case 0:
    case 32:
    case 64:
        *flags = 0;
        break;
    case 1:
        *flags = 1;
        break;
    case 2:
        *flags = FDT_FLAG_DOWN;
        break;
    case 4:
        *flags = 2;
        break;
    case 8:
        *flags = 4;
        break;
    case 16:
        *flags = 0x100;
        break;
    case 128:
    case 130:
        *flags = FDT_FLAG_REVERSE;
        break;
    case 256:
        *flags = FDT_FLAG_BASE;
        break;
    case 512:
        *flags = FDT_FLAG_UP;
        break;
    default:
        *flags = FDT_FLAG_CHIP_RESET;
        break;
    }
    return TRUE;
}

FpInterf gStandInInterf;
Parser gStandInParser;
FingerPrint gStandInFingerPrint;

// The Fn descriptor with its default slots stood in for; any other descriptor as it is.
const FingerPrint* StandIn(const FingerPrint* real)
{
    if (real != &gTarselFn) return real;
    gStandInInterf = *real->fpInterf;
    if (gStandInInterf.FpGetChipConfig == FpGetChipConfigStub)
        gStandInInterf.FpGetChipConfig = StandInGetChipConfig;
    if (gStandInInterf.FpGetFdtInitParam == FpGetFdtInitParamStub)
        gStandInInterf.FpGetFdtInitParam = StandInGetFdtInitParam;
    gStandInParser = *real->parser;
    if (gStandInParser.FpParseInt == FpParseIntStub) gStandInParser.FpParseInt = StandInParseInt;
    gStandInFingerPrint = *real;
    gStandInFingerPrint.fpInterf = &gStandInInterf;
    gStandInFingerPrint.parser = &gStandInParser;
    return &gStandInFingerPrint;
}

// --- the MCU back end and the logic lookup ------------------------------------------------------

McuInterf gInterf;
McuDescriptor gDescriptor;
Logic gFLogic;

BOOL StandInUpdateFirmware(McuContext*, UINT32* reenum)
{
    *reenum = 0;
    return TRUE;
}

BOOL StandInSetFp(McuContext* context, const FingerPrint* fingerPrint, FpContext* chip)
{
    return RealtekMcuDescriptor.SetFp(context, StandIn(fingerPrint), chip);
}

LogicContext* StandInCreateLogic(LogicCreateParam* param)
{
    LogicCreateParam copy = *param;
    copy.fingerPrint = StandIn(param->fingerPrint);
    return gFSeriesLogic.CreateContext(&copy);
}

const Logic* StandInGetLogic(UINT32 logicType)
{
    const Logic* logic = GetLogic(logicType);
    if (logic != &gFSeriesLogic) return logic;
    gFLogic = gFSeriesLogic;
    gFLogic.CreateContext = StandInCreateLogic;
    return &gFLogic;
}

Enviroment gSavedEnviroment;

} // namespace

std::vector<BYTE> CaptureParameters(UINT8 purpose)
{
    std::vector<BYTE> input(32, 0);
    platform::StoreLe32(input.data(), 32);
    input[4] = purpose;
    platform::StoreLe16(input.data() + 6, kFormatOwnerAnsi381);
    platform::StoreLe16(input.data() + 8, kFormatTypeAnsi381);
    input[28] = 0x20; // raw data
    return input;
}

CaptureStack::CaptureStack(diro::sim::SimMcuConfig config)
    : sim_(std::make_unique<diro::sim::SimMcu>(std::move(config))),
      framework_(std::make_unique<platform::host::Framework>())
{
}

CaptureStack::~CaptureStack()
{
    Down();
}

bool CaptureStack::Up(std::string* why, DWORD waitMs)
{
    gSavedEnviroment = gEnviroment;
    gInterf = RealtekMcuInterf;
    gInterf.UpdateFirmware = StandInUpdateFirmware;
    gDescriptor = RealtekMcuDescriptor;
    gDescriptor.mcuInterf = &gInterf;
    gDescriptor.SetFp = StandInSetFp;
    gMcuDescriptor = &gDescriptor;
    gDevLoaderGetLogic = StandInGetLogic;
    CleanPskCache();

    DevLoaderInstall();
    up_ = true;
    if (framework_->AttachInProcess(DriverEntry) != STATUS_SUCCESS) {
        *why = "DriverEntry failed";
        return false;
    }
    // The driver's lines go to the debugger output, where the tests read them.
    mainLog_ = gLogContext;
    gLogContext = &gDefaultLogContext;
    NTSTATUS status = framework_->AddDevice(
        platform::host::UsbDeviceDescription(platform::host::kUsbHardwareId, sim_.get()));
    if (NT_SUCCESS(status)) status = framework_->PrepareHardware();
    if (NT_SUCCESS(status)) status = framework_->EnterD0(PowerActionNone);
    if (!NT_SUCCESS(status)) {
        *why = "the device did not come up: " + platform::host::StatusText(status);
        return false;
    }
    if (!WaitStarted(waitMs)) {
        *why = "the logic did not start";
        return false;
    }
    return true;
}

void CaptureStack::Down()
{
    if (!up_) return;
    up_ = false;
    if (framework_->InD0()) framework_->ExitD0(PowerActionNone, WdfPowerDeviceD3Final);
    if (framework_->Device() != nullptr) framework_->ReleaseDevice();
    framework_->UnloadDriver();
    if (mainLog_ != nullptr) LogDestroy(static_cast<LogContext*>(mainLog_));
    mainLog_ = nullptr;
    MessengerDestroy();
    gDevLoaderEnv = {};
    gEnviroment = gSavedEnviroment;
    gMcuDescriptor = &RealtekMcuDescriptor;
    gDevLoaderGetLogic = GetLogic;
}

LogicContext* CaptureStack::Logic() const
{
    return DevLoaderContext.logicContext;
}

const LogicInterf* CaptureStack::Interf() const
{
    return DevLoaderContext.logicInterf;
}

platform::host::PendingIo CaptureStack::Capture(UINT8 purpose)
{
    const std::vector<BYTE> input = CaptureParameters(purpose);
    return framework_->DeviceIoControl(kIoctlCaptureData, input, 110448);
}

bool CaptureStack::WaitStarted(DWORD waitMs)
{
    return initDoneEvent != nullptr && WaitForSingleObject(initDoneEvent, waitMs) == WAIT_OBJECT_0;
}

bool CaptureStack::WaitArmed(std::uint8_t mode, DWORD waitMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    while (sim_->ArmedFingerDetect() != mode) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

std::vector<std::string> CaptureStack::FaultLines() const
{
    std::vector<std::string> lines;
    for (const auto& fault : framework_->Faults())
        lines.push_back(std::string(platform::host::FaultKindName(fault.Kind)) + ": " + fault.Text);
    return lines;
}

} // namespace diro::test
