// The chip-driver descriptor and the constant tables it points at (Property, the 29-slot
// FpInterf, the 3-slot Parser and the 4-slot Io transport): what the MCU layer, the logic and the
// loaders know of a chip. Every slot of every table is set; a chip that lacks an operation holds
// its default.
#pragma once

#include <cstddef>

#include "driver/Contract/IoTransport.h"
#include "platform/types.h"
#include "platform/wdf/wdf.h"

struct FpContext;
struct FingerPrint;
struct McuEvents;
struct IoHub;
struct FdtInitParam;
struct FpOtpDetails;
struct HvImageRequest;
struct McuImage;

// The argument of a descriptor's CreateContext.
struct FpCreateParam {
    const FingerPrint* fingerPrint;
    IoHub* ioHub;           // the MCU's hub for a chip behind the MCU; NULL: the chip makes its own
    WDFIOTARGET spbTarget;  // direct SPI only
    WDFIOTARGET gpioTarget; // direct SPI only
};

// What a chip configuration is downloaded for.
enum ConfigType : UINT32 {
    CONFIG_TYPE_FDT_DOWN = 0,
    CONFIG_TYPE_FDT_UP = 1,
    CONFIG_TYPE_CAPTURE = 2,
    CONFIG_TYPE_NORMAL = 3,
};

// The 256-byte chip configuration: model code, eight (start, length) section pairs, sections of
// {u16 register, u16 value} entries and a checksum word that makes 0xA5A5 plus all 128
// little-endian words 0 modulo 0x10000.
#define CHIP_CONFIG_SIZE 256u
#define CHIP_CONFIG_WORDS 128u
#define CHIP_CONFIG_CHECKSUM_BASE 0xA5A5u
struct ChipConfig {
    BYTE bytes[CHIP_CONFIG_SIZE];
};
static_assert(sizeof(ChipConfig) == CHIP_CONFIG_SIZE);
// Section pairs: 1 common, 3 FDT, 4 NAV, 5 IMAGE (1-based, as the pairs stand in the header).
#define CHIP_CONFIG_SECTION_COMMON 1u
#define CHIP_CONFIG_SECTION_FDT 3u
#define CHIP_CONFIG_SECTION_NAV 4u
#define CHIP_CONFIG_SECTION_IMAGE 5u

// The constant record of a chip model.
struct Property {
    UINT32 typeIndex; // raw-image layout and model switches
    UINT32 series;    // 1 F series, 2 HV series, 0 none
    UINT32 logicType; // 1 F-series, 2 HV-series, 3 companion-MCU, 4 QSEE logic
    char name[48];
    UINT32 chipId; // compared with the MCU's chip id shifted right by 8
    UINT8 width;
    UINT8 height;
    UINT8 navWidth;
    UINT8 navHeight;
    UINT32 fdtBaseSize;
    UINT32 otpSize;
    UINT32 reserved;
};
static_assert(sizeof(Property) == 80);
static_assert(offsetof(Property, name) == 12);
static_assert(offsetof(Property, chipId) == 60);
static_assert(offsetof(Property, width) == 64);
static_assert(offsetof(Property, height) == 65);
static_assert(offsetof(Property, navWidth) == 66);
static_assert(offsetof(Property, navHeight) == 67);
static_assert(offsetof(Property, fdtBaseSize) == 68);
static_assert(offsetof(Property, otpSize) == 72);

// How FpSetRegDac derives the new DAC values from a request.
enum DacRequestType : UINT32 {
    DAC_REQUEST_SET = 0,     // the request's values unchanged
    DAC_REQUEST_RAISE = 1,   // each value + delta x 16
    DAC_REQUEST_LOWER = 2,   // each value - delta x 16
    DAC_REQUEST_RESTORE = 3, // DAC 0 back to the context's default, the others 0
};

// The argument of FpSetRegDac: the four DACs of the chip. `step` is a DAC step that some models'
// own operation uses when nonzero; the family operation ignores it.
struct DacRequest {
    UINT32 type; // DacRequestType
    UINT16 dac[4];
    UINT16 step;
};

