// What the F-family model drivers share of their own operations: the stored chip configuration
// as data, the finger-detect set-up record, the configuration a model builds from its blob and
// its OTP, the interrupt-status mapping and the sample size of a model's frame layout. Each model
// file describes itself in a TarselFSerModel and passes it on.
#pragma once

#include <array>

#include "driver/Contract/ChipTable.h"
#include "driver/DIRO/FingerPrint/FpImpl.h"
#include "platform/types.h"

// The finger-detect set-up record is 14 bytes, copied as the model stores it.
#define TARSEL_FDT_INIT_PARAM_SIZE 14u

// One {register, value} entry of a stored chip configuration, and one section of them.
struct TarselBlobEntry {
    UINT16 reg;
    UINT16 value;
};
struct TarselBlobSection {
    UINT8 start;
    UINT8 length; // bytes, as the blob's header gives them
    const TarselBlobEntry* entries;
    UINT32 count;
};

template <UINT32 N>
constexpr TarselBlobSection TarselSection(UINT8 start, UINT8 length, const TarselBlobEntry (&entries)[N])
{
    return {start, length, entries, N};
}
constexpr TarselBlobSection TarselSection(UINT8 start, UINT8 length)
{
    return {start, length, nullptr, 0};
}

// The 256-byte blob of a model: its code in byte 0, the eight (start, length) pairs, the entries
// of each section from its start on (little-endian), every other byte 0. The checksum word is left
// 0: every copy recomputes it. A section whose entries do not fit does not compile.
constexpr std::array<BYTE, CHIP_CONFIG_SIZE> TarselFSerBlob(BYTE code, const TarselBlobSection (&sections)[8])
{
    std::array<BYTE, CHIP_CONFIG_SIZE> blob{};
    blob[0] = code;
    for (UINT32 k = 0; k < 8; ++k) {
        const TarselBlobSection& section = sections[k];
        blob[1 + 2 * k] = section.start;
        blob[2 + 2 * k] = section.length;
        if (section.count * 4 > section.length || section.start + section.count * 4 > CHIP_CONFIG_SIZE - 2)
            throw "the entries overflow their section";
        for (UINT32 e = 0; e < section.count; ++e) {
            const UINT32 at = section.start + 4 * e;
            blob[at] = static_cast<BYTE>(section.entries[e].reg);
            blob[at + 1] = static_cast<BYTE>(section.entries[e].reg >> 8);
            blob[at + 2] = static_cast<BYTE>(section.entries[e].value);
            blob[at + 3] = static_cast<BYTE>(section.entries[e].value >> 8);
        }
    }
    return blob;
}

// What the context takes when the OTP gives no tcode and diff (the J model has its own tcode).
#define TARSEL_DEFAULT_TCODE 128u
#define TARSEL_DEFAULT_DIFF 21u

// How a model reads tcode and diff (both 0 on failure), and its four DACs, from its OTP.
using TarselOtpTcodeReader = BOOL (*)(const BYTE* otp, UINT32 otpSize, UINT16* tcode, UINT16* diff);
using TarselOtpDacReader = BOOL (*)(const BYTE* otp, UINT32 otpSize, UINT16* dacs, UINT32 dacsSize);

struct TarselFSerModel {
    const BYTE* blob;         // CHIP_CONFIG_SIZE bytes
    const BYTE* fdtInitParam; // TARSEL_FDT_INIT_PARAM_SIZE bytes
    TarselOtpTcodeReader readTcode;
    UINT16 defaultTcode; // what the context takes when the OTP has no tcode and diff
    UINT16 defaultDiff;
    INT32 offsetByte;            // the OTP byte of the finger-detect offset, or -1 for none
    UINT16 offsetShift;          // added to the offset that goes into the configuration
    TarselOtpDacReader readDacs; // NULL: the model takes no DACs from its OTP here
};

// The record with its area count replaced by the blob's common-section register 0xCA when that is
// nonzero.
BOOL TarselFSerModelGetFdtInitParam(FpContext* context, FdtInitParam* param, const TarselFSerModel* model);

// The context's tcode and diff (the model's defaults when the OTP has none), its finger-detect
// offset and, for a model that reads them, its DACs (defaultDac, and currentDac the same), then a
// new copy of the blob (gfree it) with the image tcode, the finger-detect delta (diff << 8) + 0x80
// and the offset (+ the model's shift) set from what the OTP gave. A value the OTP did not give
// leaves its register as stored.
BOOL TarselFSerModelGetChipConfig(FpContext* context, const BYTE* otp, UINT32 otpSize, ChipConfig** config,
                                  UINT32* configSize, const TarselFSerModel* model);

// Interrupt status words and the event flag each gives. The status is taken as a whole value:
// two bits at once are a chip reset.
enum TarselIntMapping : UINT32 {
    TARSEL_INT_MAP_F,             // 2 is a touch whose direction is decided later; 256, 512 reset
    TARSEL_INT_MAP_STANDARD,      // 2 finger down, 256 manual base, 512 finger up
    TARSEL_INT_MAP_STANDARD_1024, // the same, and 1024 gives 0x400
};
BOOL TarselFSerModelParseInt(FpContext* context, UINT32 status, UINT32* flags, TarselIntMapping mapping);

// Bytes of a raw sample of the model's frame layout with its CRC.
BOOL TarselFSerModelGetImageSampleSize(FpContext* context, UINT32* size);

// The slots of a model's operation table, bound to the model's description at compile time.
template <const TarselFSerModel* Model>
BOOL TarselFSerModelChipConfigSlot(FpContext* context, const BYTE* otp, UINT32 otpSize, ChipConfig** config,
                                   UINT32* configSize)
{
    return TarselFSerModelGetChipConfig(context, otp, otpSize, config, configSize, Model);
}
template <const TarselFSerModel* Model>
BOOL TarselFSerModelFdtInitParamSlot(FpContext* context, FdtInitParam* param)
{
    return TarselFSerModelGetFdtInitParam(context, param, Model);
}
template <TarselIntMapping Mapping>
BOOL TarselFSerModelParseIntSlot(FpContext* context, UINT32 status, UINT32* flags)
{
    return TarselFSerModelParseInt(context, status, flags, Mapping);
}
