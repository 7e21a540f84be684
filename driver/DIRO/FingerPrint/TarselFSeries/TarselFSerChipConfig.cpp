// F-series chip-configuration editing.
#include "driver/DIRO/FingerPrint/TarselFSeries/TarselFSerChipConfig.h"

#include "driver/Common/Log.h"
#include "driver/Contract/ChipTable.h"
#include "driver/DIRO/FingerPrint/Fingerprint.h"

// Every log line carries the name of the operation that was called, not of this helper.
#define EDIT_LOG(name, level, ...) LogPrint(gLogContext, (level), __FILE__, (name), __LINE__, 0, __VA_ARGS__)

// Reads and replaces single register values in a configuration blob held in the caller's memory;
// nothing here talks to the chip. Each operation first asks for the bounds of a section and then
// searches for the register between them, so the same register can hold a different value in each
// section. The named functions mostly just fix the section, the register and the failure text and
// leave the work to one shared edit. The low-byte offset edit is the exception, as it has to read
// the register before it writes.
static BOOL _TarselFSerFind(const BYTE* blob, UINT32 section, UINT16 reg, UINT16* value)
{
    UINT8 start = 0, end = 0;
    return ChipConfigGetSection(blob, section, &start, &end) &&
           ChipConfigFindValue(blob, start, end, reg, value);
}

// One edit: the value into the first entry of `reg` in `section`.
static BOOL _TarselFSerEdit(const char* name, BYTE* blob, UINT32 section, UINT16 reg, UINT16 value,
                            UINT16* oldValue, const char* failure)
{
    // The null test for the plain edits sits here; they pass their pointer on unchecked.
    if (blob == nullptr) {
        EDIT_LOG(name, LOG_LEVEL_ERROR, "invalid param");
        return FALSE;
    }
    UINT8 start = 0, end = 0;
    // The order matters: start and end hold the section's bounds only once the first call has
    // succeeded.
    if (!ChipConfigGetSection(blob, section, &start, &end) ||
        !ChipConfigSetValue(blob, start, end, reg, value, oldValue)) {
        EDIT_LOG(name, LOG_LEVEL_ERROR, "%s", failure);
        return FALSE;
    }
    return TRUE;
}

BOOL _TarselFSerGetFdtAreaNum(const BYTE* blob, UINT16* areaNum)
{
    if (blob == nullptr || areaNum == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return FALSE;
    }
    // The result goes straight into the caller's variable. With the F model's stored configuration
    // it is 7.
    if (!_TarselFSerFind(blob, CHIP_CONFIG_SECTION_COMMON, TARSEL_FSER_REG_FDT_AREA_NUM, areaNum)) {
        LOG_PRINT(LOG_LEVEL_ERROR, "get fdt area num failed");
        return FALSE;
    }
    return TRUE;
}

BOOL _TarselFSerModifyFdtDac(BYTE* blob, UINT16 value, UINT16* oldValue)
{
    return _TarselFSerEdit(__func__, blob, CHIP_CONFIG_SECTION_FDT, TARSEL_FSER_REG_DAC, value, oldValue,
                           "set fdt dac failed");
}

// The value is the whole register word, not the bare delta: for a delta of 21 it is 0x1580, the
// form TarselFSerThresholdWord builds.
BOOL _TarselFSerModifyFdtDelta(BYTE* blob, UINT16 value, UINT16* oldValue)
{
    return _TarselFSerEdit(__func__, blob, CHIP_CONFIG_SECTION_FDT, TARSEL_FSER_REG_DELTA, value, oldValue,
                           "set fdt Delta failed");
}

// The tcode takes the full word because it can reach 256 (0x0100), which doesn't fit in a byte.
BOOL _TarselFSerModifyFdtTcode(BYTE* blob, UINT16 value, UINT16* oldValue)
{
    return _TarselFSerEdit(__func__, blob, CHIP_CONFIG_SECTION_FDT, TARSEL_FSER_REG_TCODE, value, oldValue,
                           "set fdt tcode failed");
}

// Changes the image section's own entry; the finger-detect and navigation tcodes are separate
// entries and keep their values.
BOOL _TarselFSerModifyImageTcode(BYTE* blob, UINT16 value, UINT16* oldValue)
{
    return _TarselFSerEdit(__func__, blob, CHIP_CONFIG_SECTION_IMAGE, TARSEL_FSER_REG_TCODE, value, oldValue,
                           "set image tcode failed");
}

BOOL _TarselFSerModifyNavDac(BYTE* blob, UINT16 value, UINT16* oldValue)
{
    return _TarselFSerEdit(__func__, blob, CHIP_CONFIG_SECTION_NAV, TARSEL_FSER_REG_DAC, value, oldValue,
                           "modify nav dac failed");
}

BOOL _TarselFSerModifyNavTcode(BYTE* blob, UINT16 value, UINT16* oldValue)
{
    return _TarselFSerEdit(__func__, blob, CHIP_CONFIG_SECTION_NAV, TARSEL_FSER_REG_TCODE, value, oldValue,
                           "modify nav tcode failed");
}

BOOL _TarselFSerModifyFdtOffset(BYTE* blob, UINT16 offset, UINT16* oldValue)
{
    if (blob == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return FALSE;
    }
    // The present word is needed for its high byte, so a section without the register fails here,
    // before anything is changed.
    UINT16 current = 0;
    if (!_TarselFSerFind(blob, CHIP_CONFIG_SECTION_FDT, TARSEL_FSER_REG_OFFSET, &current)) {
        LOG_PRINT(LOG_LEVEL_ERROR, "get Fdt Offset failed");
        return FALSE;
    }
    // The offset owns only the low byte; the register's high byte is another setting.
    UINT16 low = offset;
    // Without the clamp, the upper bits of a large offset would be ORed into the high byte and
    // change the other setting.
    if (low > 0xFF) {
        low = 0xFF;
        LOG_PRINT(LOG_LEVEL_WARN, "fdt offset %d above 8 bits, clamped to %d", offset, low);
    }
    // With 0x2808 in the register, offset 3 writes 0x2803 and offset 300 writes 0x28FF.
    return _TarselFSerEdit(__func__, blob, CHIP_CONFIG_SECTION_FDT, TARSEL_FSER_REG_OFFSET,
                           static_cast<UINT16>((current & 0xFF00) | low), oldValue, "set Fdt Offset failed");
}

// Unlike the edit above, this one keeps nothing of the old word, so the caller has to supply the
// high byte as well: a value of 0x0003 would set it to 0.
BOOL _TarselHuHvModifyFdtOffset(BYTE* blob, UINT16 value, UINT16* oldValue)
{
    return _TarselFSerEdit(__func__, blob, CHIP_CONFIG_SECTION_FDT, TARSEL_FSER_REG_OFFSET, value, oldValue,
                           "set Fdt Offset failed");
}