// The chip operations, in slot order; each takes the chip context first.
struct FpInterf {
    BOOL (*InterruptIsr)(FpContext* context);
    BOOL (*FpExecCmd)(FpContext* context, const void* record, UINT32 size, void* reply, UINT32 replyCapacity);
    BOOL (*FpReadReg)(FpContext* context, UINT16 address, BYTE* buffer, UINT32 count);
    BOOL (*FpWriteReg)(FpContext* context, UINT16 address, const BYTE* data, UINT32 count);
    BOOL (*FpResetFingerPrint)(FpContext* context, UINT32* irqStatus);
    BOOL (*GetChipId)(FpContext* context, BYTE* chipId); // 4 bytes
    BOOL(*FpGetChipConfig)
    (FpContext* context, const BYTE* otp, UINT32 otpSize, ChipConfig** config, UINT32* configSize);
    BOOL (*FpDownloadChipConfig)(FpContext* context, const ChipConfig* config, UINT32 size, ConfigType type);
    BOOL (*FpGetOtp)(FpContext* context, BYTE* buffer, UINT32 size);
    BOOL (*FpCheckOtp)(FpContext* context, BYTE* otp, UINT32 size); // may clear bytes the OTP does not use
    BOOL (*FpGetFdtInitParam)(FpContext* context, FdtInitParam* param);
    BOOL (*FpGetOtpDetails)(FpContext* context, FpOtpDetails* details);
    BOOL (*FpGetImage)(FpContext* context, HvImageRequest* request, BYTE* buffer, UINT32 capacity);
    BOOL (*FpGetImageSampleSize)(FpContext* context, UINT32* size);
    BOOL(*FpConvertImageSample)
    (FpContext* context, const BYTE* sample, UINT32 sampleSize, UINT16* image, UINT32 imageCapacity);
    BOOL(*FpGetFdtManualBase)
    (FpContext* context, BYTE* base, UINT32 baseSize, BYTE* second, UINT32 secondSize, BYTE* third,
     UINT32 thirdSize);
    BOOL (*FpGetNavBase)(FpContext* context, BYTE* buffer, UINT32 capacity);
    BOOL (*FpGetFdtDelta)(FpContext* context, UINT16* delta);
    BOOL (*FpCalcFdtUpBase)(FpContext* context, UINT16 value, const BYTE* base, UINT32 size, BYTE* upBase);
    BOOL (*FpCalcFdtDownBase)(FpContext* context, const BYTE* base, UINT32 size, BYTE* downBase);
    BOOL (*FpSwitchToFdtDown)(FpContext* context, const BYTE* base, UINT32 size);
    BOOL (*FpSwitchToFdtUp)(FpContext* context, const BYTE* base, UINT32 size);
    BOOL (*FpSwitchToFFMode)(FpContext* context, const BYTE* data, UINT32 size);
    BOOL (*FpSwitchToIdleMode)(FpContext* context);
    BOOL (*FpSwitchToSleepMode)(FpContext* context);
    BOOL (*FpGetRegDac)(FpContext* context, UINT32 index, UINT16* dac);
    BOOL (*FpSetRegDac)(FpContext* context, INT32 index, DacRequest* request);
    BOOL (*FpGetDacByPurpose)(FpContext* context, UINT32 purpose, UINT16* dac);
    BOOL (*FpGetImageForMP)(FpContext* context, INT32 purpose, PVOID reserved, BYTE* buffer, UINT32 capacity);
};
static_assert(sizeof(FpInterf) == 29 * sizeof(void*));

// The chip parsers, in slot order.
struct Parser {
    BOOL (*FpParseImage)(FpContext* context, const BYTE* sample, UINT32 sampleSize, McuImage* image);
    BOOL (*FpParseNav)(FpContext* context, const BYTE* sample, UINT32 sampleSize, McuImage* image);
    BOOL (*FpParseInt)(FpContext* context, UINT32 irqStatus, UINT32* flags);
};
static_assert(sizeof(Parser) == 3 * sizeof(void*));

// The chip's transport, in slot order; copied into the chip's own I/O hub (the transport context is
// the chip context). Chips behind the MCU hold the default table.
struct Io {
    IoReadRawFn IoReadRaw;
    IoWriteRawFn IoWriteRaw;
    IoReadRegFn IoReadReg;
    IoWriteRegFn IoWriteReg;
};
static_assert(sizeof(Io) == sizeof(IoHubIo));

// The descriptor of a chip model; constant.
struct FingerPrint {
    FpContext* (*CreateContext)(FpCreateParam* param);
    void (*FreeContext)(FpContext* context);
    BOOL (*SetEventCallbacks)(FpContext* context, const McuEvents* events, PVOID eventContext);
    IoHub* (*GetIoHub)(FpContext* context);
    const Property* property;
    const FpInterf* fpInterf;
    const Parser* parser;
    const Io* io;
};
