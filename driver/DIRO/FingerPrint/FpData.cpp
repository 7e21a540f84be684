// The calibration-base file records.
#include "driver/DIRO/FingerPrint/FpData.h"

#include <cerrno>
#include <cstring>

#include "driver/Common/File.h"
#include "driver/Common/Galloc.h"
#include "driver/Common/GetSysinfo.h"
#include "driver/Common/Log.h"
#include "platform/file.h"
#include "platform/memory.h"

BaseFileAddRecord gBaseFileAddRecord = NlvFsAdd;

namespace {

constexpr const WCHAR* kBaseFileName = u"Narvex\\narvex.dat";
// Indexed by BaseDataRecord, so the order must follow that enum. Saving and reading both address
// records by these names; a changed name would no longer match the files already on disk.
constexpr const WCHAR* kRecordNames[BASE_DATA_RECORDS] = {u"Otp", u"FdtBase", u"NavBase", u"ImageBase",
                                                          u"CaliData"};

// Taking the array by reference fixes its length at MAX_PATH, so a shorter buffer does not
// compile.
LPWSTR BaseFilePath(WCHAR (&path)[MAX_PATH])
{
    return GetUserFilePath(path, kBaseFileName);
}

} // namespace

BOOL SaveBaseToFile(const BaseData* data)
{
    if (data == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return FALSE;
    }
    // Checked before the file is opened, so a call with a required record missing leaves the disk
    // untouched. CaliData lies outside this range because it may be absent.
    for (UINT32 i = BASE_DATA_OTP; i <= BASE_DATA_IMAGE_BASE; ++i) {
        if (data->item[i].buffer == nullptr) {
            LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
            return FALSE;
        }
    }
    WCHAR path[MAX_PATH] = {};
    // The records go to a new file; the current one is replaced only by a complete save.
    NlvFsHandle* file = NlvFsOpen(BaseFilePath(path), NLVFS_REWRITE);
    if (file == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return FALSE;
    }
    BOOL written = TRUE;
    for (UINT32 i = 0; i < BASE_DATA_RECORDS && written; ++i) {
        const BaseDataItem& record = data->item[i];
        // CaliData is the last record, so leaving the loop here skips nothing else and still
        // counts as a complete save.
        if (i == BASE_DATA_CALI_DATA && record.buffer == nullptr) break;
        if (!gBaseFileAddRecord(file, kRecordNames[i], record.buffer, record.size)) {
            LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
            file->writeFailed = TRUE; // the close then discards the new file
            written = FALSE;
        }
    }
    // The close is what puts the new file in place, so its failure fails the save even when every
    // record was added.
    if (!NlvFsClose(file)) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return FALSE;
    }
    return written;
}

// Works in three passes, sizes, buffers, then contents, each one skipped once ok is FALSE.
BOOL ReadBaseFromFile(BaseData* data)
{
    if (data == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return FALSE;
    }
    // Null pointers let FreeBaseData skip records that were not reached when a later step fails.
    // Buffers the caller still had in the structure are forgotten, not freed, so they must be
    // released beforehand.
    std::memset(data, 0, sizeof(*data));
    WCHAR path[MAX_PATH] = {};
    NlvFsHandle* file = NlvFsOpen(BaseFilePath(path), NLVFS_OPEN_EXISTING);
    if (file == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return FALSE;
    }
    BOOL ok = TRUE;
    for (UINT32 i = 0; i < BASE_DATA_RECORDS && ok; ++i)
        ok = NlvFsGetSize(file, kRecordNames[i], &data->item[i].size);
    for (UINT32 i = 0; i < BASE_DATA_RECORDS && ok; ++i) {
        data->item[i].buffer = static_cast<BYTE*>(galloc0(data->item[i].size));
        ok = data->item[i].buffer != nullptr;
    }
    for (UINT32 i = 0; i < BASE_DATA_RECORDS && ok; ++i)
        ok = NlvFsRead(file, kRecordNames[i], data->item[i].buffer, data->item[i].size, nullptr);
    if (!ok) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        // Releases whatever was allocated so far; the memset then clears the sizes too, which
        // FreeBaseData leaves in place.
        FreeBaseData(data);
        std::memset(data, 0, sizeof(*data));
    }
    NlvFsClose(file);
    return ok;
}

BOOL DeleteBaseFile()
{
    WCHAR path[MAX_PATH] = {};
    BaseFilePath(path);
    // Checked first so that a missing file counts as success instead of as a failed remove.
    if (!FileExistsW(path)) return TRUE;
    if (_wremove(path) != 0) {
        LOG_PRINT(LOG_LEVEL_ERROR, "remove failed, errno: %d", errno);
        return FALSE;
    }
    return TRUE;
}

void FreeBaseData(BaseData* data)
{
    if (data == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return;
    }
    for (BaseDataItem& record : data->item) {
        if (record.buffer == nullptr) continue;
        // The wipe covers record.size bytes, so the size must still be the one the buffer was
        // allocated with. It has to come before gfree, and the pointer is cleared afterwards so
        // that a second call does nothing.
        platform::SecureZero(record.buffer, record.size);
        gfree(record.buffer);
        record.buffer = nullptr;
    }
}
