// The enclave-call proxies, their records and the out-call bridges.
//
// A record is a plain structure with natural alignment, the u32 result first: the enclave reads
// and writes it in place, so every offset is fixed below. Pointers travel as they are; the
// enclave copies what it needs in and out.
#include "driver/Common/Sgx/DiroEnclave_u.h"

#include <cstddef>

#include "driver/Common/Log.h"
#include "driver/Common/Sgx/SgxOcallTargets.h"
#include "driver/Common/Sgx/TcpipComm.h"

namespace {

// Checks one field's offset while compiling, so a field that is reordered, retyped or inserted
// stops the build instead of shifting what the enclave reads. The offsets count on 8-byte
// pointers: with 4-byte ones the first pointer after a u32 result would land at 4, not 8, and the
// checks would fail.
#define RECORD_FIELD(record, field, offset) static_assert(offsetof(record, field) == (offset))
// Checks the total size and that the result sits at offset 0. It names the field result, so the
// out-call records without one use a plain static_assert for their size.
#define RECORD_SIZE(record, size)                                                                            \
    static_assert(sizeof(record) == (size));                                                                 \
    static_assert(offsetof(record, result) == 0)

// --- enclave-call records, by index --------------------------------------------------------------

struct ResultOnlyRecord { // 0x01, 0x14, 0x15, 0x18, 0x19, 0x1E, 0x31
    UINT32 result;
};
RECORD_SIZE(ResultOnlyRecord, 4);

// The pattern most records follow: the u32 result takes 0 to 3, four padding bytes bring the
// pointer to 8, the length sits at 16, and four tail bytes round 20 up to 24.
struct InitTEEParamRecord { // 0x00
    UINT32 result;
    void* property;
    UINT32 length;
};
RECORD_FIELD(InitTEEParamRecord, property, 8);
RECORD_FIELD(InitTEEParamRecord, length, 16);
RECORD_SIZE(InitTEEParamRecord, 24);

// The two u16 fill the word after the length (16 + 4 = 20, then 22), so the record ends at 24
// without tail padding. Widening either one would move the end.
struct FdtInitUnifyRecord { // 0x02
    UINT32 result;
    const void* param;
    UINT32 length;
    UINT16 diff;
    UINT16 tcode;
};
RECORD_FIELD(FdtInitUnifyRecord, param, 8);
RECORD_FIELD(FdtInitUnifyRecord, length, 16);
RECORD_FIELD(FdtInitUnifyRecord, diff, 20);
RECORD_FIELD(FdtInitUnifyRecord, tcode, 22);
RECORD_SIZE(FdtInitUnifyRecord, 24);

struct FdtUpdateBaseStatusUnifyRecord { // 0x03
    UINT32 result;
    // Passed by address so the flag can be changed in the caller's own byte; the two results below
    // go in by value.
    UINT8* updateFlag;
    UINT32 firstResult;
    UINT32 secondResult;
};
RECORD_FIELD(FdtUpdateBaseStatusUnifyRecord, updateFlag, 8);
RECORD_FIELD(FdtUpdateBaseStatusUnifyRecord, firstResult, 16);
RECORD_FIELD(FdtUpdateBaseStatusUnifyRecord, secondResult, 20);
RECORD_SIZE(FdtUpdateBaseStatusUnifyRecord, 24);

// Serves both touch checks, whose arguments have the same types and order; the call index alone
// tells them apart. For the navigation check the image field carries the navigation frame.
struct TouchedByFingerRecord { // 0x04, 0x05
    UINT32 result;
    const void* base;
    const void* image;
    UINT32 length;
};
RECORD_FIELD(TouchedByFingerRecord, base, 8);
RECORD_FIELD(TouchedByFingerRecord, image, 16);
RECORD_FIELD(TouchedByFingerRecord, length, 24);
RECORD_SIZE(TouchedByFingerRecord, 32);

// No pointer, so no padding: 4 + 2 + 2 = 8 bytes.
struct HVDacDynamicAdjustInitUnifyRecord { // 0x06
    UINT32 result;
    UINT16 dacOtp;
    UINT16 tcodeOtp;
};
RECORD_FIELD(HVDacDynamicAdjustInitUnifyRecord, dacOtp, 4);
RECORD_FIELD(HVDacDynamicAdjustInitUnifyRecord, tcodeOtp, 6);
RECORD_SIZE(HVDacDynamicAdjustInitUnifyRecord, 8);

struct HvIsImageBaseVaildRecord { // 0x07: both u8 share the result's 8-byte word
    UINT32 result;
    UINT8 firstSize;
    UINT8 secondSize;
    const void* image;
    const void* base;
    UINT32 length;
    // Ends at byte 30; two tail bytes bring the record to 32, a multiple of the pointer alignment.
    UINT16 parameter;
};
RECORD_FIELD(HvIsImageBaseVaildRecord, firstSize, 4);
RECORD_FIELD(HvIsImageBaseVaildRecord, secondSize, 5);
RECORD_FIELD(HvIsImageBaseVaildRecord, image, 8);
RECORD_FIELD(HvIsImageBaseVaildRecord, base, 16);
RECORD_FIELD(HvIsImageBaseVaildRecord, length, 24);
RECORD_FIELD(HvIsImageBaseVaildRecord, parameter, 28);
RECORD_SIZE(HvIsImageBaseVaildRecord, 32);

struct HVDacDynamicAdjustUnifyRecord { // 0x08
    UINT32 result;
    const void* firstFrame;
    const void* secondFrame;
    UINT32 length;
    UINT16 height;
    UINT16 width;
    UINT16* newDac;
    // Has to stay in the record although the name says otherwise: it holds offset 40, and without
    // it defaultDac would slide from 42 to 40.
    UINT16 unused;
    UINT16 defaultDac;
};
RECORD_FIELD(HVDacDynamicAdjustUnifyRecord, firstFrame, 8);
RECORD_FIELD(HVDacDynamicAdjustUnifyRecord, secondFrame, 16);
RECORD_FIELD(HVDacDynamicAdjustUnifyRecord, length, 24);
RECORD_FIELD(HVDacDynamicAdjustUnifyRecord, height, 28);
RECORD_FIELD(HVDacDynamicAdjustUnifyRecord, width, 30);
RECORD_FIELD(HVDacDynamicAdjustUnifyRecord, newDac, 32);
RECORD_FIELD(HVDacDynamicAdjustUnifyRecord, unused, 40);
RECORD_FIELD(HVDacDynamicAdjustUnifyRecord, defaultDac, 42);
RECORD_SIZE(HVDacDynamicAdjustUnifyRecord, 48);

// Carries two output lengths with different meanings: outputLength is how many image bytes are
// wanted, outputBufferLength how many the output can hold. The in-process twin refuses the call
// when the first exceeds the second.
struct SgxFpParseImageRecord { // 0x09
    UINT32 result;
    const void* frame;
    UINT32 frameLength;
    UINT32 outputLength;
    // One byte at 24, followed by three padding bytes, because the u32 seed needs an offset
    // divisible by 4 (28).
    UINT8 scrambled;
    UINT32 seed;
    void* output;
    UINT32 outputBufferLength;
};
RECORD_FIELD(SgxFpParseImageRecord, frame, 8);
RECORD_FIELD(SgxFpParseImageRecord, frameLength, 16);
RECORD_FIELD(SgxFpParseImageRecord, outputLength, 20);
RECORD_FIELD(SgxFpParseImageRecord, scrambled, 24);
RECORD_FIELD(SgxFpParseImageRecord, seed, 28);
RECORD_FIELD(SgxFpParseImageRecord, output, 32);
RECORD_FIELD(SgxFpParseImageRecord, outputBufferLength, 40);
RECORD_SIZE(SgxFpParseImageRecord, 48);

// The u16 width at 20 leaves two padding bytes before the output pointer at 24. From outputLength
// on, six u32 follow each other without gaps: 32, 36, 40, 44, 48, 52, ending at 56.
struct NavBaseFromImageUnifyRecord { // 0x0A
    UINT32 result;
    const void* image;
    UINT32 imageLength;
    UINT16 width;
    void* output;
    UINT32 outputLength;
    UINT32 rows;
    UINT32 columns;
    UINT32 startRow;
    UINT32 startColumn;
    UINT32 rowStep;
};
RECORD_FIELD(NavBaseFromImageUnifyRecord, image, 8);
RECORD_FIELD(NavBaseFromImageUnifyRecord, imageLength, 16);
RECORD_FIELD(NavBaseFromImageUnifyRecord, width, 20);
RECORD_FIELD(NavBaseFromImageUnifyRecord, output, 24);
RECORD_FIELD(NavBaseFromImageUnifyRecord, outputLength, 32);
RECORD_FIELD(NavBaseFromImageUnifyRecord, rows, 36);
RECORD_FIELD(NavBaseFromImageUnifyRecord, columns, 40);
RECORD_FIELD(NavBaseFromImageUnifyRecord, startRow, 44);
RECORD_FIELD(NavBaseFromImageUnifyRecord, startColumn, 48);
RECORD_FIELD(NavBaseFromImageUnifyRecord, rowStep, 52);
RECORD_SIZE(NavBaseFromImageUnifyRecord, 56);

// The inner record pointer is untyped because the two series pass different structures: an
// AlgImageHeader for F, a BrokenCheckRecordHv for HV. It is not const, since the pixel count comes
// back inside that structure while the result carries the outcome of the call.
struct BrokenPixelNumRecord { // 0x0B, 0x0C
    UINT32 result;
    void* record;
    UINT32 recordLength;
    const void* firstFrame;
    const void* secondFrame;
    UINT32 frameLength;
};
RECORD_FIELD(BrokenPixelNumRecord, record, 8);
RECORD_FIELD(BrokenPixelNumRecord, recordLength, 16);
RECORD_FIELD(BrokenPixelNumRecord, firstFrame, 24);
RECORD_FIELD(BrokenPixelNumRecord, secondFrame, 32);
RECORD_FIELD(BrokenPixelNumRecord, frameLength, 40);
RECORD_SIZE(BrokenPixelNumRecord, 48);

// Two values come back, so both travel as addresses and the result is left free for the outcome.
struct GetSealEncryptLenRecord { // 0x0D
    UINT32 result;
    UINT32* sealGrowth;
    UINT32* encryptGrowth;
};
RECORD_FIELD(GetSealEncryptLenRecord, sealGrowth, 8);
RECORD_FIELD(GetSealEncryptLenRecord, encryptGrowth, 16);
RECORD_SIZE(GetSealEncryptLenRecord, 24);

// The second pointer is declared const so that one layout fits both calls. For the image call it
// is still the address of the output: the const binds code that uses this field, not the enclave
// that gets the address.
struct InOutBufferRecord { // 0x0E, 0x17: an input and an output (or a second input), each with a length
    UINT32 result;
    const void* first;
    UINT32 firstLength;
    const void* second;
    UINT32 secondLength;
};
RECORD_FIELD(InOutBufferRecord, first, 8);
RECORD_FIELD(InOutBufferRecord, firstLength, 16);
RECORD_FIELD(InOutBufferRecord, second, 24);
RECORD_FIELD(InOutBufferRecord, secondLength, 32);
RECORD_SIZE(InOutBufferRecord, 40);

// The value fits directly behind the result, so the record is 8 bytes with no padding.
struct U32ArgumentRecord { // 0x10, 0x16, 0x25, 0x26
    UINT32 result;
    UINT32 value;
};
RECORD_FIELD(U32ArgumentRecord, value, 4);
RECORD_SIZE(U32ArgumentRecord, 8);

struct PointerArgumentRecord { // 0x11, 0x1B: one pointer the enclave writes through
    UINT32 result;
    UINT32* out;
};
RECORD_FIELD(PointerArgumentRecord, out, 8);
RECORD_SIZE(PointerArgumentRecord, 16);

// The u16 length at 16 is followed by six padding bytes, since the state pointer needs offset 24.
struct NvTlsReadRecord { // 0x12, 0x13
    UINT32 result;
    void* buffer;
    UINT16 length;
    UINT32* state;
};
RECORD_FIELD(NvTlsReadRecord, buffer, 8);
RECORD_FIELD(NvTlsReadRecord, length, 16);
RECORD_FIELD(NvTlsReadRecord, state, 24);
RECORD_SIZE(NvTlsReadRecord, 32);

// Used in both directions: loading passes data in, saving passes a buffer to be filled. The
// pointer is const only so that it accepts both.
struct BufferRecord { // 0x1A, 0x1C
    UINT32 result;
    const void* buffer;
    UINT32 length;
};
RECORD_FIELD(BufferRecord, buffer, 8);
RECORD_FIELD(BufferRecord, length, 16);
RECORD_SIZE(BufferRecord, 24);

// Each u32 length is followed by four padding bytes because a pointer comes next, for example
// headerLength at 16 and frame at 24. The last two bytes sit at 104 and 105, and six tail bytes
// round 106 up to 112.
struct PreProcessorUnifyRecord { // 0x1D: the two u8 follow the quality-record pointer
    UINT32 result;
    void* header;
    UINT32 headerLength;
    const void* frame;
    UINT32 frameLength;
    UINT32* enrolFlag;
    void* mask;
    UINT32 maskLength;
    void* liveness;
    UINT32 livenessLength;
    void* output;
    UINT32 outputLength;
    // Unlike the mask, liveness and output buffers, this one has no length beside it, so its size
    // has to be agreed between the caller and the enclave.
    void* quality;
    UINT8 livenessSwitch;
    UINT8 mode;
};
RECORD_FIELD(PreProcessorUnifyRecord, header, 8);
RECORD_FIELD(PreProcessorUnifyRecord, headerLength, 16);
RECORD_FIELD(PreProcessorUnifyRecord, frame, 24);
RECORD_FIELD(PreProcessorUnifyRecord, frameLength, 32);
RECORD_FIELD(PreProcessorUnifyRecord, enrolFlag, 40);
RECORD_FIELD(PreProcessorUnifyRecord, mask, 48);
RECORD_FIELD(PreProcessorUnifyRecord, maskLength, 56);
RECORD_FIELD(PreProcessorUnifyRecord, liveness, 64);
RECORD_FIELD(PreProcessorUnifyRecord, livenessLength, 72);
RECORD_FIELD(PreProcessorUnifyRecord, output, 80);
RECORD_FIELD(PreProcessorUnifyRecord, outputLength, 88);
RECORD_FIELD(PreProcessorUnifyRecord, quality, 96);
RECORD_FIELD(PreProcessorUnifyRecord, livenessSwitch, 104);
RECORD_FIELD(PreProcessorUnifyRecord, mode, 105);
RECORD_SIZE(PreProcessorUnifyRecord, 112);

// The second length fills the word at 20 that would otherwise be padding. It stands alone: no
// pointer to sealed data belongs to it.
struct PresetPskWriteKeyRecord { // 0x27
    UINT32 result;
    const void* tag;
    UINT32 tagLength;
    UINT32 sealedLength;
};
RECORD_FIELD(PresetPskWriteKeyRecord, tag, 8);
RECORD_FIELD(PresetPskWriteKeyRecord, tagLength, 16);
RECORD_FIELD(PresetPskWriteKeyRecord, sealedLength, 20);
RECORD_SIZE(PresetPskWriteKeyRecord, 24);

struct GetPmkHmacRecord { // 0x28
    UINT32 result;
    const void* key;
    UINT32 length;
    // No capacity goes with this pointer; the caller must provide as many bytes as the enclave
    // writes.
    void* output;
};
RECORD_FIELD(GetPmkHmacRecord, key, 8);
RECORD_FIELD(GetPmkHmacRecord, length, 16);
RECORD_FIELD(GetPmkHmacRecord, output, 24);
RECORD_SIZE(GetPmkHmacRecord, 32);

// The capacity goes in by value and the length by address, so the room offered and the length
// reported back stay separate.
struct DhOutputRecord { // 0x2A, 0x2E
    UINT32 result;
    void* output;
    UINT32 capacity;
    UINT32* length;
};
RECORD_FIELD(DhOutputRecord, output, 8);
RECORD_FIELD(DhOutputRecord, capacity, 16);
RECORD_FIELD(DhOutputRecord, length, 24);
RECORD_SIZE(DhOutputRecord, 32);

// DhOutputRecord with an incoming message in front: the output, capacity and length keep their
// order but move 16 bytes further, from 8, 16 and 24 to 24, 32 and 40.
struct DhMessageRecord { // 0x2B, 0x2F
    UINT32 result;
    const void* message;
    UINT32 messageLength;
    void* output;
    UINT32 capacity;
    UINT32* length;
};
RECORD_FIELD(DhMessageRecord, message, 8);
RECORD_FIELD(DhMessageRecord, messageLength, 16);
RECORD_FIELD(DhMessageRecord, output, 24);
RECORD_FIELD(DhMessageRecord, capacity, 32);
RECORD_FIELD(DhMessageRecord, length, 40);
RECORD_SIZE(DhMessageRecord, 48);

// Enters the enclave with the record; on status 0 the enclave's result goes to *result.
template <class Record>
sgx_status_t EnclaveCall(sgx_enclave_id_t enclaveId, EcallIndex index, Record& record, UINT32* result)
{
    // The record lives on the proxy's stack and is passed by address, so the call must be done
    // with it on return. The out-call table goes along because the enclave may call back out,
    // through the bridges below, before this call returns.
    const sgx_status_t status = SgxEcall(enclaveId, index, &ocall_table_DiroEnclave, &record);
    // Two outcomes are kept apart: the status says whether the call got through, the result what
    // the enclave function answered. On any other status *result keeps its old value, so a caller
    // must look at the status first. A caller that does not need the answer may pass a null
    // result.
    if (status == SGX_SUCCESS && result != nullptr) *result = record.result;
    return status;
}

sgx_status_t ResultOnlyCall(sgx_enclave_id_t enclaveId, EcallIndex index, UINT32* result)
{
    // Zeroed first, so the enclave never gets an uninitialised result word.
    ResultOnlyRecord record{};
    return EnclaveCall(enclaveId, index, record, result);
}

sgx_status_t U32ArgumentCall(sgx_enclave_id_t enclaveId, EcallIndex index, UINT32* result, UINT32 value)
{
    // The leading 0 fills the result slot; the value lands at offset 4.
    U32ArgumentRecord record{0, value};
    return EnclaveCall(enclaveId, index, record, result);
}

} // namespace

