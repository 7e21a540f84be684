/*
 * Brings a simulated SPI sensor up behind the driver through the host framework and takes it down
 * again. Up and Down mirror each other: one switches the process-wide mode, log and loader globals
 * and walks the device to D0, the other unwinds this and puts the globals back. Because that state
 * is global, two stacks that are up at once would disturb each other. The remaining functions look
 * up chip descriptors or the simulator's recorded traffic.
 */
#include "spi_stack.h"

#include "driver/Common/Log.h"
#include "driver/Contract/ChipTable.h"
#include "driver/Contract/Enviroment.h"
#include "driver/Contract/LoaderTable.h"
#include "driver/DIRO/DevLoaderImpl.h"
#include "driver/DIRO/Device.h"
#include "driver/DIRO/Driver.h"
#include "driver/DIRO/FingerPrint/Fingerprint.h"
#include "driver/DIRO/MessengerHandler.h"
#include "driver/DIRO/_DeviceUsb.h"
#include "platform/host/driver_module.h"

namespace host {

SpiStack::SpiStack(diro::sim::SimSpiSensorConfig config, bool logToDebugger)
    : sim_(std::make_unique<diro::sim::SimSpiSensor>(config)),
      framework_(std::make_unique<platform::host::Framework>()), logToDebugger_(logToDebugger)
{
}

SpiStack::~SpiStack()
{
    Down();
}

bool SpiStack::Up(std::string* why, DWORD waitMs)
{
    // Set before the first step, so that after a failed return Down, or the destructor, still
    // undoes whatever part was done.
    up_ = true;
    savedMcuMode_ = gEnviroment.mcuMode;
    gEnviroment.mcuMode = 0; // prepare-hardware keeps it on the SPI bus: the SPI loader is taken
    DevLoaderInstall();
    if (framework_->AttachInProcess(DriverEntry) != STATUS_SUCCESS) {
        *why = "DriverEntry failed";
        return false;
    }
    if (logToDebugger_) {
        mainLog_ = gLogContext;
        gLogContext = &gDefaultLogContext;
    }
    NTSTATUS status = framework_->AddDevice(platform::host::SpiDeviceDescription(kSpiHardwareId, sim_.get()));
    if (NT_SUCCESS(status)) status = framework_->PrepareHardware();
    if (NT_SUCCESS(status)) status = framework_->EnterD0(PowerActionNone);
    if (!NT_SUCCESS(status)) {
        *why = "the device did not come up: " + platform::host::StatusText(status);
        return false;
    }
    // A null event counts as a failed start, just like a timeout.
    if (initDoneEvent == nullptr || WaitForSingleObject(initDoneEvent, waitMs) != WAIT_OBJECT_0) {
        *why = "the logic did not start";
        return false;
    }
    return true;
}

void SpiStack::Down()
{
    if (!up_) return;
    up_ = false;
    // The state checks let this run after an Up that stopped halfway.
    if (framework_->InD0()) framework_->ExitD0(PowerActionNone, WdfPowerDeviceD3Final);
    if (framework_->Device() != nullptr) framework_->ReleaseDevice();
    framework_->UnloadDriver();
    // The main log goes back in place first, so that the block below destroys it rather than
    // leaking it.
    if (mainLog_ != nullptr) gLogContext = static_cast<LogContext*>(mainLog_);
    mainLog_ = nullptr;
    if (gLogContext != nullptr && gLogContext != &gDefaultLogContext) {
        LogDestroy(static_cast<LogContext*>(gLogContext));
        gLogContext = &gDefaultLogContext;
    }
    MessengerDestroy();
    gDevLoaderEnv = {};
    gEnviroment.mcuMode = savedMcuMode_;
}

UINT32 SpiStack::ChipIdRead() const
{
    // The read of register 0 is its select (F0 00 00) and then F1 with four bytes read.
    const auto sequences = sim_->SpiSequences();
    // Starts at 1 because each read is matched with the sequence just before it. The traffic only
    // proves that the read took place; the value comes from the simulator's registers, so 0x0012
    // in register 2 and 0x3456 in register 0 give 0x00123456.
    for (size_t i = 1; i < sequences.size(); ++i) {
        const auto& select = sequences[i - 1].written;
        const auto& read = sequences[i];
        if (select.size() == 3 && select[0] == 0xF0 && select[1] == 0 && select[2] == 0 &&
            read.readLength == 4 && read.readAddress == 0)
            return static_cast<UINT32>(sim_->ChipRegister(2)) << 16 | sim_->ChipRegister(0);
    }
    return 0;
}

std::string SpiChipNames()
{
    std::string names;
    // A null pointer ends the list, so no count is needed.
    for (const FingerPrint* const* entry = gFingerPrintListSpi; *entry != nullptr; ++entry)
        names += (names.empty() ? "" : ", ") + std::string((*entry)->property->name);
    return names;
}

bool SpiChipKnown(std::uint16_t chipId)
{
    for (const FingerPrint* const* entry = gFingerPrintListSpi; *entry != nullptr; ++entry)
        if ((*entry)->property->chipId == chipId) return true;
    return false;
}

const char* SpiStack::ChipName() const
{
    const FingerPrint* fingerPrint = DevLoaderContext.fingerPrint;
    return fingerPrint != nullptr && fingerPrint->property != nullptr ? fingerPrint->property->name : "";
}

} // namespace host
