// The untrusted half of the enclave interface: one proxy per enclave operation and the out-call
// table passed with every enclave call.
//
// A proxy packs its arguments into a record (the u32 result first, then the arguments in order,
// natural alignment), enters the enclave through SgxEcall and, on status 0, copies the record's
// result to *result when result is not NULL. It returns the SGX status; on a nonzero status
// *result is left untouched. Callers pick the proxy or the in-process twin with SGX_SELECT_TWIN
// (LoadSgxLibrary.h). The numbering, the records and the order of the out-call table must match
// the enclave exactly.
#pragma once

#include "driver/Common/Sgx/LoadSgxLibrary.h"
#include "platform/types.h"

// The enclave operations this driver calls.
enum EcallIndex : UINT32 {
    // The values are spelled out because the numbering has holes: no name is given to 0x0F, 0x1F
    // to 0x24, 0x29, 0x2C, 0x2D or 0x30. Dropping the initialisers would close the holes, so that
    // kEcallNvTlsInitUnify would become 0x0F and every later call would reach another operation.
    kEcallInitTEEParam = 0x00,
    kEcallReleaseTEEParam = 0x01,
    kEcallFdtInitUnify = 0x02,
    kEcallFdtUpdateBaseStatusUnify = 0x03,
    kEcallImageisTouchedByFingerUnify = 0x04,
    kEcallNavisTouchedByFingerUnify = 0x05,
    kEcallHVDacDynamicAdjustInitUnify = 0x06,
    kEcallHvIsImageBaseVaild = 0x07,
    kEcallHVDacDynamicAdjustUnify = 0x08,
    kEcallSgxFpParseImage = 0x09,
    kEcallNavBaseFromImageUnify = 0x0A,
    kEcallTarselFSerGetBrokenPixelNum = 0x0B,
    kEcallTarselHVSerGetBrokenPixelNum = 0x0C,
    kEcallGetSealEncryptLen = 0x0D,
    kEcallImageUnsealEncrypt = 0x0E,
    kEcallNvTlsInitUnify = 0x10,
    kEcallNvTlsHandshakeUnify = 0x11,
    kEcallNvTlsReadUnify = 0x12,
    kEcallNvTlsReadForStm32 = 0x13,
    kEcallNvTlsGetStateUnify = 0x14,
    kEcallNvTlsExitUnify = 0x15,
    kEcallPppParamInit = 0x16,
    kEcallPreprocessorInit = 0x17,
    kEcallPreprocessorExit = 0x18,
    kEcallPreprocessInitCalidata = 0x19,
    kEcallPreprocessLoadCalidata = 0x1A,
    kEcallPreprocessGetCalidataLen = 0x1B,
    kEcallPreprocessSaveCalidata = 0x1C,
    kEcallPreProcessorUnify = 0x1D,
    kEcallEnclaveInit = 0x1E,
    kEcallPresetPskIsVaildG = 0x25,
    kEcallPresetPskIsValidR = 0x26,
    kEcallPresetPskWriteKey = 0x27,
    kEcallGetPmkHmac = 0x28,
    kEcallDhSgxServerStep1 = 0x2A,
    kEcallDhSgxServerStep2 = 0x2B,
    kEcallDhSgxGenerateTestMsg = 0x2E,
    kEcallDhSgxRetrieveTestMsg = 0x2F,
    kEcallDhSgxGetHandshakeState = 0x31,
};

// Proxies, in index order. Inputs are const pointers; buffers the enclave fills are not.
sgx_status_t EcallInitTEEParam(sgx_enclave_id_t enclaveId, UINT32* result, void* property, UINT32 length);
// Without arguments the record is the u32 result alone, 4 bytes.
sgx_status_t EcallReleaseTEEParam(sgx_enclave_id_t enclaveId, UINT32* result);
// Record layout, with 8-byte pointers: result at 0, param at 8 after 4 bytes of padding, length at
// 16, diff at 20, tcode at 22, 24 bytes in all.
sgx_status_t EcallFdtInitUnify(sgx_enclave_id_t enclaveId, UINT32* result, const void* param, UINT32 length,
                               UINT16 diff, UINT16 tcode);
sgx_status_t EcallFdtUpdateBaseStatusUnify(sgx_enclave_id_t enclaveId, UINT32* result, UINT8* updateFlag,
                                           UINT32 firstResult, UINT32 secondResult);
// One length serves both buffers, so base and image must each hold at least that many bytes.
sgx_status_t EcallImageisTouchedByFingerUnify(sgx_enclave_id_t enclaveId, UINT32* result, const void* base,
                                              const void* image, UINT32 length);