// --- proxies -------------------------------------------------------------------------------------

sgx_status_t EcallInitTEEParam(sgx_enclave_id_t enclaveId, UINT32* result, void* property, UINT32 length)
{
    // The initialiser goes by position: 0 for the result, then the arguments in the order of the
    // record's fields. The compiler catches a pointer in place of a number, but not two neighbours
    // of the same type that are swapped, so a change to a record has to be carried through to its
    // proxy. The same holds for the proxies below.
    InitTEEParamRecord record{0, property, length};
    return EnclaveCall(enclaveId, kEcallInitTEEParam, record, result);
}

sgx_status_t EcallReleaseTEEParam(sgx_enclave_id_t enclaveId, UINT32* result)
{
    // Nothing but the result crosses. The in-process twin of this call wipes and frees the buffers
    // that InitTEEParam allocated but keeps the sizes and the chip record.
    return ResultOnlyCall(enclaveId, kEcallReleaseTEEParam, result);
}

sgx_status_t EcallFdtInitUnify(sgx_enclave_id_t enclaveId, UINT32* result, const void* param, UINT32 length,
                               UINT16 diff, UINT16 tcode)
{
    // diff and tcode are both u16 and adjacent, so only their order here keeps them apart.
    FdtInitUnifyRecord record{0, param, length, diff, tcode};
    return EnclaveCall(enclaveId, kEcallFdtInitUnify, record, result);
}

