// Family chip id and DAC registers.
#include "driver/DIRO/FingerPrint/TarselFSeries/TarselCommon.h"

#include <cstring>

#include "driver/Common/Log.h"
#include "driver/Common/Misc.h"
#include "driver/DIRO/FingerPrint/Image.h"
#include "platform/endian.h"

// Reads the chip id and reads or writes the DAC registers through the register slots of the
// context's own interface table, so one body of code can serve several models. DAC accesses first
// obtain the table, which is null when the context or its descriptor is missing, and switch to
// idle; that step also refuses a null table for the code after it. A register read stores its
// values in defaultDac, where a later restore finds them, unless it goes through TarselReadRegDac.
static const FpInterf* _TarselInterf(FpContext* context)
{
    if (context == nullptr || context->fingerPrint == nullptr) return nullptr;
    return context->fingerPrint->fpInterf;
}

// DAC 0 stands apart from the others, which follow at 0x236, 0x238 and 0x23A for 1 to 3. The index
// is not checked here, so callers keep it below the DAC count.
UINT16 TarselDacRegister(UINT32 index)
{
    return static_cast<UINT16>(index == 0 ? TARSEL_REG_DAC0 : 0x234u + 2 * index);
}

// Every DAC access starts from idle mode, so that the chip is not scanning while its DACs move.
static BOOL _TarselIdle(FpContext* context, const FpInterf* interf)
{
    if (interf == nullptr || interf->FpSwitchToIdleMode == nullptr || !interf->FpSwitchToIdleMode(context)) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return FALSE;
    }
    return TRUE;
}

// Reads 4 bytes, so the buffer must have room for them. Unlike the DAC accesses, it does not
// switch to idle first.
BOOL TarselGetChipId(FpContext* context, BYTE* chipId)
{
    LOG_PRINT(LOG_LEVEL_TRACE, "enter");
    if (!CheckPointers(2, context, chipId)) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return FALSE;
    }
    const FpInterf* interf = _TarselInterf(context);
    if (interf == nullptr || interf->FpReadReg == nullptr ||
        !interf->FpReadReg(context, TARSEL_REG_CHIP_ID, chipId, 4)) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return FALSE;
    }
    LOG_PRINT(LOG_LEVEL_TRACE, "exit");
    return TRUE;
}

// The table is used without a null check; callers must have passed _TarselIdle with it.
static BOOL _TarselReadDac(FpContext* context, const FpInterf* interf, UINT32 index, UINT16* value)
{
    BYTE bytes[2] = {};
    if (interf->FpReadReg == nullptr || !interf->FpReadReg(context, TarselDacRegister(index), bytes, 2)) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return FALSE;
    }
    *value = platform::LoadLe16(bytes);
    return TRUE;
}

// A single DAC is returned in dac[0], whatever its index; the index for all fills dac[0] to
// dac[3], so the caller's array must then hold four.
BOOL TarselGetRegDac(FpContext* context, UINT32 index, UINT16* dac)
{
    if (context == nullptr || dac == nullptr || index > TARSEL_DAC_INDEX_ALL) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return FALSE;
    }
    const FpInterf* interf = _TarselInterf(context);
    if (!_TarselIdle(context, interf)) return FALSE;
    if (index < TARSEL_DAC_COUNT) {
        UINT16 value = 0;
        if (!_TarselReadDac(context, interf, index, &value)) return FALSE;
        *dac = value;
        context->defaultDac[index] = value;
        LOG_PRINT(LOG_LEVEL_DEBUG, "current dac[%d] value: 0x%x", index, value);
        return TRUE;
    }
    // All registers are read into a local array first, so a failure on the third leaves both the
    // caller's array and defaultDac unchanged.
    UINT16 values[TARSEL_DAC_COUNT] = {};
    for (UINT32 i = 0; i < TARSEL_DAC_COUNT; ++i)
        if (!_TarselReadDac(context, interf, i, &values[i])) return FALSE;
    for (UINT32 i = 0; i < TARSEL_DAC_COUNT; ++i) {
        dac[i] = values[i];
        context->defaultDac[i] = values[i];
    }
    LOG_PRINT(LOG_LEVEL_DEBUG, "current dac value: 0x%x 0x%x 0x%x 0x%x", values[0], values[1], values[2],
              values[3]);
    return TRUE;
}