sgx_status_t EcallNavisTouchedByFingerUnify(sgx_enclave_id_t enclaveId, UINT32* result, const void* base,
                                            const void* frame, UINT32 length);
// Two 16-bit arguments fill the gap behind the result: dacOtp at 4, tcodeOtp at 6, 8 bytes and no
// padding.
sgx_status_t EcallHVDacDynamicAdjustInitUnify(sgx_enclave_id_t enclaveId, UINT32* result, UINT16 dacOtp,
                                              UINT16 tcodeOtp);
// The two byte-sized arguments sit at 4 and 5, then 2 bytes of padding bring image to 8; base is
// at 16, length at 24 and parameter at 28.
sgx_status_t EcallHvIsImageBaseVaild(sgx_enclave_id_t enclaveId, UINT32* result, UINT8 firstSize,
                                     UINT8 secondSize, const void* image, const void* base, UINT32 length,
                                     UINT16 parameter);
// The unused argument still takes its place in the record: newDac is at 32, unused at 40,
// defaultDac at 42. Leaving it out would move defaultDac to 40, where the enclave would not look
// for it.
sgx_status_t EcallHVDacDynamicAdjustUnify(sgx_enclave_id_t enclaveId, UINT32* result, const void* firstFrame,
                                          const void* secondFrame, UINT32 length, UINT16 height, UINT16 width,
                                          UINT16* newDac, UINT16 unused, UINT16 defaultDac);
// There are two output lengths, and they lie apart: outputLength at 20, directly behind
// frameLength, and outputBufferLength at 40, behind the output pointer. Between them scrambled is
// at 24 and seed at 28, after 3 bytes of padding.
sgx_status_t EcallSgxFpParseImage(sgx_enclave_id_t enclaveId, UINT32* result, const void* frame,
                                  UINT32 frameLength, UINT32 outputLength, UINT8 scrambled, UINT32 seed,
                                  void* output, UINT32 outputBufferLength);
// The last five arguments are all UINT32 and lie at 36, 40, 44, 48 and 52, so the compiler accepts
// them in a wrong order; check each call against this list.
sgx_status_t EcallNavBaseFromImageUnify(sgx_enclave_id_t enclaveId, UINT32* result, const void* image,
                                        UINT32 imageLength, UINT16 width, void* output, UINT32 outputLength,
                                        UINT32 rows, UINT32 columns, UINT32 startRow, UINT32 startColumn,
                                        UINT32 rowStep);
// The record parameter is a caller's buffer that the enclave fills, not the packed argument
// record. It has its own length, while frameLength covers both frames.
sgx_status_t EcallTarselFSerGetBrokenPixelNum(sgx_enclave_id_t enclaveId, UINT32* result, void* record,
                                              UINT32 recordLength, const void* firstFrame,
                                              const void* secondFrame, UINT32 frameLength);
// Has the same parameter list as the TarselF proxy, so only the index, 0x0C against 0x0B, tells
// the two calls apart.
sgx_status_t EcallTarselHVSerGetBrokenPixelNum(sgx_enclave_id_t enclaveId, UINT32* result, void* record,
                                               UINT32 recordLength, const void* firstFrame,
                                               const void* secondFrame, UINT32 frameLength);
sgx_status_t EcallGetSealEncryptLen(sgx_enclave_id_t enclaveId, UINT32* result, UINT32* sealGrowth,
                                    UINT32* encryptGrowth);
sgx_status_t EcallImageUnsealEncrypt(sgx_enclave_id_t enclaveId, UINT32* result, const void* input,
                                     UINT32 inputLength, void* output, UINT32 outputLength);
sgx_status_t EcallNvTlsInitUnify(sgx_enclave_id_t enclaveId, UINT32* result, UINT32 logLevel);
// Two values come back by different ways: the operation's result through the record, the state
// through the caller's pointer. Test the SGX status before using either.
sgx_status_t EcallNvTlsHandshakeUnify(sgx_enclave_id_t enclaveId, UINT32* result, UINT32* state);
// The 16-bit length limits one read to 65,535 bytes; a caller's 65,536 would be narrowed to 0. In
// the record, 6 bytes of padding follow it, which puts state at 24.
sgx_status_t EcallNvTlsReadUnify(sgx_enclave_id_t enclaveId, UINT32* result, void* buffer, UINT16 length,
                                 UINT32* state);
sgx_status_t EcallNvTlsReadForStm32(sgx_enclave_id_t enclaveId, UINT32* result, void* buffer, UINT16 length,
                                    UINT32* state);
