/*
 * Answers one key-exchange message at a time by passing its body to the enclave and framing what
 * the enclave returns. DhReeServerStep wraps DhServerDispatch, which checks the sizes, takes the
 * request out of the buffer, clears the reply and picks the enclave call by type. The enclave
 * writes straight into the reply behind the head, and DhAnswer fills in the head only once the
 * body is known to be good. The progress of the exchange lives in the enclave, so nothing is kept
 * here between steps.
 */
#include "seclibs/sourceall/sourcecodelocalattestion/secdhree.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "driver/Common/Sgx/DiroEnclave_u.h"
#include "platform/endian.h"
#include "seclibs/sourceall/sourcecode/seccommon.h"

namespace {

constexpr INT32 kDhLogLevel = 4;
constexpr INT32 kDhDumpLevel = 8;
constexpr UINT32 kDhTestPlainSize = 1024;
constexpr UINT32 kDhDumpMaxBytes = 4096;
constexpr UINT32 kDhDumpRowBytes = 16;
// A full row takes 72 characters: 6 for the offset, 48 for the hex, 2 spaces and 16 for the text.
constexpr size_t kDhDumpLineSize = 2048;

#define DH_LOG(...) SEC_LOG(kDhLogLevel, __VA_ARGS__)

// The result of an enclave call: the SGX status when the call failed, else the enclave's own
// result.
INT32 DhEcallResult(const char* name, sgx_status_t status, UINT32 enclaveResult)
{
    // The status comes first because a call that failed need not have set enclaveResult; the
    // callers' initial 0 would then pass for success. SGX statuses are positive, so callers must
    // test the result against 0, not for being negative.
    if (status != SGX_SUCCESS) {
        DH_LOG("%s ecall failed, sgx_ret:0x%x.", name, status);
        return static_cast<INT32>(status);
    }
    if (enclaveResult != 0) {
        DH_LOG("%s Ecall excuted ok, but internal failed, ret:0x%x", name, enclaveResult);
        return static_cast<INT32>(enclaveResult);
    }
    return 0;
}

// Writes the answer's head over the body the enclave produced and sets the answer's size.
INT32 DhAnswer(BYTE* reply, UINT32 type, UINT32 bodyLength, UINT32 bodyCapacity, UINT32* replySize)
{
    // The length is the enclave's own report and is checked before it goes into the head. With
    // room for 100 bytes, a reported 120 clears those 100 and fails, leaving the head and
    // *replySize untouched.
    if (bodyLength > bodyCapacity) {
        DH_LOG("[Failed] answer body of %u bytes exceeds the %u bytes of the reply.", bodyLength,
               bodyCapacity);
        std::memset(reply + kDhMsgHeadSize, 0, bodyCapacity);
        return SEC_ERR_BUFFER_TOO_SMALL;
    }
    // Written last, so a step that fails earlier leaves the zero head from the dispatch. A body of
    // 300 bytes gives the length bytes 2C 01 00 00 and an answer size of 308.
    platform::StoreLe32(reply, type);
    platform::StoreLe32(reply + 4, bodyLength);
    *replySize = bodyLength + kDhMsgHeadSize;
    return 0;
}

// A step the enclave answers: "=> step", the enclave call into the reply's body, "<= step ret" and,
// on success, the answer's head.
template <class Ecall>
INT32 DhEnclaveStep(const char* step, const char* ecallName, UINT32 answerType, BYTE* reply,
                    UINT32 bodyCapacity, UINT32* replySize, Ecall&& ecall)
{
    DH_LOG("=> %s", step);
    UINT32 enclaveResult = 0;
    UINT32 length = 0;
    // The body lands at its final place, so no copy follows. A reply buffer of exactly 8 bytes
    // passes the dispatch and gives the enclave a capacity of 0 here.
    const sgx_status_t status = ecall(&enclaveResult, reply + kDhMsgHeadSize, bodyCapacity, &length);
    const INT32 ret = DhEcallResult(ecallName, status, enclaveResult);
    DH_LOG("<= %s ret:0x%x", step, ret);
    if (ret != 0) {
        DH_LOG("[Failed] %s failed with ret:0x%x.", step, ret);
        return ret;
    }
    return DhAnswer(reply, answerType, length, bodyCapacity, replySize);
}

// Makes two enclave calls: the first takes in the received message, the second produces the
// answer. If the first fails, no answer is generated and the reply stays zeroed.
INT32 DhProcMsgTest(UINT64 enclaveId, const BYTE* body, UINT32 bodyLength, BYTE* reply, UINT32 bodyCapacity,
                    UINT32* replySize)
{
    INT32 ret = DhSgxProcMsgTest(enclaveId, body, bodyLength);
    if (ret != 0) {
        DH_LOG("[Failed] DhProcMsgTest failed with ret:0x%x.", ret);
        return ret;
    }
    UINT32 enclaveResult = 0;
    UINT32 length = 0;
    const sgx_status_t status =
        DhSgxGenerateTestMsg(enclaveId, &enclaveResult, reply + kDhMsgHeadSize, bodyCapacity, &length);
    ret = DhEcallResult("DhSgxGenerateTestMsg", status, enclaveResult);
    if (ret != 0) {
        DH_LOG("[Failed] DhSgxGenerateTestMsg failed with ret:0x%x.", ret);
        return ret;
    }
    return DhAnswer(reply, kDhMsgTest, length, bodyCapacity, replySize);
}

// A step up to the closing state query: the checks, the request read, the reply cleared, and the
// dispatch by type.
INT32 DhServerDispatch(UINT64 enclaveId, const void* request, UINT32 requestSize, void* reply,
                       UINT32* replySize)
{
    if (request == nullptr || reply == nullptr || replySize == nullptr) {
        DH_LOG("[Failed] InputBuffer :0x%p, OutputBuffer :0x%p, pOutputBufferSize:0x%p", request, reply,
               static_cast<void*>(replySize));
        return SEC_ERR_INVALID_PARAM;
    }
    // Taken before anything is stored through replySize, which is the capacity on entry and the
    // answer's size on success.
    const UINT32 capacity = *replySize;
    if (capacity < kDhMsgHeadSize) {
        DH_LOG("[Failed] reply buffer of %u bytes cannot hold the message head.", capacity);
        return SEC_ERR_BUFFER_TOO_SMALL;
    }
    if (requestSize < kDhMsgHeadSize) {
        DH_LOG("[Failed] request of %u bytes has no message head.", requestSize);
        return SEC_ERR_DATA_LENGTH;
    }
    // The request is read in full before the reply is cleared: the two may be one buffer.
    const BYTE* in = static_cast<const BYTE*>(request);
    const UINT32 type = platform::LoadLe32(in);
    const UINT32 bodyLength = platform::LoadLe32(in + 4);
    std::vector<BYTE> body;
    // Only these two types carry a body into the enclave; for a start or an unknown type the
    // announced length is neither checked nor used.
    if (type == kDhMsg2 || type == kDhMsgTest) {
        // Compared by subtraction, which cannot wrap since requestSize is at least 8 here. Adding
        // the head to the announced length could: 0xFFFFFFFF + 8 is 7 in 32 bits and would pass.
        if (bodyLength > requestSize - kDhMsgHeadSize) {
            DH_LOG("[Failed] msg body length %u exceeds the %u bytes received.", bodyLength,
                   requestSize - kDhMsgHeadSize);
            return SEC_ERR_DATA_LENGTH;
        }
        // A private copy, because the clearing below would wipe the body when request and reply
        // share a buffer.
        body.assign(in + kDhMsgHeadSize, in + kDhMsgHeadSize + bodyLength);
    }
    // An empty body still has an address, just past the head.
    const BYTE* bodyAt = body.empty() ? in + kDhMsgHeadSize : body.data();

    BYTE* out = static_cast<BYTE*>(reply);
    // Clears the whole capacity, not just the head, so nothing of the request or of older contents
    // remains behind a shorter answer. It also supplies the zero head for an unknown type.
    std::memset(out, 0, capacity);
    const UINT32 bodyCapacity = capacity - kDhMsgHeadSize;
    switch (type) {
    case kDhMsgStart:
        return DhEnclaveStep("DhGenMsg1", "DhSgxServerStep1", kDhMsg1, out, bodyCapacity, replySize,
                             [&](UINT32* result, BYTE* answer, UINT32 size, UINT32* length) {
                                 return DhSgxServerStep1(enclaveId, result, answer, size, length);
                             });
    case kDhMsg2:
        return DhEnclaveStep("DhProcMsg2GenMsg3", "DhSgxServerStep2", kDhMsg3, out, bodyCapacity, replySize,
                             [&](UINT32* result, BYTE* answer, UINT32 size, UINT32* length) {
                                 return DhSgxServerStep2(enclaveId, result, bodyAt, bodyLength, answer, size,
                                                         length);
                             });
    case kDhMsgTest:
        return DhProcMsgTest(enclaveId, bodyAt, bodyLength, out, bodyCapacity, replySize);
    default:
        DH_LOG("[Failed] Input msg type wrong! pstRecv->Type:0x%x", type);
        *replySize = kDhMsgHeadSize;
        return 0;
    }
}

} // namespace

