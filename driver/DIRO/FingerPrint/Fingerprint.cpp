// Chip lookup by chip id, the descriptor check and the chip configuration blob.
#include "driver/DIRO/FingerPrint/Fingerprint.h"

#include "driver/Common/Log.h"
#include "driver/DIRO/FingerPrint/QSee/FpQSee.h"
#include "driver/DIRO/FingerPrint/TarselFSeries/BrenloeHS.h"
#include "driver/DIRO/FingerPrint/TarselFSeries/TarselF.h"
#include "driver/DIRO/FingerPrint/TarselFSeries/TarselFn.h"
#include "driver/DIRO/FingerPrint/TarselFSeries/TarselG.h"
#include "driver/DIRO/FingerPrint/TarselFSeries/TarselH.h"
#include "driver/DIRO/FingerPrint/TarselFSeries/TarselJ.h"
#include "driver/DIRO/FingerPrint/TarselFSeries/TarselL.h"
#include "driver/DIRO/FingerPrint/TarselHvSeries/TarselFnHv.h"
#include "driver/DIRO/FingerPrint/TarselHvSeries/TarselHuHv.h"
#include "driver/DIRO/FingerPrint/VirtualFp.h"
#include "platform/endian.h"

// First match wins: the HV rows repeat the chip ids of the Fn and H rows and are never chosen here.
const FingerPrint* const gFingerPrintList[] = {
    &gTarselF,    &gTarselFn,  &gTarselH, &gTarselG,   &gTarselL, &gTarselFnHv,
    &gTarselHuHv, &gVirtualFp, &gFpQSee,  &gBrenloeHS, &gTarselJ, nullptr,
};

// Holds the same rows as gFingerPrintList in another order. GetFingerPrintFromList returns the
// first match, so moving the two HV rows to the front is enough to make them win any chip id they
// share. A row added to one list has to be added to the other, ahead of the closing nullptr that
// ends the search.
const FingerPrint* const gFingerPrintListHvFirst[] = {
    &gTarselFnHv, &gTarselHuHv, &gTarselF, &gTarselFn,  &gTarselH, &gTarselG,
    &gTarselL,    &gVirtualFp,  &gFpQSee,  &gBrenloeHS, &gTarselJ, nullptr,
};

// Kept apart from the lists above so that an id looked up for a directly driven chip yields a
// descriptor with the SPI tables, even where an MCU row has the same id.
const FingerPrint* const gFingerPrintListSpi[] = {
    &gTarselFnSpi, &gTarselGSpi, &gTarselFSpi, &gTarselHSpi, nullptr,
};

// The chain stops at the first gap: a descriptor lacking both property and io logs just the
// property line, and the io gap shows up once the first is filled.
BOOL CheckFields(const FingerPrint* fingerPrint)
{
    if (fingerPrint == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return FALSE;
    }
    const char* missing = nullptr;
    if (fingerPrint->CreateContext == nullptr)
        missing = "FingerPrintCreateContext is NULL";
    else if (fingerPrint->FreeContext == nullptr)
        missing = "FingerPrintFreeContext is NULL";
    else if (fingerPrint->SetEventCallbacks == nullptr)
        missing = "FingerPrintSetEventCallbacks is NULL";
    else if (fingerPrint->property == nullptr)
        missing = "FingerPrintProperty is NULL";
    else if (fingerPrint->fpInterf == nullptr)
        missing = "FingerPrintFpInterf is NULL";
    else if (fingerPrint->parser == nullptr)
        missing = "FingerPrintParser is NULL";
    else if (fingerPrint->io == nullptr)
        missing = "FingerPrintIo is NULL";
    if (missing != nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "%s", missing);
        return FALSE;
    }
    return TRUE;
}

// Walks the list up to its nullptr terminator, so a list without one would be read past its end.
// The full member check runs on the matching row alone; broken rows with other ids go unnoticed.
const FingerPrint* GetFingerPrintFromList(const FingerPrint* const* list, UINT32 chipId)
{
    if (list == nullptr) return nullptr;
    for (; *list != nullptr; ++list) {
        const FingerPrint* fp = *list;
        // A row without a property has no id to compare and is passed over, so the property case
        // in CheckFields can fire for direct callers but not from here.
        if (fp->property == nullptr || fp->property->chipId != chipId) continue;
        if (!CheckFields(fp)) {
            LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
            return nullptr;
        }
        return fp;
    }
    return nullptr;
}

const FingerPrint* GetFingerPrintFromChipid(UINT32 chipId)
{
    return GetFingerPrintFromList(gFingerPrintList, chipId);
}