sgx_status_t EcallFdtUpdateBaseStatusUnify(sgx_enclave_id_t enclaveId, UINT32* result, UINT8* updateFlag,
                                           UINT32 firstResult, UINT32 secondResult)
{
    // The flag's address comes first, then the two values. A single call can therefore report
    // twice: through the flag and through *result.
    FdtUpdateBaseStatusUnifyRecord record{0, updateFlag, firstResult, secondResult};
    return EnclaveCall(enclaveId, kEcallFdtUpdateBaseStatusUnify, record, result);
}

sgx_status_t EcallImageisTouchedByFingerUnify(sgx_enclave_id_t enclaveId, UINT32* result, const void* base,
                                              const void* image, UINT32 length)
{
    // base comes before image, and both are untyped pointers: the wrong order would compile and
    // compare the pair the other way round.
    TouchedByFingerRecord record{0, base, image, length};
    return EnclaveCall(enclaveId, kEcallImageisTouchedByFingerUnify, record, result);
}

sgx_status_t EcallNavisTouchedByFingerUnify(sgx_enclave_id_t enclaveId, UINT32* result, const void* base,
                                            const void* frame, UINT32 length)
{
    // The frame takes the place of the record's image field; only the index differs from the image
    // check above.
    TouchedByFingerRecord record{0, base, frame, length};
    return EnclaveCall(enclaveId, kEcallNavisTouchedByFingerUnify, record, result);
}