INT32 DhReeServerStep(UINT64 enclaveId, const void* request, UINT32 requestSize, void* reply,
                      UINT32* replySize)
{
    DH_LOG("=> DhReeServerStep");
    const INT32 ret = DhServerDispatch(enclaveId, request, requestSize, reply, replySize);
    UINT32 state = 0;
    // Asked after failed steps too, and for the log only: if this query fails, state stays 0 and
    // the step's own result is still returned.
    const sgx_status_t status = DhSgxGetHandshakeState(enclaveId, &state);
    if (status != SGX_SUCCESS) DH_LOG("DhSgxGetHandshakeState ecall failed, sgx_ret:0x%x.", status);
    // Negated as unsigned, which is defined even for the lowest INT32. A result of -2 is logged as
    // 0x2, while a positive SGX status is logged unchanged.
    const UINT32 magnitude = ret < 0 ? 0u - static_cast<UINT32>(ret) : static_cast<UINT32>(ret);
    DH_LOG("<= DhReeServerStep return :0x%x, Dh handshake state [%d]. ", magnitude,
           static_cast<INT32>(state));
    return ret;
}

INT32 DhSgxProcMsgTest(UINT64 enclaveId, const void* body, UINT32 length)
{
    DH_LOG("=> DhSgxProcMsgTest");
    // Stands for the null-body case; the other branch overwrites it. Both branches run on to the
    // closing log line.
    INT32 ret = SEC_ERR_INVALID_PARAM;
    if (body == nullptr) {
        DH_LOG("[Failed] input invalid parameter in:0x%x.", 0u);
    } else {
        BYTE plain[kDhTestPlainSize] = {};
        UINT32 plainLength = 0;
        UINT32 enclaveResult = 0;
        // The buffer's size goes in as the capacity and the text's length comes back in
        // plainLength, which is limited again before use.
        const sgx_status_t status = DhSgxRetrieveTestMsg(enclaveId, &enclaveResult, body, length, plain,
                                                         kDhTestPlainSize, &plainLength);
        ret = DhEcallResult("DhSgxRetrieveTestMsg", status, enclaveResult);
        if (ret == 0) {
            // The text ends at the buffer even when the enclave filled it to the last byte.
            const UINT32 shown = std::min(plainLength, kDhTestPlainSize);
            // The precision bounds the output because the text need not end in a zero byte; a zero
            // byte inside it ends the logged text early, while the dump below still shows what
            // follows.
            DH_LOG("%.*s", static_cast<int>(shown), reinterpret_cast<const char*>(plain));
            DhDumpTestMsg(plain, shown);
        }
    }
    DH_LOG("<= DhSgxProcMsgTest ret:0x%x", ret);
    return ret;
}