const FingerPrint* GetFingerPrintFromChipidSpi(UINT32 chipId)
{
    return GetFingerPrintFromList(gFingerPrintListSpi, chipId);
}

const FingerPrint* GetFingerPrintFromChipidHvFirst(UINT32 chipId)
{
    return GetFingerPrintFromList(gFingerPrintListHvFirst, chipId);
}

// Width is widened first so that the product is formed in unsigned 32 bits. A 100 x 80 chip gives
// 100 * 80 * 2 = 16000 bytes.
UINT32 FpGetImageSize(const Property* property)
{
    if (property == nullptr) return 0;
    return UINT32{property->width} * property->height * 2;
}

static UINT16 _ChipConfigWord(const BYTE* config, UINT32 offset)
{
    return platform::LoadLe16(config + offset);
}

// Returns the two's complement of the base plus the words, so base, words and checksum add up to 0
// modulo 65536. If the sum ends at 0x1234, the result is 0xEDCC. A wordCount beyond the blob is
// cut to CHIP_CONFIG_WORDS, and a null blob gives the negated base.
UINT16 ChipConfigChecksum(const BYTE* config, UINT16 wordCount)
{
    UINT16 sum = CHIP_CONFIG_CHECKSUM_BASE;
    if (config != nullptr)
        for (UINT32 i = 0; i < wordCount && i < CHIP_CONFIG_WORDS; ++i)
            sum = static_cast<UINT16>(sum + _ChipConfigWord(config, 2 * i));
    return static_cast<UINT16>(0 - sum);
}

// The offset of the first entry for `reg` that lies wholly inside [start, end), or -1.
static INT32 _ChipConfigFind(const BYTE* config, UINT8 start, UINT8 end, UINT16 reg)
{
    // No entry may reach into the checksum word.
    const UINT32 limit = end < CHIP_CONFIG_SIZE - 2 ? end : CHIP_CONFIG_SIZE - 2;
    // An entry is four bytes: a little-endian register number, then its value. With start 0x10 and
    // end 0x1A the entries at 0x10 and 0x14 are tried, while 0x18 would end at 0x1C and is left
    // out. An end at or below start finds nothing.
    for (UINT32 at = start; at + 4 <= limit; at += 4)
        if (_ChipConfigWord(config, at) == reg) return static_cast<INT32>(at);
    return -1;
}

// Register 0 is refused, so zero-filled entries cannot match. On FALSE the caller's value is left
// as it was.
BOOL ChipConfigFindValue(const BYTE* config, UINT8 start, UINT8 end, UINT16 reg, UINT16* value)
{
    if (config == nullptr || value == nullptr || reg == 0) return FALSE;
    const INT32 at = _ChipConfigFind(config, start, end, reg);
    if (at < 0) return FALSE;
    *value = _ChipConfigWord(config, static_cast<UINT32>(at) + 2);
    return TRUE;
}

// Changes the first matching entry in place and refreshes the checksum; it does not add an entry
// for a register the section lacks.
BOOL ChipConfigSetValue(BYTE* config, UINT8 start, UINT8 end, UINT16 reg, UINT16 value, UINT16* oldValue)
{
    if (config == nullptr || reg == 0) return FALSE;
    const INT32 at = _ChipConfigFind(config, start, end, reg);
    if (at < 0) return FALSE;
    const UINT32 v = static_cast<UINT32>(at) + 2;
    // The old value has to be fetched before the store below overwrites it.
    if (oldValue != nullptr) *oldValue = _ChipConfigWord(config, v);
    platform::StoreLe16(config + v, value);
    // The last word is the checksum itself and stays out of the sum; including it would make the
    // result depend on the previous checksum.
    const UINT16 checksum = ChipConfigChecksum(config, CHIP_CONFIG_WORDS - 1);
    platform::StoreLe16(config + CHIP_CONFIG_SIZE - 2, checksum);
    return TRUE;
}

BOOL ChipConfigGetSection(const BYTE* config, UINT32 section, UINT8* start, UINT8* end)
{
    // The header holds one start and length pair per section from byte 1 on: section 1 uses bytes
    // 1 and 2, section 3 bytes 5 and 6, section 8 bytes 15 and 16.
    if (config == nullptr || start == nullptr || end == nullptr || section < 1 || section > 8) return FALSE;
    const BYTE first = config[1 + 2 * (section - 1)];
    const BYTE length = config[2 + 2 * (section - 1)];
    *start = first;
    *end = static_cast<UINT8>(first + length); // 8 bits, as the blob's header counts
    return TRUE;
}