sgx_status_t EcallHVDacDynamicAdjustInitUnify(sgx_enclave_id_t enclaveId, UINT32* result, UINT16 dacOtp,
                                              UINT16 tcodeOtp)
{
    HVDacDynamicAdjustInitUnifyRecord record{0, dacOtp, tcodeOtp};
    return EnclaveCall(enclaveId, kEcallHVDacDynamicAdjustInitUnify, record, result);
}

sgx_status_t EcallHvIsImageBaseVaild(sgx_enclave_id_t enclaveId, UINT32* result, UINT8 firstSize,
                                     UINT8 secondSize, const void* image, const void* base, UINT32 length,
                                     UINT16 parameter)
{
    // The two sizes go in front of the pointers, to offsets 4 and 5, which is also their place in
    // the argument list.
    HvIsImageBaseVaildRecord record{0, firstSize, secondSize, image, base, length, parameter};
    return EnclaveCall(enclaveId, kEcallHvIsImageBaseVaild, record, result);
}

sgx_status_t EcallHVDacDynamicAdjustUnify(sgx_enclave_id_t enclaveId, UINT32* result, const void* firstFrame,
                                          const void* secondFrame, UINT32 length, UINT16 height, UINT16 width,
                                          UINT16* newDac, UINT16 unused, UINT16 defaultDac)
{
    // newDac is an address and defaultDac a value, so a new DAC can be handed back through the
    // pointer, apart from the result. The unused argument is passed on as given, which keeps the
    // positions after it right.
    HVDacDynamicAdjustUnifyRecord record{0,     firstFrame, secondFrame, length,    height,
                                         width, newDac,     unused,      defaultDac};
    return EnclaveCall(enclaveId, kEcallHVDacDynamicAdjustUnify, record, result);
}

sgx_status_t EcallSgxFpParseImage(sgx_enclave_id_t enclaveId, UINT32* result, const void* frame,
                                  UINT32 frameLength, UINT32 outputLength, UINT8 scrambled, UINT32 seed,
                                  void* output, UINT32 outputBufferLength)
{
    // outputLength and outputBufferLength are both u32 but sit on either side of the flag, seed
    // and output pointer; mixing them up would ask for as many bytes as the buffer holds instead
    // of as many as are wanted.
    SgxFpParseImageRecord record{0,         frame, frameLength, outputLength,
                                 scrambled, seed,  output,      outputBufferLength};
    return EnclaveCall(enclaveId, kEcallSgxFpParseImage, record, result);
}

sgx_status_t EcallNavBaseFromImageUnify(sgx_enclave_id_t enclaveId, UINT32* result, const void* image,
                                        UINT32 imageLength, UINT16 width, void* output, UINT32 outputLength,
                                        UINT32 rows, UINT32 columns, UINT32 startRow, UINT32 startColumn,
                                        UINT32 rowStep)
{
    // The image pointer is handed on here, whereas the in-process twin ignores it and cuts from
    // the image its last parse left. A caller that may run either way has to parse the same image
    // first, or the two can give different windows.
    NavBaseFromImageUnifyRecord record{0,    image,   imageLength, width,       output, outputLength,
                                       rows, columns, startRow,    startColumn, rowStep};
    return EnclaveCall(enclaveId, kEcallNavBaseFromImageUnify, record, result);
}