// Calls the print callback directly, so it does its own level and null checks. The lines carry the
// name DhSgxProcMsgTest, the function whose message they show.
void DhDumpTestMsg(const void* buffer, UINT32 length)
{
    if (sec_log_level < kDhDumpLevel || sec_f_print == nullptr || buffer == nullptr) return;
    const BYTE* bytes = static_cast<const BYTE*>(buffer);
    const UINT32 dumped = std::min(length, kDhDumpMaxBytes);
    char line[kDhDumpLineSize];
    // Gives the full length even when the rows stop at the limit: 5000 bytes are announced as
    // 5000, but only 4096 are shown.
    std::snprintf(line, sizeof(line), "dumping '%s' (%u bytes)", "Test msg from Client", length);
    sec_f_print(kDhDumpLevel, __FILE__, "DhSgxProcMsgTest", __LINE__, line);
    for (UINT32 offset = 0; offset < dumped; offset += kDhDumpRowBytes) {
        // The last row may be short. For 20 bytes the rows start at 0000 and 0010, and the second
        // has 4 bytes and 12 blanks of three spaces, which keep its text column in line.
        const UINT32 count = std::min(kDhDumpRowBytes, dumped - offset);
        int at = std::snprintf(line, sizeof(line), "%04x: ", offset);
        for (UINT32 i = 0; i < kDhDumpRowBytes; ++i)
            at += i < count ? std::snprintf(line + at, sizeof(line) - at, " %02x", bytes[offset + i])
                            : std::snprintf(line + at, sizeof(line) - at, "   ");
        char text[kDhDumpRowBytes + 1] = {};
        for (UINT32 i = 0; i < count; ++i) {
            const BYTE c = bytes[offset + i];
            // Bytes outside printable ASCII become dots, so a zero byte or a line break cannot cut
            // or split the row.
            text[i] = c >= 0x20 && c <= 0x7E ? static_cast<char>(c) : '.';
        }
        std::snprintf(line + at, sizeof(line) - at, "  %s", text);
        sec_f_print(kDhDumpLevel, __FILE__, "DhSgxProcMsgTest", __LINE__, line);
    }
}
