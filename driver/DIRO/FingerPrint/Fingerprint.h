// Chip-driver descriptors: the FingerPrint record of every supported chip and the constant tables
// it points at (Property, the 29-slot FpInterf, the 3-slot Parser and the 4-slot Io transport).
// Every slot of every table is set; a chip that lacks an operation holds its default (IoStub.h).
#pragma once

#include "driver/Contract/ChipTable.h"
#include "platform/types.h"

// The descriptors of the chips behind the MCU, in lookup order, NULL-terminated; and those of the
// chips driven directly over SPI.
extern const FingerPrint* const gFingerPrintList[];
extern const FingerPrint* const gFingerPrintListSpi[];
// The chips behind the MCU with the HV-series rows first: the list of a build that serves the HV
// series, whose chip ids repeat those of the Fn and H rows.
extern const FingerPrint* const gFingerPrintListHvFirst[];

// The first descriptor of the list whose chip id equals `chipId` (the MCU's chip id shifted right
// by 8), when its members pass CheckFields (" -->failed" and NULL otherwise; the search does not
// go on). NULL without a log line when no row has the id.
const FingerPrint* GetFingerPrintFromChipid(UINT32 chipId);
const FingerPrint* GetFingerPrintFromChipidSpi(UINT32 chipId);
const FingerPrint* GetFingerPrintFromChipidHvFirst(UINT32 chipId);
// The first match in a given list; the two lookups above use it.
const FingerPrint* GetFingerPrintFromList(const FingerPrint* const* list, UINT32 chipId);
// FALSE, with a line naming it, for the first required member that is NULL (GetIoHub is optional).
BOOL CheckFields(const FingerPrint* fingerPrint);
// width x height x 2: bytes of a converted image.
UINT32 FpGetImageSize(const Property* property);

// Chip configuration blob. A section spans [start, end) with end = start + length in 8 bits.
BOOL ChipConfigFindValue(const BYTE* config, UINT8 start, UINT8 end, UINT16 reg, UINT16* value);
BOOL ChipConfigSetValue(BYTE* config, UINT8 start, UINT8 end, UINT16 reg, UINT16 value, UINT16* oldValue);
UINT16 ChipConfigChecksum(const BYTE* config, UINT16 wordCount);
// The bounds of a section (1-based pair number) as the blob's own header gives them.
BOOL ChipConfigGetSection(const BYTE* config, UINT32 section, UINT8* start, UINT8* end);