sgx_status_t EcallTarselFSerGetBrokenPixelNum(sgx_enclave_id_t enclaveId, UINT32* result, void* record,
                                              UINT32 recordLength, const void* firstFrame,
                                              const void* secondFrame, UINT32 frameLength)
{
    // The local is named call because record is already the argument, the structure the count
    // comes back in. For this series the in-process twin wants at least 28 bytes of it.
    BrokenPixelNumRecord call{0, record, recordLength, firstFrame, secondFrame, frameLength};
    return EnclaveCall(enclaveId, kEcallTarselFSerGetBrokenPixelNum, call, result);
}

sgx_status_t EcallTarselHVSerGetBrokenPixelNum(sgx_enclave_id_t enclaveId, UINT32* result, void* record,
                                               UINT32 recordLength, const void* firstFrame,
                                               const void* secondFrame, UINT32 frameLength)
{
    // Same layout as the F-series call with a different structure behind the pointer. The
    // in-process twin needs only its first 12 bytes: four u16 (0 to 7) and the u32 count at 8.
    BrokenPixelNumRecord call{0, record, recordLength, firstFrame, secondFrame, frameLength};
    return EnclaveCall(enclaveId, kEcallTarselHVSerGetBrokenPixelNum, call, result);
}

sgx_status_t EcallGetSealEncryptLen(sgx_enclave_id_t enclaveId, UINT32* result, UINT32* sealGrowth,
                                    UINT32* encryptGrowth)
{
    // Both growths are u32 pointers, so the order decides which variable gets which: seal first,
    // encrypt second.
    GetSealEncryptLenRecord record{0, sealGrowth, encryptGrowth};
    return EnclaveCall(enclaveId, kEcallGetSealEncryptLen, record, result);
}

sgx_status_t EcallImageUnsealEncrypt(sgx_enclave_id_t enclaveId, UINT32* result, const void* input,
                                     UINT32 inputLength, void* output, UINT32 outputLength)
{
    // The output has its own length instead of sharing the input's, so room and data size can
    // differ. The in-process twin copies exactly inputLength bytes and refuses a smaller output.
    InOutBufferRecord record{0, input, inputLength, output, outputLength};
    return EnclaveCall(enclaveId, kEcallImageUnsealEncrypt, record, result);
}

sgx_status_t EcallNvTlsInitUnify(sgx_enclave_id_t enclaveId, UINT32* result, UINT32 logLevel)
{
    return U32ArgumentCall(enclaveId, kEcallNvTlsInitUnify, result, logLevel);
}

sgx_status_t EcallNvTlsHandshakeUnify(sgx_enclave_id_t enclaveId, UINT32* result, UINT32* state)
{
    // The state comes back through the pointer and the outcome of the handshake call through
    // *result, so the caller has two values to look at besides the status.
    PointerArgumentRecord record{0, state};
    return EnclaveCall(enclaveId, kEcallNvTlsHandshakeUnify, record, result);
}

sgx_status_t EcallNvTlsReadUnify(sgx_enclave_id_t enclaveId, UINT32* result, void* buffer, UINT16 length,
                                 UINT32* state)
{
    // The length is a u16, so one call can offer at most 65,535 bytes; a larger buffer has to be
    // filled in several calls.
    NvTlsReadRecord record{0, buffer, length, state};
    return EnclaveCall(enclaveId, kEcallNvTlsReadUnify, record, result);
}

sgx_status_t EcallNvTlsReadForStm32(sgx_enclave_id_t enclaveId, UINT32* result, void* buffer, UINT16 length,
                                    UINT32* state)
{
    // Same record and arguments as EcallNvTlsReadUnify; only the index sends it to a different
    // enclave function.
    NvTlsReadRecord record{0, buffer, length, state};
    return EnclaveCall(enclaveId, kEcallNvTlsReadForStm32, record, result);
}

sgx_status_t EcallNvTlsGetStateUnify(sgx_enclave_id_t enclaveId, UINT32* result)
{
    // Here the state itself is the result, unlike the handshake call, which uses a pointer. If the
    // status is not 0, *result still holds whatever the caller had in it and must not be taken for
    // a state.
    return ResultOnlyCall(enclaveId, kEcallNvTlsGetStateUnify, result);
}

sgx_status_t EcallNvTlsExitUnify(sgx_enclave_id_t enclaveId, UINT32* result)
{
    return ResultOnlyCall(enclaveId, kEcallNvTlsExitUnify, result);
}

sgx_status_t EcallPppParamInit(sgx_enclave_id_t enclaveId, UINT32* result, UINT32 presetIndex)
{
    return U32ArgumentCall(enclaveId, kEcallPppParamInit, result, presetIndex);
}

sgx_status_t EcallPreprocessorInit(sgx_enclave_id_t enclaveId, UINT32* result, const void* record,
                                   UINT32 recordLength, const void* frame, UINT32 frameLength)
{
    // Both buffers are inputs here, so only the result comes back. The structure and its length go
    // first, the frame and its length second.
    InOutBufferRecord call{0, record, recordLength, frame, frameLength};
    return EnclaveCall(enclaveId, kEcallPreprocessorInit, call, result);
}

sgx_status_t EcallPreprocessorExit(sgx_enclave_id_t enclaveId, UINT32* result)
{
    return ResultOnlyCall(enclaveId, kEcallPreprocessorExit, result);
}

sgx_status_t EcallPreprocessInitCalidata(sgx_enclave_id_t enclaveId, UINT32* result)
{
    return ResultOnlyCall(enclaveId, kEcallPreprocessInitCalidata, result);
}

sgx_status_t EcallPreprocessLoadCalidata(sgx_enclave_id_t enclaveId, UINT32* result, const void* buffer,
                                         UINT32 length)
{
    // The buffer is read in this direction; EcallPreprocessSaveCalidata uses the same record to
    // have one filled.
    BufferRecord record{0, buffer, length};
    return EnclaveCall(enclaveId, kEcallPreprocessLoadCalidata, record, result);
}

