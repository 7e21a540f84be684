// The F-family chips driven straight over SPI, without the companion MCU: register access framed
// for the chip's SPI protocol, the interrupt handler and its worker with the finger-detect, image
// and ESD parsers, the OTP read one byte at a time, and the mode switches that reprogram the chip.
//
// On the bus a register read is a write of {F0, address high, address low} and then a write-read
// that sends {F1} and reads the bytes; the chip sends words high byte first, so every word is
// swapped into host order, except the image data at 0xAAAA, which stays as received. A register
// write (2 bytes) is one write of {F0, address high, address low, 00, 01, value high, value low}.
// One-byte commands go raw: C0 idle, C1 finger-detect mode, A1 manual trigger, C2 image mode,
// C8 sleep.
#pragma once

#include "driver/Contract/ChipTable.h"
#include "driver/DIRO/FingerPrint/FpImpl.h"
#include "driver/DIRO/FingerPrint/TarselFSeries/TarselCommon.h"
#include "driver/DIRO/FingerPrint/TarselFSeries/TarselFSer.h"
#include "driver/DIRO/FingerPrint/TarselFSeries/TarselFSerModel.h"
#include "driver/DIRO/IoStub.h"
#include "platform/types.h"

#define TARSEL_SPI_REG_IRQ_STATUS 0x0126u
#define TARSEL_SPI_REG_IRQ_CLEAR 0x0124u
#define TARSEL_SPI_REG_RESET_204 0x0204u
#define TARSEL_SPI_REG_TOUCH 0x00C8u
#define TARSEL_SPI_REG_FDT_BASE 0x00A2u
#define TARSEL_SPI_REG_IMAGE 0xAAAAu
#define TARSEL_SPI_REG_FDT_OFFSET 0x0056u
#define TARSEL_SPI_REG_TCODE 0x005Cu
#define TARSEL_SPI_REG_FRAME_TRIGGER 0x0054u
#define TARSEL_SPI_REG_FDT_WORD0 0x0084u // word i at 0x84 + 2i
#define TARSEL_SPI_REG_OTP_CTRL 0x0102u
#define TARSEL_SPI_REG_OTP_ADDR 0x0104u
#define TARSEL_SPI_REG_OTP_DATA 0x0106u

#define TARSEL_SPI_CMD_ADDRESS 0xF0u
#define TARSEL_SPI_CMD_READ 0xF1u
#define TARSEL_SPI_CMD_IDLE 0xC0u
#define TARSEL_SPI_CMD_FDT 0xC1u
#define TARSEL_SPI_CMD_MANUAL 0xA1u
#define TARSEL_SPI_CMD_IMAGE 0xC2u
#define TARSEL_SPI_CMD_SLEEP 0xC8u

#define TARSEL_SPI_WAIT_MS 1500u // readyEvent and imageEvent

// The transport the chip context copies into its own hub: raw writes and the framed register
// access above.
extern const Io gTarselFSerSpiIo;

// FpInterf slots shared by the direct-SPI descriptors.
BOOL TarselFSerSpiInterruptIsr(FpContext* context);
BOOL TarselFSerSpiReadReg(FpContext* context, UINT16 address, BYTE* buffer, UINT32 count);
BOOL TarselFSerSpiWriteReg(FpContext* context, UINT16 address, const BYTE* data, UINT32 count);
BOOL TarselFSerSpiResetFingerPrint(FpContext* context, UINT32* irqStatus);
BOOL TarselFSerSpiGetOtp(FpContext* context, BYTE* buffer, UINT32 size);
BOOL TarselFSerSpiGetImage(FpContext* context, HvImageRequest* reserved, BYTE* buffer, UINT32 capacity);
BOOL TarselFSerSpiGetImageForMP(FpContext* context, INT32 purpose, PVOID reserved, BYTE* buffer,
                                UINT32 capacity);
BOOL TarselFSerSpiGetFdtManualBase(FpContext* context, BYTE* base, UINT32 baseSize, BYTE* raw,
                                   UINT32 rawCapacity, BYTE* converted, UINT32 convertedCapacity);
BOOL TarselFSerSpiSwitchToFdtDown(FpContext* context, const BYTE* base, UINT32 size);
BOOL TarselFSerSpiSwitchToFdtUp(FpContext* context, const BYTE* base, UINT32 size);
BOOL TarselFSerSpiSwitchToIdleMode(FpContext* context);
BOOL TarselFSerSpiSwitchToSleepMode(FpContext* context);

