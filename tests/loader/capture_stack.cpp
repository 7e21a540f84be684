/*
 * Runs the driver, the host framework and a simulated MCU in one process and takes them through a
 * device's life. Up replaces several driver globals, binds the driver entry, adds the device,
 * prepares it, enters D0 and waits for the logic to start; Down undoes this in reverse and may
 * follow an Up that stopped partway. The wait methods poll the simulator and the loader's shared
 * context, because the logic changes both on its own threads. As the driver keeps its state in
 * globals, only one stack can be up at a time.
 */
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
#include "driver/DIRO/FingerPrint/Fingerprint.h"
#include "driver/DIRO/Logic/LogicImpl.h"
#include "driver/DIRO/Logic/LogicList.h"
#include "driver/DIRO/Mcu/Realtek/Realtek.h"
#include "driver/DIRO/MessengerHandler.h"
#include "driver/DIRO/_DeviceUsb.h"
#include "platform/endian.h"
#include "platform/host/driver_module.h"

namespace diro::test {
namespace {

Enviroment gSavedEnviroment;

} // namespace

// Fills the fields by byte offset: size at 0, purpose at 4, format owner at 6 and type at 8, flags
// at 28. The vendor format GUID at 12 to 27 stays zero.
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

// The framework's device description holds a plain pointer to the simulator. The members are
// destroyed in reverse order of declaration, so the simulator outlives the framework.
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
    gMcuDescriptor = &RealtekMcuDescriptor;
    // The HV-series sensors are served by the build whose chip lookup takes their rows first.
    gDevLoaderGetFingerPrint =
        sim_->HvSensor() != nullptr ? GetFingerPrintFromChipidHvFirst : GetFingerPrintFromChipid;
    CleanPskCache();

    DevLoaderInstall();
    // Set before the first step that can fail, so that Down, or the destructor, also cleans up
    // after an Up that returned false.
    up_ = true;
    if (framework_->AttachInProcess(DriverEntry) != STATUS_SUCCESS) {
        *why = "DriverEntry failed";
        return false;
    }
    // The driver's lines go to the debugger output, where the tests read them.
    mainLog_ = gLogContext;
    // Done after DriverEntry, once the driver has its own log context; that one is kept in
    // mainLog_ for Down to destroy.
    gLogContext = &gDefaultLogContext;
    NTSTATUS status = framework_->AddDevice(
        platform::host::UsbDeviceDescription(platform::host::kUsbHardwareId, sim_.get()));
    // Each step runs only if the one before succeeded, so the status reported below is that of the
    // first failure.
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
    // Makes a second call harmless: a test may call Down itself before the fixture and the
    // destructor do.
    if (!up_) return;
    up_ = false;
    // The order is leave D0, release the device, unload the driver. The two conditions skip stages
    // that Up never reached.
    if (framework_->InD0()) framework_->ExitD0(PowerActionNone, WdfPowerDeviceD3Final);
    if (framework_->Device() != nullptr) framework_->ReleaseDevice();
    framework_->UnloadDriver();
    if (mainLog_ != nullptr) LogDestroy(static_cast<LogContext*>(mainLog_));
    mainLog_ = nullptr;
    MessengerDestroy();
    gDevLoaderEnv = {};
    // The environment returns to its copy from Up, but the descriptor and the two lookups below
    // return to fixed defaults, not to whatever a test had set before Up.
    gEnviroment = gSavedEnviroment;
    gMcuDescriptor = &RealtekMcuDescriptor;
    gDevLoaderGetLogic = GetLogic;
    gDevLoaderGetFingerPrint = GetFingerPrintFromChipid;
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
    // Without an event the result is false at once, with no waiting.
    return initDoneEvent != nullptr && WaitForSingleObject(initDoneEvent, waitMs) == WAIT_OBJECT_0;
}

bool CaptureStack::WaitArmed(std::uint8_t mode, DWORD waitMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    // The mode is compared before the deadline is checked, so even a waitMs of 0 succeeds when the
    // chip is already armed.
    while (sim_->ArmedFingerDetect() != mode) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

bool CaptureStack::WaitReadyForFinger(DWORD waitMs)
{
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(waitMs);
    auto steadySince = Clock::now();
    bool steady = false;
    // Success needs more than 100 ms of unbroken readiness inside the limit, so waitMs must be
    // well above 100.
    while (Clock::now() < deadline) {
        // Read again in each round, because the loader can set or clear the logic while this loop
        // runs.
        LogicContext* logic = Logic();
        const bool ready = logic != nullptr && sim_->ArmedFingerDetect() == 0x32 &&
                           logic->isImageBaseValid != 0 && logic->waitingFdtUp == 0;
        if (!ready) {
            // One unready look starts the count afresh: ready at 40 ms, lost at 90 and ready again
            // at 95 gives true only after 195 ms.
            steady = false;
        } else if (!steady) {
            steady = true;
            steadySince = Clock::now();
        } else if (Clock::now() - steadySince > std::chrono::milliseconds(100)) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

std::vector<std::string> CaptureStack::FaultLines() const
{
    std::vector<std::string> lines;
    for (const auto& fault : framework_->Faults())
        lines.push_back(std::string(platform::host::FaultKindName(fault.Kind)) + ": " + fault.Text);
    return lines;
}

} // namespace diro::test