sgx_status_t EcallPreprocessGetCalidataLen(sgx_enclave_id_t enclaveId, UINT32* result, UINT32* length)
{
    // The length arrives through the pointer; *result only tells how the call went, so the two
    // must not be confused when sizing a buffer.
    PointerArgumentRecord record{0, length};
    return EnclaveCall(enclaveId, kEcallPreprocessGetCalidataLen, record, result);
}

sgx_status_t EcallPreprocessSaveCalidata(sgx_enclave_id_t enclaveId, UINT32* result, void* buffer,
                                         UINT32 length)
{
    // The writable buffer becomes a const pointer in the record, but its address is unchanged, so
    // the enclave can still fill it.
    BufferRecord record{0, buffer, length};
    return EnclaveCall(enclaveId, kEcallPreprocessSaveCalidata, record, result);
}

sgx_status_t EcallPreProcessorUnify(sgx_enclave_id_t enclaveId, UINT32* result, void* header,
                                    UINT32 headerLength, const void* frame, UINT32 frameLength,
                                    UINT32* enrolFlag, void* mask, UINT32 maskLength, void* liveness,
                                    UINT32 livenessLength, void* output, UINT32 outputLength, void* quality,
                                    UINT8 livenessSwitch, UINT8 mode)
{
    // Most pointers are followed by their length, so shifting the list by one would not compile.
    // Swapping whole pairs, such as mask and liveness, would, and so would swapping the two
    // trailing bytes.
    PreProcessorUnifyRecord record{0,         header,       headerLength, frame,          frameLength,
                                   enrolFlag, mask,         maskLength,   liveness,       livenessLength,
                                   output,    outputLength, quality,      livenessSwitch, mode};
    return EnclaveCall(enclaveId, kEcallPreProcessorUnify, record, result);
}

sgx_status_t EcallEnclaveInit(sgx_enclave_id_t enclaveId, UINT32* result)
{
    return ResultOnlyCall(enclaveId, kEcallEnclaveInit, result);
}

sgx_status_t EcallPresetPskIsVaildG(sgx_enclave_id_t enclaveId, UINT32* result, UINT32 sealedLength)
{
    // Only the length crosses; the sealed data itself is not an argument of this call.
    return U32ArgumentCall(enclaveId, kEcallPresetPskIsVaildG, result, sealedLength);
}

sgx_status_t EcallPresetPskIsValidR(sgx_enclave_id_t enclaveId, UINT32* result, UINT32 sealedLength)
{
    return U32ArgumentCall(enclaveId, kEcallPresetPskIsValidR, result, sealedLength);
}

sgx_status_t EcallPresetPskWriteKey(sgx_enclave_id_t enclaveId, UINT32* result, const void* tag,
                                    UINT32 tagLength, UINT32 sealedLength)
{
    // tagLength belongs to the tag, while sealedLength describes data that is not passed here.
    // Both are u32 and adjacent, so their order matters.
    PresetPskWriteKeyRecord record{0, tag, tagLength, sealedLength};
    return EnclaveCall(enclaveId, kEcallPresetPskWriteKey, record, result);
}

sgx_status_t EcallGetPmkHmac(sgx_enclave_id_t enclaveId, UINT32* result, const void* key, UINT32 length,
                             void* output)
{
    // The length is that of the key. Nothing tells the enclave how large the output is, so the
    // caller's buffer must match what it writes.
    GetPmkHmacRecord record{0, key, length, output};
    return EnclaveCall(enclaveId, kEcallGetPmkHmac, record, result);
}

sgx_status_t DhSgxServerStep1(sgx_enclave_id_t enclaveId, UINT32* result, void* output, UINT32 capacity,
                              UINT32* length)
{
    // The length must be a separate variable from the capacity: one is copied in, the other is an
    // address to write to.
    DhOutputRecord record{0, output, capacity, length};
    return EnclaveCall(enclaveId, kEcallDhSgxServerStep1, record, result);
}

sgx_status_t DhSgxServerStep2(sgx_enclave_id_t enclaveId, UINT32* result, const void* message,
                              UINT32 messageLength, void* output, UINT32 capacity, UINT32* length)
{
    // The message goes in and the reply buffer follows. Both have a u32 size, one the bytes
    // supplied and the other the bytes available.
    DhMessageRecord record{0, message, messageLength, output, capacity, length};
    return EnclaveCall(enclaveId, kEcallDhSgxServerStep2, record, result);
}

sgx_status_t DhSgxGenerateTestMsg(sgx_enclave_id_t enclaveId, UINT32* result, void* output, UINT32 capacity,
                                  UINT32* length)
{
    // Uses the layout of step 1, as it too takes no message and only produces output.
    DhOutputRecord record{0, output, capacity, length};
    return EnclaveCall(enclaveId, kEcallDhSgxGenerateTestMsg, record, result);
}

sgx_status_t DhSgxRetrieveTestMsg(sgx_enclave_id_t enclaveId, UINT32* result, const void* message,
                                  UINT32 messageLength, void* output, UINT32 capacity, UINT32* length)
{
    // Uses the layout of step 2: a message in, an output with its capacity, and the address for
    // its length.
    DhMessageRecord record{0, message, messageLength, output, capacity, length};
    return EnclaveCall(enclaveId, kEcallDhSgxRetrieveTestMsg, record, result);
}

sgx_status_t DhSgxGetHandshakeState(sgx_enclave_id_t enclaveId, UINT32* result)
{
    // The handshake state is the result itself, so it is valid only when the returned status is 0.
    return ResultOnlyCall(enclaveId, kEcallDhSgxGetHandshakeState, result);
}

// --- out-call records and bridges, by slot ---------------------------------------------------------

