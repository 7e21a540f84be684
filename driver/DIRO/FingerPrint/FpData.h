// The calibration-base file: the chip's OTP, the measured finger-detect, navigation and image
// bases and the preprocessing calibration blob, kept as named records of one NlvFs file
// ("Narvex\narvex.dat" under the program-data folder) so that a restart need not calibrate again.
#pragma once

#include "driver/Common/NlvFs.h"
#include "platform/types.h"

// The five records, in file order.
enum BaseDataRecord : UINT32 {
    BASE_DATA_OTP = 0,
    BASE_DATA_FDT_BASE = 1,
    BASE_DATA_NAV_BASE = 2,
    BASE_DATA_IMAGE_BASE = 3,
    BASE_DATA_CALI_DATA = 4,
    BASE_DATA_RECORDS = 5,
};

struct BaseDataItem {
    BYTE* buffer;
    UINT32 size;
};

// Filled and owned by the caller when saving; filled by ReadBaseFromFile (and released with
// FreeBaseData) when reading.
struct BaseData {
    BaseDataItem item[BASE_DATA_RECORDS];
};

// Writes the records to a new file that replaces the current one only when every record and the
// close succeeded, so a failed save keeps the previous calibration. Otp, FdtBase, NavBase and
// ImageBase are required; CaliData is written only when present.
BOOL SaveBaseToFile(const BaseData* data);
// Reads all five records into new buffers (all or nothing: on failure the record is empty).
BOOL ReadBaseFromFile(BaseData* data);
// Removes the file; TRUE also when there was none.
BOOL DeleteBaseFile();
// Wipes and frees the buffers that are present and clears their pointers; the sizes stay.
void FreeBaseData(BaseData* data);

// Test seam: the record writer SaveBaseToFile uses (NlvFsAdd unless a test puts another in).
using BaseFileAddRecord = BOOL (*)(NlvFsHandle* handle, LPCWSTR name, const void* data, UINT32 length);
extern BaseFileAddRecord gBaseFileAddRecord;
