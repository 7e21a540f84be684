// The stand-in enclave's part for the twins built into the chip layer: the TEE parameters and
// image handling, the finger-detect decisions and the preprocessing glue. Only the test programs
// that link the chip layer build it in; it registers itself with the stand-in when they start.
#include "driver/Common/Sgx/AlgModuleUnify.h"
#include "driver/Common/Sgx/DiroDataProcessUnify.h"
#include "driver/Common/Sgx/FdtModuleUnify.h"
#include "fake_sgx/fake_enclave.h"

namespace fake_enclave {

namespace {

template <class Result> bool Answer(Result value, UINT32* result)
{
    *result = static_cast<UINT32>(value);
    return true;
}

bool RunChipTwin(uint32_t index, const Args& a, UINT32* result)
{
    switch (index) {
    case 0x00:
        return Answer(InitTEEParam(a.ptr(0), a.u32(1)), result);
    case 0x01:
        return Answer(ReleaseTEEParam(), result);
    case 0x02:
        return Answer(FdtInitUnify(a.ptr(0), a.u32(1), a.u16(2), a.u16(3)), result);
    case 0x03:
        return Answer(FdtUpdateBaseStatusUnify(a.ptr<UINT8>(0), a.u32(1), a.u32(2)), result);
    case 0x04:
        return Answer(ImageisTouchedByFingerUnify(a.ptr(0), a.ptr(1), a.u32(2)), result);
    case 0x05:
        return Answer(NavisTouchedByFingerUnify(a.ptr(0), a.ptr(1), a.u32(2)), result);
    // 0x06 to 0x08 (the HV series' DAC adjustment and base check), 0x0B and 0x0C (the broken-pixel
    // counts) are dispatched here once their twins are built; until then they answer as twins not
    // built yet.
    case 0x09:
        return Answer(SgxFpParseImage(a.ptr(0), a.u32(1), a.u32(2), a.u8(3), a.u32(4), a.ptr(5), a.u32(6)),
                      result);
    case 0x0A:
        return Answer(NavBaseFromImageUnify(a.ptr(0), a.u32(1), a.u16(2), a.ptr(3), a.u32(4), a.u32(5),
                                            a.u32(6), a.u32(7), a.u32(8), a.u32(9)),
                      result);
    case 0x0E:
        return Answer(ImageUnsealEncrypt(a.ptr(0), a.u32(1), a.ptr(2), a.u32(3)), result);
    case 0x16:
        return Answer(PppParamInit(a.u32(0)), result);
    case 0x17:
        return Answer(PreprocessorInit(a.ptr(0), a.u32(1), a.ptr(2), a.u32(3)), result);
    case 0x18:
        return Answer(PreprocessorExit(), result);
    case 0x19:
        return Answer(PreprocessInitCalidata(), result);
    case 0x1A:
        return Answer(PreprocessLoadCalidata(a.ptr(0), a.u32(1)), result);
    case 0x1B:
        return Answer(PreprocessGetCalidataLen(a.ptr<UINT32>(0)), result);
    case 0x1C:
        return Answer(PreprocessSaveCalidata(a.ptr(0), a.u32(1)), result);
    case 0x1D:
        return Answer(PreProcessorUnify(a.ptr<const AlgImageHeader>(0), a.u32(1), a.ptr(2), a.u32(3),
                                        a.ptr<const UINT32>(4), a.ptr(5), a.u32(6), a.ptr<LivenessInfo>(7),
                                        a.u32(8), a.ptr(9), a.u32(10), a.ptr<QualityResult>(11), a.u8(12),
                                        a.u8(13)),
                      result);
    default:
        return false;
    }
}

[[maybe_unused]] const bool kRegistered = (RegisterTwins(RunChipTwin), true);

} // namespace

} // namespace fake_enclave