namespace {

struct PrintOcallRecord { // 0, 1, 15: no result
    UINT32 level;
    const char* file;
    const char* function;
    UINT32 line;
    const char* text;
};
RECORD_FIELD(PrintOcallRecord, level, 0);
RECORD_FIELD(PrintOcallRecord, file, 8);
RECORD_FIELD(PrintOcallRecord, function, 16);
RECORD_FIELD(PrintOcallRecord, line, 24);
RECORD_FIELD(PrintOcallRecord, text, 32);
static_assert(sizeof(PrintOcallRecord) == 40);

// One layout for sending, receiving and storing, which is why the buffer is not const even where
// the target only reads it.
struct BufferOcallRecord { // 2, 3, 5, 7, 8, 16, 17
    UINT32 result;
    BYTE* buffer;
    UINT32 length;
};
RECORD_FIELD(BufferOcallRecord, buffer, 8);
RECORD_FIELD(BufferOcallRecord, length, 16);
RECORD_SIZE(BufferOcallRecord, 24);

// Takes a head to look up and an output to fill. outputSize is the room given by value,
// outputLength the address for the size reported back.
struct PskReadOcallRecord { // 4, 6
    INT32 result;
    const BYTE* head;
    UINT32 headLength;
    BYTE* output;
    UINT32 outputSize;
    UINT32* outputLength;
};
RECORD_FIELD(PskReadOcallRecord, head, 8);
RECORD_FIELD(PskReadOcallRecord, headLength, 16);
RECORD_FIELD(PskReadOcallRecord, output, 24);
RECORD_FIELD(PskReadOcallRecord, outputSize, 32);
RECORD_FIELD(PskReadOcallRecord, outputLength, 40);
RECORD_SIZE(PskReadOcallRecord, 48);

struct PskGetOcallRecord { // 9
    INT32 result;
    BYTE* buffer;
    UINT32 capacity;
    UINT32* length;
};
RECORD_FIELD(PskGetOcallRecord, buffer, 8);
RECORD_FIELD(PskGetOcallRecord, capacity, 16);
RECORD_FIELD(PskGetOcallRecord, length, 24);
RECORD_SIZE(PskGetOcallRecord, 32);

// The pointer comes first as there is no result, and the two 32-bit numbers share the next word: 8
// + 4 + 4 = 16. The registers are handed back through cpuInfo.
struct CpuidOcallRecord { // 10: no result
    INT32* cpuInfo;
    INT32 leaf;
    INT32 subLeaf;
};
RECORD_FIELD(CpuidOcallRecord, cpuInfo, 0);
RECORD_FIELD(CpuidOcallRecord, leaf, 8);
RECORD_FIELD(CpuidOcallRecord, subLeaf, 12);
static_assert(sizeof(CpuidOcallRecord) == 16);

struct ThreadEventOcallRecord { // 11, 12
    INT32 result;
    const void* event;
};
RECORD_FIELD(ThreadEventOcallRecord, event, 8);
RECORD_SIZE(ThreadEventOcallRecord, 16);

// Combines two steps of the SGX thread primitives: wake the waiter, then sleep as self. The order
// of the two pointers therefore decides who wakes and who sleeps.
struct ThreadSetWaitOcallRecord { // 13
    INT32 result;
    const void* waiter;
    const void* self;
};
RECORD_FIELD(ThreadSetWaitOcallRecord, waiter, 8);
RECORD_FIELD(ThreadSetWaitOcallRecord, self, 16);
RECORD_SIZE(ThreadSetWaitOcallRecord, 24);

// waiters is an array of total pointers, one for each thread to wake. The count is declared as 64
// bits, which fixes its width in the layout.
struct ThreadSetMultipleOcallRecord { // 14
    INT32 result;
    const void** waiters;
    UINT64 total;
};
RECORD_FIELD(ThreadSetMultipleOcallRecord, waiters, 8);
RECORD_FIELD(ThreadSetMultipleOcallRecord, total, 16);
RECORD_SIZE(ThreadSetMultipleOcallRecord, 24);

// The cast is unchecked: the enclave passes a bare pointer, so each bridge must name the record
// type that belongs to its slot. A wrong type would compile and read fields at the wrong offsets.
template <class Record> Record& OcallRecord(void* record)
{
    return *static_cast<Record*>(record);
}

// The target is a template argument, so each print function gets a bridge of its own with the
// one-pointer signature the table needs. The returned 0 is the status of the out-call, SGX
// success, and not the target's answer; the bridges below do the same.
template <auto Target> UINT32 PrintBridge(void* record)
{
    const PrintOcallRecord& r = OcallRecord<PrintOcallRecord>(record);
    Target(r.level, r.file, r.function, r.line, r.text);
    return 0;
}

// A buffer and its length to a function of this module.
template <auto Target> UINT32 BufferBridge(void* record)
{
    BufferOcallRecord& r = OcallRecord<BufferOcallRecord>(record);
    // The cast keeps the bits of a signed answer: -1 is stored as 0xFFFFFFFF, which the enclave
    // can read back as -1.
    r.result = static_cast<UINT32>(Target(r.buffer, r.length));
    return 0;
}

// A buffer and its length to a target the MCU layer installed.
template <auto Member> UINT32 TargetBufferBridge(void* record)
{
    BufferOcallRecord& r = OcallRecord<BufferOcallRecord>(record);
    // The template fixes which member is used, but the function pointer in it is read on each
    // call. Targets can thus be installed after the constant table is built, though before any
    // enclave call that may reach this slot; the member is called without a null test.
    r.result = static_cast<UINT32>((gSgxOcallTargets.*Member)(r.buffer, r.length));
    return 0;
}

template <auto Member> UINT32 PskReadBridge(void* record)
{
    PskReadOcallRecord& r = OcallRecord<PskReadOcallRecord>(record);
    // The record's result is signed like the target's, so no cast is needed. As above, the member
    // is looked up at the time of the call and must be installed by then.
    r.result = (gSgxOcallTargets.*Member)(r.head, r.headLength, r.output, r.outputSize, r.outputLength);
    return 0;
}

UINT32 PskGetBridge(void* record)
{
    PskGetOcallRecord& r = OcallRecord<PskGetOcallRecord>(record);
    // A single slot has this shape, so the member is named directly instead of through a template
    // argument.
    r.result = gSgxOcallTargets.presetPskPskGet(r.buffer, r.capacity, r.length);
    return 0;
}

UINT32 CpuidBridge(void* record)
{
    // Bound as const because nothing is written into the record itself; the answer goes through
    // the cpuInfo pointer it holds.
    const CpuidOcallRecord& r = OcallRecord<CpuidOcallRecord>(record);
    SgxOcCpuidex(r.cpuInfo, r.leaf, r.subLeaf);
    return 0;
}

template <auto Target> UINT32 ThreadEventBridge(void* record)
{
    ThreadEventOcallRecord& r = OcallRecord<ThreadEventOcallRecord>(record);
    // Waiting and setting share this bridge. For the wait target, the enclave thread stays outside
    // until the target returns.
    r.result = Target(r.event);
    return 0;
}

UINT32 ThreadSetWaitBridge(void* record)
{
    ThreadSetWaitOcallRecord& r = OcallRecord<ThreadSetWaitOcallRecord>(record);
    r.result = SgxThreadSetwaitUntrustedEventsOcall(r.waiter, r.self);
    return 0;
}

UINT32 ThreadSetMultipleBridge(void* record)
{
    ThreadSetMultipleOcallRecord& r = OcallRecord<ThreadSetMultipleOcallRecord>(record);
    // Converts the fixed 64-bit count to size_t, which has the same width with the 8-byte pointers
    // these records require, so no bits are lost.
    r.result = SgxThreadSetMultipleUntrustedEventsOcall(r.waiters, static_cast<size_t>(r.total));
    return 0;
}

using Bridge = UINT32 (*)(void* record);
// These constants give each slot a readable name; the templates are resolved while compiling, so a
// table entry is the address of an ordinary function.
constexpr Bridge DiroEnclave_LogOcallPrint = PrintBridge<LogOcallPrint>;
constexpr Bridge DiroEnclave_LogSecLibPrint = PrintBridge<LogSecLibPrint>;
// The argument is a pointer to a member of SgxOcallTargets, not a function, which is why the
// installed target can still change at run time.
constexpr Bridge DiroEnclave_RecvTlsPackage = TargetBufferBridge<&SgxOcallTargets::recvTlsPackage>;
constexpr Bridge DiroEnclave_SendTlsPackage = TargetBufferBridge<&SgxOcallTargets::sendTlsPackage>;
constexpr Bridge DiroEnclave_PresetPskReadG = PskReadBridge<&SgxOcallTargets::presetPskReadG>;
constexpr Bridge DiroEnclave_PresetPskWriteG = TargetBufferBridge<&SgxOcallTargets::presetPskWriteG>;
constexpr Bridge DiroEnclave_PresetPskReadR = PskReadBridge<&SgxOcallTargets::presetPskReadR>;
constexpr Bridge DiroEnclave_PresetPskWriteR = TargetBufferBridge<&SgxOcallTargets::presetPskWriteR>;
constexpr Bridge DiroEnclave_PresetPskPskSet = TargetBufferBridge<&SgxOcallTargets::presetPskPskSet>;
constexpr Bridge DiroEnclave_PresetPskPskGet = PskGetBridge;
constexpr Bridge DiroEnclave_sgx_oc_cpuidex = CpuidBridge;
constexpr Bridge DiroEnclave_sgx_thread_wait_untrusted_event_ocall =
    ThreadEventBridge<SgxThreadWaitUntrustedEventOcall>;
constexpr Bridge DiroEnclave_sgx_thread_set_untrusted_event_ocall =
    ThreadEventBridge<SgxThreadSetUntrustedEventOcall>;
constexpr Bridge DiroEnclave_sgx_thread_setwait_untrusted_events_ocall = ThreadSetWaitBridge;
constexpr Bridge DiroEnclave_sgx_thread_set_multiple_untrusted_events_ocall = ThreadSetMultipleBridge;
constexpr Bridge DiroEnclave_DhOcallPrint = PrintBridge<DhOcallPrint>;
// The two key-exchange transfers go straight to fixed functions through BufferBridge, so unlike
// the TLS pair they need nothing installed in gSgxOcallTargets.
constexpr Bridge DiroEnclave_nv_dh_send_ocall = BufferBridge<nv_dh_send_ocall>;
constexpr Bridge DiroEnclave_nv_dh_recv_ocall = BufferBridge<nv_dh_recv_ocall>;

} // namespace