// How a model reads OTP byte `byteIndex` (0 .. otpSize - 1) into *out; the result is the read's.
using TarselSpiOtpByteReader = BOOL (*)(FpContext* context, UINT32 byteIndex, BYTE* out);
// The OTP of otpSize bytes, one byte at a time after an idle switch, with the model's reader.
BOOL TarselFSerSpiReadOtp(FpContext* context, BYTE* buffer, UINT32 size, TarselSpiOtpByteReader readByte);

// "FdtDown", "FdtUp", "Capture", "Normal", or "unknown type".
const char* ConfigTypeName(ConfigType type);
// The register list a model writes for one ConfigType.
struct TarselSpiConfigList {
    const TarselBlobEntry* entries;
    UINT32 count;
};
template <UINT32 N> constexpr TarselSpiConfigList TarselSpiList(const TarselBlobEntry (&entries)[N])
{
    return {entries, N};
}
// Writes the list of `type` (one 2-byte register write each, in order) through the context's hub;
// the first failed write ends it. "unknown ConfigType:%d" for a type beyond the four.
BOOL TarselFSerSpiDownloadList(FpContext* context, const TarselSpiConfigList (&lists)[4], ConfigType type);
// The FpDownloadChipConfig slot of a model, bound to its lists at compile time.
template <const TarselSpiConfigList (*Lists)[4]>
BOOL TarselFSerSpiDownloadSlot(FpContext* context, const ChipConfig*, UINT32, ConfigType type)
{
    return TarselFSerSpiDownloadList(context, *Lists, type);
}

// What a direct-SPI descriptor takes from its model; the rest of its operation table is the
// direct-SPI path's and the family's.
struct TarselSpiModelOps {
    decltype(FpInterf::FpGetChipConfig) getChipConfig;
    decltype(FpInterf::FpDownloadChipConfig) downloadChipConfig;
    decltype(FpInterf::FpGetOtp) getOtp;
    decltype(FpInterf::FpCheckOtp) checkOtp;
    decltype(FpInterf::FpGetFdtInitParam) getFdtInitParam;
    decltype(FpInterf::FpGetImageSampleSize) getImageSampleSize;
    decltype(FpInterf::FpConvertImageSample) convertImageSample;
    decltype(FpInterf::FpGetNavBase) getNavBase;
};
// The operation table of a direct-SPI descriptor.
constexpr FpInterf TarselFSerSpiInterf(const TarselSpiModelOps& model)
{
    return {
        TarselFSerSpiInterruptIsr,      // 0 InterruptIsr
        FpExecCmdStub,                  // 1 FpExecCmd
        TarselFSerSpiReadReg,           // 2 FpReadReg
        TarselFSerSpiWriteReg,          // 3 FpWriteReg
        TarselFSerSpiResetFingerPrint,  // 4 FpResetFingerPrint
        TarselGetChipId,                // 5 GetChipId
        model.getChipConfig,            // 6 FpGetChipConfig
        model.downloadChipConfig,       // 7 FpDownloadChipConfig
        model.getOtp,                   // 8 FpGetOtp
        model.checkOtp,                 // 9 FpCheckOtp
        model.getFdtInitParam,          // 10 FpGetFdtInitParam
        TarselFSerGetOtpDetails,        // 11 FpGetOtpDetails
        TarselFSerSpiGetImage,          // 12 FpGetImage
        model.getImageSampleSize,       // 13 FpGetImageSampleSize
        model.convertImageSample,       // 14 FpConvertImageSample
        TarselFSerSpiGetFdtManualBase,  // 15 FpGetFdtManualBase
        model.getNavBase,               // 16 FpGetNavBase
        TarselFSerGetFdtDelta,          // 17 FpGetFdtDelta
        TarselFSerCalcFdtUpBase,        // 18 FpCalcFdtUpBase
        TarselFSerCalcFdtDownBase,      // 19 FpCalcFdtDownBase
        TarselFSerSpiSwitchToFdtDown,   // 20 FpSwitchToFdtDown
        TarselFSerSpiSwitchToFdtUp,     // 21 FpSwitchToFdtUp
        FpSwitchToFFModeStub,           // 22 FpSwitchToFFMode
        TarselFSerSpiSwitchToIdleMode,  // 23 FpSwitchToIdleMode
        TarselFSerSpiSwitchToSleepMode, // 24 FpSwitchToSleepMode
        TarselGetRegDac,                // 25 FpGetRegDac
        TarselSetRegDac,                // 26 FpSetRegDac
        FpGetDacByPurposeStub,          // 27 FpGetDacByPurpose
        TarselFSerSpiGetImageForMP,     // 28 FpGetImageForMP: a chip without an MCU has no MCU image
    };
}