// With no output pointer, the answer can travel only in the result.
sgx_status_t EcallNvTlsGetStateUnify(sgx_enclave_id_t enclaveId, UINT32* result);
sgx_status_t EcallNvTlsExitUnify(sgx_enclave_id_t enclaveId, UINT32* result);
sgx_status_t EcallPppParamInit(sgx_enclave_id_t enclaveId, UINT32* result, UINT32 presetIndex);
sgx_status_t EcallPreprocessorInit(sgx_enclave_id_t enclaveId, UINT32* result, const void* record,
                                   UINT32 recordLength, const void* frame, UINT32 frameLength);
sgx_status_t EcallPreprocessorExit(sgx_enclave_id_t enclaveId, UINT32* result);
sgx_status_t EcallPreprocessInitCalidata(sgx_enclave_id_t enclaveId, UINT32* result);
// The const buffer marks the direction: data goes into the enclave here and comes out through
// EcallPreprocessSaveCalidata, whose buffer is writable.
sgx_status_t EcallPreprocessLoadCalidata(sgx_enclave_id_t enclaveId, UINT32* result, const void* buffer,
                                         UINT32 length);
sgx_status_t EcallPreprocessGetCalidataLen(sgx_enclave_id_t enclaveId, UINT32* result, UINT32* length);
sgx_status_t EcallPreprocessSaveCalidata(sgx_enclave_id_t enclaveId, UINT32* result, void* buffer,
                                         UINT32 length);
// The longest record, 112 bytes with 8-byte pointers: enrolFlag is at 40, mask at 48, liveness at
// 64, output at 80, quality at 96, and the two trailing bytes at 104 and 105. mask, liveness and
// output each come with a length, but quality has none, so its size has to be agreed with the
// enclave.
sgx_status_t EcallPreProcessorUnify(sgx_enclave_id_t enclaveId, UINT32* result, void* header,
                                    UINT32 headerLength, const void* frame, UINT32 frameLength,
                                    UINT32* enrolFlag, void* mask, UINT32 maskLength, void* liveness,
                                    UINT32 livenessLength, void* output, UINT32 outputLength, void* quality,
                                    UINT8 livenessSwitch, UINT8 mode);
sgx_status_t EcallEnclaveInit(sgx_enclave_id_t enclaveId, UINT32* result);
sgx_status_t EcallPresetPskIsVaildG(sgx_enclave_id_t enclaveId, UINT32* result, UINT32 sealedLength);
sgx_status_t EcallPresetPskIsValidR(sgx_enclave_id_t enclaveId, UINT32* result, UINT32 sealedLength);
sgx_status_t EcallPresetPskWriteKey(sgx_enclave_id_t enclaveId, UINT32* result, const void* tag,
                                    UINT32 tagLength, UINT32 sealedLength);
// The length belongs to key; output has no capacity argument, so the caller must provide the full
// size the enclave writes.
sgx_status_t EcallGetPmkHmac(sgx_enclave_id_t enclaveId, UINT32* result, const void* key, UINT32 length,
                             void* output);
// capacity is what the caller offers, and *length is a separate output, so the two must not be
// confused when the message is passed on.
sgx_status_t DhSgxServerStep1(sgx_enclave_id_t enclaveId, UINT32* result, void* output, UINT32 capacity,
                              UINT32* length);
sgx_status_t DhSgxServerStep2(sgx_enclave_id_t enclaveId, UINT32* result, const void* message,
                              UINT32 messageLength, void* output, UINT32 capacity, UINT32* length);
sgx_status_t DhSgxGenerateTestMsg(sgx_enclave_id_t enclaveId, UINT32* result, void* output, UINT32 capacity,
                                  UINT32* length);
sgx_status_t DhSgxRetrieveTestMsg(sgx_enclave_id_t enclaveId, UINT32* result, const void* message,
                                  UINT32 messageLength, void* output, UINT32 capacity, UINT32* length);
sgx_status_t DhSgxGetHandshakeState(sgx_enclave_id_t enclaveId, UINT32* result);

// The out-call table: a u64 count (18) followed by the 18 bridges in slot order. Each bridge reads
// its target's arguments from the record the enclave prepared, calls the target, stores its result
// in the record's first field where the target has one, and returns 0.
struct OcallTableDiroEnclave {
    // Must equal the number of entries in table. The u64 keeps the first pointer at offset 8, so
    // with 8-byte pointers the whole table takes 8 + 18 * 8 = 152 bytes.
    UINT64 count;
    // A bridge is found by its position alone; since all share one signature, the compiler does
    // not notice two swapped entries.
    UINT32 (*table[18])(void* record);
};
// Handed to SgxEcall as its ocallTable argument.
extern const OcallTableDiroEnclave ocall_table_DiroEnclave;