// The enclave picks a bridge by its position, counted from 0, so the order is part of the
// contract: slot 4 is PresetPskReadG, slot 9 PresetPskPskGet, slot 17 nv_dh_recv_ocall. All
// entries have the same type, so two swapped ones would compile and receive each other's records.
// The leading 18 must match the number of entries.
const OcallTableDiroEnclave ocall_table_DiroEnclave = {
    18,
    {
        DiroEnclave_LogOcallPrint,
        DiroEnclave_LogSecLibPrint,
        DiroEnclave_RecvTlsPackage,
        DiroEnclave_SendTlsPackage,
        DiroEnclave_PresetPskReadG,
        DiroEnclave_PresetPskWriteG,
        DiroEnclave_PresetPskReadR,
        DiroEnclave_PresetPskWriteR,
        DiroEnclave_PresetPskPskSet,
        DiroEnclave_PresetPskPskGet,
        DiroEnclave_sgx_oc_cpuidex,
        DiroEnclave_sgx_thread_wait_untrusted_event_ocall,
        DiroEnclave_sgx_thread_set_untrusted_event_ocall,
        DiroEnclave_sgx_thread_setwait_untrusted_events_ocall,
        DiroEnclave_sgx_thread_set_multiple_untrusted_events_ocall,
        DiroEnclave_DhOcallPrint,
        DiroEnclave_nv_dh_send_ocall,
        DiroEnclave_nv_dh_recv_ocall,
    },
};
// The enclave runtime reads the count first and the pointers from byte 8 on, so both places are
// fixed here.
static_assert(offsetof(OcallTableDiroEnclave, count) == 0 && offsetof(OcallTableDiroEnclave, table) == 8);
// With 8-byte pointers this is 8 + 18 x 8 = 152 bytes. The check covers the array's size, not how
// many entries are filled in: a shorter list would leave null slots at the end and still pass.
static_assert(sizeof(OcallTableDiroEnclave) == 8 + 18 * sizeof(void*));