// Saves defaultDac around the read and puts it back on success and failure alike. Between the two
// copies it may hold register values, so nothing else should use it meanwhile.
BOOL TarselReadRegDac(FpContext* context, UINT32 index, UINT16* dac)
{
    if (context == nullptr) return TarselGetRegDac(context, index, dac); // refused there
    UINT16 kept[TARSEL_DAC_COUNT];
    std::memcpy(kept, context->defaultDac, sizeof(kept));
    const BOOL ok = TarselGetRegDac(context, index, dac);
    std::memcpy(context->defaultDac, kept, sizeof(kept));
    return ok;
}

UINT16 TarselShiftDac(UINT16 value, INT32 shift)
{
    // The sum is formed in 32 bits so that it cannot wrap: 0x10 lowered by 0x1A gives -10 and is
    // held at 0, where 16 bits would give 0xFFF6.
    const INT32 moved = static_cast<INT32>(value) + shift;
    if (moved < 0 || moved > 0xFFFF) {
        const UINT16 held = static_cast<UINT16>(moved < 0 ? 0 : 0xFFFF);
        LOG_PRINT(LOG_LEVEL_WARN, "dac 0x%x %+d out of range, clamped to 0x%x", value, shift, held);
        return held;
    }
    return static_cast<UINT16>(moved);
}

BOOL TarselSetRegDac(FpContext* context, INT32 index, DacRequest* request)
{
    if (!CheckPointers(2, context, request)) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return FALSE;
    }
    if (index != 0) LOG_PRINT(LOG_LEVEL_WARN, "DacIndex: %d not support otherwise INDEX_DAC0!", index);
    const FpInterf* interf = _TarselInterf(context);
    if (!_TarselIdle(context, interf)) return FALSE;

    // The descriptor needs no check here, because _TarselIdle has already refused the null table
    // that a missing one gives.
    const Property* property = context->fingerPrint->property;
    // The delta stays 0 when the tcode is 0, which avoids a division by zero; a raise or lower
    // then keeps the request's values.
    UINT32 delta = 0;
    if (property != nullptr && property->typeIndex == IMAGE_LAYOUT_FN_HV)
        delta = TARSEL_FNHV_DAC_DELTA;
    else if (context->tcode != 0)
        delta = TARSEL_DAC_DELTA_DIVIDEND / context->tcode;
    LOG_PRINT(LOG_LEVEL_DEBUG, "dac delta: 0x%x, imageTcode: 0x%x", delta, context->tcode);

    UINT16 values[TARSEL_DAC_COUNT] = {};
    // The factor 16 matches the shift by 4 that fills dacL: a delta of 5 moves a value by 80 and
    // its dacL by 5, unless the value is clamped.
    const INT32 shift = static_cast<INT32>(delta * 16);
    switch (request->type) {
    case DAC_REQUEST_SET:
    case DAC_REQUEST_RAISE:
    case DAC_REQUEST_LOWER:
        // Steps start from the DACs in the request, not from currentDac, so the caller has to
        // supply the values to move.
        for (UINT32 i = 0; i < TARSEL_DAC_COUNT; ++i)
            values[i] =
                request->type == DAC_REQUEST_SET
                    ? request->dac[i]
                    : TarselShiftDac(request->dac[i], request->type == DAC_REQUEST_RAISE ? shift : -shift);
        break;
    case DAC_REQUEST_RESTORE:
        // A zero counts as no default, so a restore needs a nonzero DAC 0 stored beforehand, for
        // instance by TarselGetRegDac.
        if (context->defaultDac[0] == 0) {
            LOG_PRINT(LOG_LEVEL_ERROR, "no default dac");
            return FALSE;
        }
        values[0] = context->defaultDac[0];
        break;
    default:
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param: 0%d", request->type);
        return FALSE;
    }
    for (UINT32 i = 0; i < TARSEL_DAC_COUNT; ++i)
        context->dacL[i] = static_cast<UINT16>(values[i] >> 4);

    // The register takes the value in memory order, as every register write does.
    BYTE bytes[2];
    platform::StoreLe16(bytes, values[0]);
    if (interf->FpWriteReg == nullptr || !interf->FpWriteReg(context, TARSEL_REG_DAC0, bytes, 2)) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return FALSE;
    }
    for (UINT32 i = 0; i < TARSEL_DAC_COUNT; ++i)
        LOG_PRINT(LOG_LEVEL_TRACE, "default dac[%d] value: 0x%x, new dac value: 0x%x", i,
                  context->defaultDac[i], values[i]);
    return TRUE;
}
