// The in-process finger-detect twins.
#include "driver/Common/Sgx/FdtModuleUnify.h"

#include <cstring>

#include "driver/Common/Log.h"
#include "driver/Common/Sgx/DiroDataProcessUnify.h"
#include "driver/DIRO/FingerPrint/IsTouchByFinger.h"
#include "platform/memory.h"
#include "seclibs/sourceall/sourcecode/seccommon.h"

namespace {

using FdtDecision = UINT32 (*)(const UINT16* frame, const UINT16* base);

// Copies the base into a buffer of its own and the frame into the trusted side's buffer of
// `bytes`, then decides. The caller's length must cover that buffer, and the decision's frame
// must lie inside it.
INT32 _FdtDecideOnCopies(const void* base, const void* frame, UINT32 length, BYTE* stateBuffer, UINT32 bytes,
                         UINT32 decisionBytes, FdtDecision decide)
{
    LOG_PRINT(LOG_LEVEL_TRACE, "enter");
    // A longer input is accepted and its tail ignored. With bytes = 100 and decisionBytes = 80, a
    // length of 99 is refused, while 120 passes and 100 bytes are copied from each buffer.
    if (base == nullptr || frame == nullptr || stateBuffer == nullptr || length < bytes ||
        decisionBytes > bytes) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return SEC_ERR_INVALID_PARAM;
    }
    // Allocated before the frame is copied, so running out of memory leaves the state buffer as it
    // was.
    TeeBuffer baseCopy(bytes);
    if (baseCopy.get() == nullptr) return kTeeNoMemory;
    std::memcpy(baseCopy.get(), base, bytes);
    std::memcpy(stateBuffer, frame, bytes);
    const UINT32 result =
        decide(reinterpret_cast<const UINT16*>(stateBuffer), reinterpret_cast<const UINT16*>(baseCopy.get()));
    LOG_PRINT(LOG_LEVEL_TRACE, "exit");
    return static_cast<INT32>(result);
}

} // namespace

INT32 FdtInitUnify(const void* param, UINT32 length, UINT16 diff, UINT16 tcode)
{
    LOG_PRINT(LOG_LEVEL_TRACE, "enter");
    // A longer record passes too; only its first sizeof(FdtInitParam) bytes are read.
    if (param == nullptr || length < sizeof(FdtInitParam)) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return SEC_ERR_INVALID_PARAM;
    }
    FdtInitParam copy;
    std::memcpy(&copy, param, sizeof(copy));
    LOG_PRINT(LOG_LEVEL_DEBUG, "Diff = %x, Tcode = %x", diff, tcode);
    FdtInit(&copy, diff, tcode);
    // FdtInit was given the address of this local, so it must have taken what it needs by now. A
    // plain memset could be optimised away here because the copy is not read again.
    platform::SecureZero(&copy, sizeof(copy));
    LOG_PRINT(LOG_LEVEL_TRACE, "exit");
    return 0;
}

INT32 FdtUpdateBaseStatusUnify(UINT8* updateBase, UINT32 firstResult, UINT32 secondResult)
{
    if (updateBase == nullptr) return SEC_ERR_INVALID_PARAM;
    FDT_UpdateBaseStatus(updateBase, firstResult, secondResult);
    return 0;
}

INT32 ImageisTouchedByFingerUnify(const void* base, const void* image, UINT32 length)
{
    // The two sizes come from different sources: imageBytes is how much gets copied,
    // FdtImageFrameBytes() what the decision needs. The helper refuses the call if the second is
    // larger.
    return _FdtDecideOnCopies(base, image, length, gTeeState.image, gTeeState.imageBytes,
                              FdtImageFrameBytes(), ImageIsTouchedByFinger);
}

INT32 NavisTouchedByFingerUnify(const void* base, const void* frame, UINT32 length)
{
    return _FdtDecideOnCopies(base, frame, length, gTeeState.nav, gTeeState.navBytes, FdtNavFrameBytes(),
                              NavIsTouchedByFinger);
}
