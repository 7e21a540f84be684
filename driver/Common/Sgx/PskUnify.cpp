/*
 * Generates, stores and checks the 32-byte key shared with the MCU. A write makes a random key,
 * seals it, encrypts it, and sends both forms as back-to-back items through gSgxOcallTargets. A
 * check reads the sealed item back, opens it, works out a digest from the key and compares it with
 * the MCU's own item; on a match the key goes to the presetPskPskSet slot. The Steps helpers do
 * the work and may return early, while their callers log the single exit and PskBuffer destructors
 * wipe the secrets. The MCU layer must have filled the table first, or the reads and writes fail.
 */
#include "driver/Common/Sgx/PskUnify.h"

#include <cstring>

#include "driver/Common/Galloc.h"
#include "driver/Common/Log.h"
#include "driver/Common/Sgx/SgxOcallTargets.h"
#include "platform/crypt.h"
#include "platform/endian.h"
#include "platform/memory.h"
#include "seclibs/sourceall/sourcecode/seccipher.h"
#include "seclibs/sourceall/sourcecode/seccommon.h"
#include "seclibs/sourceall/sourcecode/secsettings.h"

namespace {

// After the 8-byte head this leaves 2,040 bytes for a body, and that is the capacity BuildItem
// offers the maker.
constexpr UINT32 kItemBufferSize = 2048;
// Two 2-byte length fields, each followed by 32 bytes: 4 + 2 * 32 = 68.
constexpr UINT32 kPremasterSize = 4 + 2 * PSK_KEY_SIZE;
constexpr UINT32 kTagMax = 64; // a platform tag is a short text; nothing past this is read
// CryptProtectData stores this text with the sealed data. NvUnsealData does not ask for it back,
// so it plays no part in a check.
const WCHAR kSealDescription[] = u"This is the description string.";
// A fixed name lets GeneratePsk reopen the container it created on an earlier run.
const WCHAR kKeyContainer[] = u"MyKeyContainer";

// A zeroed buffer that is wiped before it is released; a failed allocation logs the given text.
class PskBuffer {
public:
    // A failed allocation is only logged here, so the user must test the object before calling
    // get().
    PskBuffer(UINT32 size, const char* failText) : size_(size), data_(static_cast<BYTE*>(galloc0(size)))
    {
        if (data_ == nullptr) LOG_PRINT(LOG_LEVEL_ERROR, "%s", failText);
    }
    ~PskBuffer()
    {
        // SecureZeroMemory rather than memset, because a compiler may drop a plain memset on
        // memory that is about to be freed.
        if (data_ == nullptr) return;
        SecureZeroMemory(data_, size_);
        gfree(data_);
    }
    // Two copies would hold the same pointer and release it twice.
    PskBuffer(const PskBuffer&) = delete;
    PskBuffer& operator=(const PskBuffer&) = delete;
    BYTE* get() const { return data_; }
    UINT32 size() const { return size_; }
    explicit operator bool() const { return data_ != nullptr; }

private:
    UINT32 size_;
    BYTE* data_;
};

// Turns a negative result code into its positive size for the log, so -0x100001 prints as 100001.
// The negation is done in unsigned arithmetic because negating the lowest INT32 would overflow.
UINT32 Magnitude(INT32 code)
{
    return code < 0 ? 0u - static_cast<UINT32>(code) : static_cast<UINT32>(code);
}

// Type 0xBB010002 with length 32 is stored as 02 00 01 BB 20 00 00 00.
void ItemHeadStore(BYTE* head, UINT32 type, UINT32 length)
{
    platform::StoreLe32(head, type);
    platform::StoreLe32(head + 4, length);
}

// One of the two messages shared with the firmware. The security library reports a missing value
// through its own print callback, which may not be installed yet: the main log says it too.
INT32 ReadMessage(LPCWSTR name, const char* narrowName, BYTE output[PSK_MESSAGE_SIZE])
{
    const INT32 ret = SecSettingReadBinary(name, output, PSK_MESSAGE_SIZE);
    if (ret != 0)
        LOG_PRINT(LOG_LEVEL_ERROR,
                  "setting \"%s\" under \"HKEY_LOCAL_MACHINE\\Software\\Narvex\\FP\\Secrets\" is not set or "
                  "is not %u bytes of REG_BINARY",
                  narrowName, PSK_MESSAGE_SIZE);
    return ret;
}

// The 68-byte premaster of a key of at most 32 bytes with the given length fields.
void BuildPremaster(BYTE* premaster, const BYTE* key, UINT32 length, BYTE field)
{
    // Clearing first supplies the high byte of both length fields, the 32 zero bytes between them
    // and the zeros behind a short key.
    std::memset(premaster, 0, kPremasterSize);
    // With field 32, offsets 1 and 35 hold 0x20 and the key starts at offset 36. For a 32-byte key
    // this is the premaster layout TLS uses for a plain pre-shared key.
    premaster[1] = field;
    premaster[2 + PSK_KEY_SIZE + 1] = field;
    // The key may fill offsets 36 to 67 and no more. Nothing is checked here, so both callers
    // limit length to 32 beforehand.
    std::memcpy(premaster + 4 + PSK_KEY_SIZE, key, length);
}

// Goes through all the bytes even after a difference, so the time taken does not tell where the
// first mismatch lies.
bool SameBytes(const BYTE* a, const BYTE* b, UINT32 length)
{
    BYTE difference = 0;
    for (UINT32 i = 0; i < length; ++i)
        difference = static_cast<BYTE>(difference | (a[i] ^ b[i]));
    return difference == 0;
}

// True when the tag is the whole name or a leading part of it, letters in either case.
bool TagNames(const char* tag, size_t tagLength, const char* name)
{
    // Rules out reading past the end of the name. A tag of length 0 passes, skips the loop and
    // gives true.
    if (tagLength > std::strlen(name)) return false;
    for (size_t i = 0; i < tagLength; ++i) {
        char a = tag[i];
        char b = name[i];
        // Only ASCII letters are folded, so the result does not depend on the locale. "rts"
        // matches "RTSEC", while "rtx" fails at the third letter.
        if (a >= 'a' && a <= 'z') a = static_cast<char>(a - 'a' + 'A');
        if (b >= 'a' && b <= 'z') b = static_cast<char>(b - 'a' + 'A');
        if (a != b) return false;
    }
    return true;
}

using ReadItemFn = INT32 (*)(const BYTE* head, UINT32 headLength, BYTE* output, UINT32 outputSize,
                             UINT32* outputLength);

// Steps 1 to 4 of an item read; the caller logs the exit.
INT32 ReadSpecDataSteps(UINT32 type, BYTE* output, UINT32 length, ReadItemFn read, const char* readName)
{
    LOG_PRINT(LOG_LEVEL_TRACE, "1. turn into tlv format");
    PskBuffer head(PSK_ITEM_HEAD_SIZE, "pTlvHead malloc data failed.");
    if (!head) return SEC_ERR_NO_MEMORY;
    // The request names the item by type alone with a body length of 0; the expected length is
    // checked against the answer instead.
    ItemHeadStore(head.get(), type, 0);
    // For a 32-byte body this is 41 bytes. The sum cannot wrap because ReadSpecData has already
    // limited length to 0xFFFF.
    PskBuffer reply(length + 9, "[FAILED] malloc data failed.");
    if (!reply) return SEC_ERR_NO_MEMORY;
    LOG_PRINT(LOG_LEVEL_TRACE, "2.read data from mcu");
    // Starting at 0 means that a read which reports success without setting the count is refused
    // below as too short.
    UINT32 got = 0;
    const INT32 ret = read(head.get(), PSK_ITEM_HEAD_SIZE, reply.get(), reply.size(), &got);
    if (ret != SEC_OK) {
        LOG_PRINT(LOG_LEVEL_ERROR, "[FAILED] %s failed with ret:0x%x", readName, Magnitude(ret));
        return ret;
    }
    // A short answer or another item would hand on bytes the MCU never sent.
    const UINT32 gotType = got >= 4 ? platform::LoadLe32(reply.get()) : 0;
    // Fields that did not arrive count as 0, so the error log below shows only what the reply
    // really contained.
    const UINT32 gotLength = got >= PSK_ITEM_HEAD_SIZE ? platform::LoadLe32(reply.get() + 4) : 0;
    // For a 32-byte item at least 40 bytes must have arrived. A 41st byte is accepted and ignored,
    // but the length in the head must be exactly 32.
    if (got < PSK_ITEM_HEAD_SIZE + length || gotType != type || gotLength != length) {
        LOG_PRINT(LOG_LEVEL_ERROR, "item of the answer does not match: type 0x%x, length %u, %u bytes",
                  gotType, gotLength, got);
        return SEC_ERR_MCU_DATA_FORMAT;
    }
    // The caller's buffer is written only here, so it stays untouched on each failure path above.
    std::memcpy(output, reply.get() + PSK_ITEM_HEAD_SIZE, length);
    return SEC_OK;
}

// Shared by both platforms, which differ only in the function passed as read; readName serves the
// error log.
INT32 ReadSpecData(UINT32 type, BYTE* output, UINT32 length, ReadItemFn read, const char* readName)
{
    LOG_PRINT(LOG_LEVEL_TRACE, "Entry ");
    // The hub carries less than 64 KiB; the reply buffer adds the head and the status byte.
    if (output == nullptr || length == 0 || length > 0xFFFFu) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid input parameter");
        return SEC_ERR_INVALID_PARAM;
    }
    LOG_PRINT(LOG_LEVEL_TRACE, "0.read specific data_type = %x ", type);
    const INT32 ret = ReadSpecDataSteps(type, output, length, read, readName);
    LOG_PRINT(LOG_LEVEL_TRACE, "Exit with ret = %x", Magnitude(ret));
    return ret;
}

// This wrapper looks the slot up at call time, so a function the MCU layer installs later is
// picked up. Passing the slot's value directly would fix the choice earlier.
INT32 ReadItemG(const BYTE* head, UINT32 headLength, BYTE* output, UINT32 outputSize, UINT32* outputLength)
{
    return gSgxOcallTargets.presetPskReadG(head, headLength, output, outputSize, outputLength);
}

INT32 ReadItemR(const BYTE* head, UINT32 headLength, BYTE* output, UINT32 outputSize, UINT32* outputLength)
{
    return gSgxOcallTargets.presetPskReadR(head, headLength, output, outputSize, outputLength);
}

// What the MCU holds for the key, worked out here: its SHA-256 (maker platform) or the HMAC of the
// validation message under its PMK (Realtek), with the MCU's item type.
INT32 LocalCheckValue(bool realtek, const BYTE* key, UINT32 keyLength, BYTE value[32], UINT32* itemType)
{
    // The digest and itemType must be chosen in the same branch, because the caller uses itemType
    // to fetch the MCU's counterpart of this very digest.
    if (!realtek) {
        *itemType = PRODUCTION_PSK_HASH;
        const INT32 ret = SecSha256(key, keyLength, value);
        if (ret != SEC_OK) LOG_PRINT(LOG_LEVEL_ERROR, "SecSha256 failed with error %x", Magnitude(ret));
        return ret;
    }
    *itemType = PRODUCTION_PMK_HMAC;
    PskBuffer pmk(32, "pPmk malloc failed");
    PskBuffer message(PSK_MESSAGE_SIZE, "plain_text malloc failed");
    if (!pmk || !message) return SEC_ERR_NO_MEMORY;
    // The PMK takes the key's real length in its length fields, so a key that unsealed to fewer
    // than 32 bytes gives a different PMK from the same bytes padded with zeros.
    INT32 ret = CalculatePmk(key, keyLength, pmk.get());
    if (ret != SEC_OK) return ret;
    ret = ReadMessage(PSK_SETTING_PMK_HMAC_MESSAGE, "PmkHmacMessage", message.get());
    if (ret != SEC_OK) return ret;
    ret = SecHmacSha256(pmk.get(), 32, message.get(), PSK_MESSAGE_SIZE, value);
    if (ret != SEC_OK) LOG_PRINT(LOG_LEVEL_ERROR, "nv_hmac_sha256 failed with error %x", Magnitude(ret));
    return ret;
}

// Steps 1 to 5 of a check; the caller logs the exit.
INT32 PresetPskIsValidSteps(UINT32 sealedLength, bool realtek)
{
    LOG_PRINT(LOG_LEVEL_TRACE, "1.get sgx[psk] from mcu");
    PskBuffer sealed(sealedLength, "pSgxPsk malloc failed");
    if (!sealed) return SEC_ERR_NO_MEMORY;
    // sealedLength must equal the body length of the stored item exactly, since the read refuses
    // any other length. A length of 0 never reaches the MCU.
    INT32 ret = realtek ? PresetPskReadSpecDataR(PRODUCTION_PSK_SGX, sealed.get(), sealedLength, 0)
                        : PresetPskReadSpecDataG(PRODUCTION_PSK_SGX, sealed.get(), sealedLength);
    if (ret != SEC_OK) {
        LOG_PRINT(LOG_LEVEL_ERROR, "read sgx_psk ERROR");
        return ret;
    }
    LOG_PRINT(LOG_LEVEL_TRACE, "2.unseal sgx[psk] & cal the local_hash ");
    PskBuffer key(PSK_KEY_SIZE, "malloc failed");
    if (!key) return SEC_ERR_NO_MEMORY;
    // Capacity going in, real key size coming out. A sealed value that opens to more than 32 bytes
    // is refused; a shorter one keeps its own length through the digest and the hand-over.
    UINT32 keyLength = PSK_KEY_SIZE;
    ret = NvUnsealData(sealed.get(), sealedLength, key.get(), &keyLength);
    if (ret != SEC_OK) {
        LOG_PRINT(LOG_LEVEL_ERROR, "nv_sgx_unseal_data failed with error %x", Magnitude(ret));
        return ret;
    }
    PskBuffer local(32, "malloc failed");
    PskBuffer mcu(32, "malloc failed");
    if (!local || !mcu) return SEC_ERR_NO_MEMORY;
    UINT32 itemType = 0;
    ret = LocalCheckValue(realtek, key.get(), keyLength, local.get(), &itemType);
    if (ret != SEC_OK) return ret;
    LOG_PRINT(LOG_LEVEL_TRACE, realtek ? "3.get hmac of pmk from mcu" : "3.get hash of psk from mcu");
    // Both check items are 32 bytes, the output size of SHA-256 and of HMAC-SHA-256, so one buffer
    // size serves either platform.
    ret = realtek ? PresetPskReadSpecDataR(itemType, mcu.get(), mcu.size(), 0)
                  : PresetPskReadSpecDataG(itemType, mcu.get(), mcu.size());
    if (ret != SEC_OK) {
        LOG_PRINT(LOG_LEVEL_ERROR, realtek ? "read hmac of pmk ERROR" : "read hash of psk ERROR");
        return ret;
    }
    LOG_PRINT(LOG_LEVEL_TRACE,
              realtek ? "4.verify hmac of local and mcu " : "4.verify hash of local and mcu ");
    // This is the gate for the hand-over: an MCU holding another key ends here and the unsealed
    // key is wiped without being passed on.
    if (!SameBytes(local.get(), mcu.get(), local.size())) {
        LOG_PRINT(LOG_LEVEL_ERROR, "hash is not equal ");
        return SEC_ERR_PROVISION;
    }
    // The key buffer is wiped and released when this function returns, so the receiver cannot go
    // on using the pointer afterwards. A failure here fails the whole check although the digests
    // matched.
    ret = gSgxOcallTargets.presetPskPskSet(key.get(), keyLength);
    if (ret != SEC_OK)
        LOG_PRINT(LOG_LEVEL_ERROR, "[FAILED] PresetPskPskSet failed with ret:0x%x", Magnitude(ret));
    return ret;
}

INT32 PresetPskIsValid(UINT32 sealedLength, bool realtek)
{
    LOG_PRINT(LOG_LEVEL_TRACE, "entry");
    const INT32 ret = PresetPskIsValidSteps(sealedLength, realtek);
    LOG_PRINT(LOG_LEVEL_TRACE, "exit with %x", Magnitude(ret));
    return ret;
}

// One item of a write: its head and body in a 2,048-byte buffer, the body made by `make` (which
// sets the length it wrote). 0 or the maker's code.
template <class Make> INT32 BuildItem(PskBuffer& item, UINT32 type, Make&& make)
{
    // Holds the capacity, 2,040, until the maker replaces it with the size it wrote.
    UINT32 length = kItemBufferSize - PSK_ITEM_HEAD_SIZE;
    ItemHeadStore(item.get(), type, length);
    const INT32 ret = make(item.get() + PSK_ITEM_HEAD_SIZE, &length);
    // A maker that wrote 262 bytes leaves 262 in the head, and ItemSize then gives 270. After a
    // failure the head still carries the capacity, so the item must not be measured or sent.
    if (ret == SEC_OK) ItemHeadStore(item.get(), type, length);
    return ret;
}

// Relies on the length that a successful BuildItem left in the head.
UINT32 ItemSize(const PskBuffer& item)
{
    return PSK_ITEM_HEAD_SIZE + platform::LoadLe32(item.get() + 4);
}

// Steps 0 to 3 of a key write; the caller logs the exit.
INT32 WriteKeySteps(const char* tag)
{
    // The key and both items are completed before anything is sent, so a failure in steps 0 to 2
    // leaves what the MCU holds unchanged.
    LOG_PRINT(LOG_LEVEL_TRACE, "0.generate random psk");
    PskBuffer key(PSK_KEY_SIZE, "malloc memory failed");
    if (!key) return SEC_ERR_NO_MEMORY;
    INT32 ret = GeneratePsk(key.get(), PSK_KEY_SIZE);
    if (ret != SEC_OK) {
        LOG_PRINT(LOG_LEVEL_ERROR, "GeneratePsk failed with error code %x", Magnitude(ret));
        return ret;
    }
    LOG_PRINT(LOG_LEVEL_TRACE, "1.seal psk by sgx");
    PskBuffer sgx(kItemBufferSize, "malloc memory failed");
    if (!sgx) return SEC_ERR_NO_MEMORY;
    // The seal is written straight into the item body. One that exceeds the capacity makes
    // NvSealData fail, and the write stops here.
    ret = BuildItem(sgx, PRODUCTION_PSK_SGX, [&](BYTE* body, UINT32* length) {
        return NvSealData(key.get(), PSK_KEY_SIZE, body, length);
    });
    if (ret != SEC_OK) {
        LOG_PRINT(LOG_LEVEL_ERROR, "nv_sgx_seal_data failed with error %x", Magnitude(ret));
        return ret;
    }
    LOG_PRINT(LOG_LEVEL_TRACE, "2.encrypt psk by wb");
    PskBuffer wb(kItemBufferSize, "pTlvPskWb malloc failed!");
    if (!wb) return SEC_ERR_NO_MEMORY;
    ret = BuildItem(wb, PRODUCTION_PSK_WB, [&](BYTE* body, UINT32* length) {
        return SecWhiteEncrypt(key.get(), PSK_KEY_SIZE, body, length);
    });
    if (ret != SEC_OK) {
        LOG_PRINT(LOG_LEVEL_ERROR, "[FAILED] WhiteBox encryption failed with ret:0x%x.", Magnitude(ret));
        return ret;
    }
    LOG_PRINT(LOG_LEVEL_TRACE, "3.write to mcu");
    const UINT32 sgxSize = ItemSize(sgx);
    const UINT32 wbSize = ItemSize(wb);
    // The items follow each other without padding, the sealed one first. With bodies of 262 and 96
    // bytes they take 270 and 104, so the buffer is 374 bytes and the second head starts at offset
    // 270.
    PskBuffer items(sgxSize + wbSize, "pSgxWbPsk malloc failed");
    if (!items) return SEC_ERR_NO_MEMORY;
    std::memcpy(items.get(), sgx.get(), sgxSize);
    std::memcpy(items.get() + sgxSize, wb.get(), wbSize);
    // The caller's tag length is not used, so the tag must end in a zero byte or have 64 readable
    // bytes. Without a terminator the count is 64, longer than each of the names, and the tag is
    // refused.
    const size_t tagChars = strnlen(tag, kTagMax);
    // "QP540" is itself a leading part of "QP540SEC", so the second test only adds the tags from
    // "QP540S" up to the full name.
    if (TagNames(tag, tagChars, "QP540") || TagNames(tag, tagChars, "QP540SEC")) {
        LOG_PRINT(LOG_LEVEL_DEBUG, "platform is hollin");
        ret = gSgxOcallTargets.presetPskWriteG(items.get(), items.size());
    } else if (TagNames(tag, tagChars, "RTSEC")) {
        LOG_PRINT(LOG_LEVEL_DEBUG, "platform is realtek");
        ret = gSgxOcallTargets.presetPskWriteR(items.get(), items.size());
    } else {
        // Writing nothing is no success: the key would never reach the MCU.
        LOG_PRINT(LOG_LEVEL_ERROR, "unknown platform: %.*s", static_cast<int>(tagChars), tag);
        return SEC_ERR_INVALID_PARAM;
    }
    if (ret != SEC_OK) LOG_PRINT(LOG_LEVEL_ERROR, "write psk to mcu failed with ret:0x%x", Magnitude(ret));
    return ret;
}

// Steps 1 to 3 of the firmware-check key; the caller logs the exit.
INT32 GetPmkHmacSteps(const BYTE* key, UINT32 length, BYTE* output)
{
    LOG_PRINT(LOG_LEVEL_TRACE, "1.gen raw_pmk");
    PskBuffer premaster(kPremasterSize, "pRawPmk malloc failed");
    if (!premaster) return SEC_ERR_NO_MEMORY;
    // The length fields are 32 here even for a shorter key, whereas CalculatePmk writes the real
    // length. A 16-byte key gets 0x20 here and 0x10 there, so the two PMKs differ; for a 32-byte
    // key they are equal.
    BuildPremaster(premaster.get(), key, length, PSK_KEY_SIZE);
    LOG_PRINT(LOG_LEVEL_TRACE, "2.calculate pmk");
    // SHA-256 fills the first 32 bytes and the rest must stay zero. HMAC-SHA-256 pads a short key
    // with zeros to its 64-byte block, which is why the longer key gives the same result.
    PskBuffer pmk(64, "pPmk malloc failed");
    if (!pmk) return SEC_ERR_NO_MEMORY;
    INT32 ret = SecSha256(premaster.get(), kPremasterSize, pmk.get());
    if (ret != SEC_OK) {
        LOG_PRINT(LOG_LEVEL_ERROR, "SecSha256 failed with error:%x", Magnitude(ret));
        return ret;
    }
    LOG_PRINT(LOG_LEVEL_TRACE, "3.cal hmk");
    PskBuffer message(PSK_MESSAGE_SIZE, "plain_text malloc failed");
    if (!message) return SEC_ERR_NO_MEMORY;
    // Uses its own message, so this derived key differs in purpose from the check value the MCU
    // reports for the same PMK.
    ret = ReadMessage(PSK_SETTING_FIRMWARE_KEY_MESSAGE, "FirmwareKeyMessage", message.get());
    if (ret != SEC_OK) return ret;
    // Keyed with the 64-byte buffer: the PMK and 32 zero bytes, the same as the PMK alone.
    ret = SecHmacSha256(pmk.get(), pmk.size(), message.get(), PSK_MESSAGE_SIZE, output);
    if (ret != SEC_OK) LOG_PRINT(LOG_LEVEL_ERROR, "SecHmacSha256 failed with error:%x", Magnitude(ret));
    return ret;
}

} // namespace

INT32 PresetPskIsVaildG(UINT32 sealedLength)
{
    return PresetPskIsValid(sealedLength, false);
}

INT32 PresetPskIsValidR(UINT32 sealedLength)
{
    return PresetPskIsValid(sealedLength, true);
}

// Only a null tag is refused up front. An unknown platform is found in WriteKeySteps after the key
// has been generated and both items built, just before the write.
INT32 PresetPskWriteKey(const void* tag, UINT32 tagLength, UINT32 sealedLength)
{
    (void)tagLength;
    (void)sealedLength;
    LOG_PRINT(LOG_LEVEL_TRACE, "Entry ");
    if (tag == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalide paramter");
        return SEC_ERR_INVALID_PARAM;
    }
    const INT32 ret = WriteKeySteps(static_cast<const char*>(tag));
    LOG_PRINT(LOG_LEVEL_TRACE, "Exit err:%x", Magnitude(ret));
    return ret;
}

INT32 GetPmkHmac(const void* key, UINT32 length, void* output)
{
    LOG_PRINT(LOG_LEVEL_TRACE, "entry");
    // An empty key is refused here, although CalculatePmk accepts one. The output must have room
    // for the 32 bytes of the HMAC.
    if (key == nullptr || output == nullptr || length == 0 || length > PSK_KEY_SIZE) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return SEC_ERR_INVALID_PARAM;
    }
    const INT32 ret = GetPmkHmacSteps(static_cast<const BYTE*>(key), length, static_cast<BYTE*>(output));
    LOG_PRINT(LOG_LEVEL_TRACE, "exit(Ret = %x)", Magnitude(ret));
    return ret;
}

INT32 CalculatePmk(const BYTE* key, UINT32 length, BYTE* output)
{
    // The upper limit keeps the copy inside the premaster. Length 0 passes and hashes 68 zero
    // bytes; key must still be non-null.
    if (key == nullptr || output == nullptr || length > PSK_KEY_SIZE) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid parameters");
        return SEC_ERR_INVALID_PARAM;
    }
    INT32 ret = SEC_OK;
    LOG_PRINT(LOG_LEVEL_TRACE, "1.gen raw_pmk");
    PskBuffer premaster(kPremasterSize, "pRawPmk malloc failed");
    if (!premaster) {
        ret = SEC_ERR_NO_MEMORY;
    } else {
        // The length is at most 32 at this point, so it fits the single field byte unchanged.
        BuildPremaster(premaster.get(), key, length, static_cast<BYTE>(length & 0xFF));
        LOG_PRINT(LOG_LEVEL_TRACE, "2.calculate pmk");
        ret = SecSha256(premaster.get(), kPremasterSize, output);
        if (ret != SEC_OK) LOG_PRINT(LOG_LEVEL_ERROR, "nv_sha256 failed with error %x", Magnitude(ret));
    }
    LOG_PRINT(LOG_LEVEL_TRACE, "exit with ret =%d", static_cast<int>(Magnitude(ret)));
    return ret;
}

// Fills output from the Windows cryptographic provider, opening the key container and creating it
// when it does not exist yet.
INT32 GeneratePsk(BYTE* output, UINT32 length)
{
    INT32 ret = SEC_OK;
    HCRYPTPROV provider = 0;
    if (!CryptAcquireContextW(&provider, kKeyContainer, nullptr, PROV_RSA_FULL, 0)) {
        // NTE_BAD_KEYSET here means that the container could not be opened as an existing one, and
        // only then is creating it tried. The error is read before any logging, which could
        // overwrite it.
        if (GetLastError() != NTE_BAD_KEYSET) {
            LOG_PRINT(LOG_LEVEL_ERROR, "A cryptographic service handle could not be acquired.");
            ret = SEC_ERR_PROVISION;
        } else if (!CryptAcquireContextW(&provider, kKeyContainer, nullptr, PROV_RSA_FULL, CRYPT_NEWKEYSET)) {
            LOG_PRINT(LOG_LEVEL_ERROR, "Could not create a new key container.");
            ret = SEC_ERR_PROVISION;
        }
    }
    // The provider handle is valid only when one of the two acquire calls succeeded, so both its
    // use and its release stay inside this block.
    if (ret == SEC_OK) {
        if (!CryptGenRandom(provider, length, output)) {
            LOG_PRINT(LOG_LEVEL_ERROR, "Error during CryptGenRandom.");
            ret = SEC_ERR_PROVISION;
        }
        // Released even when no random bytes came. A failed release also fails the call, so a
        // caller must discard the output on any error although it may already be filled.
        if (!CryptReleaseContext(provider, 0)) {
            LOG_PRINT(LOG_LEVEL_ERROR, "The handle could not be released.");
            ret = SEC_ERR_PROVISION;
        }
    }
    LOG_PRINT(LOG_LEVEL_DEBUG, "exit with ret %x", Magnitude(ret));
    return ret;
}

INT32 NvSealData(const BYTE* input, UINT32 length, BYTE* output, UINT32* outputLength)
{
    if (input == nullptr || output == nullptr || outputLength == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "valide parameter");
        return SEC_ERR_PROTECT;
    }
    // DATA_BLOB has no const form of its pointer; CryptProtectData only reads the input.
    DATA_BLOB in = {length, const_cast<BYTE*>(input)};
    DATA_BLOB out = {};
    if (!CryptProtectData(&in, kSealDescription, nullptr, nullptr, nullptr, 0, &out)) {
        LOG_PRINT(LOG_LEVEL_ERROR, "CryptProtectData failed");
        return SEC_ERR_PROTECT;
    }
    INT32 ret = SEC_OK;
    // The final size is known only after sealing. With a capacity of 2,040 and a result of 2,100
    // nothing is copied, and the caller gets -1 with *outputLength set to 2,100.
    if (out.cbData <= *outputLength) {
        std::memcpy(output, out.pbData, out.cbData);
    } else {
        LOG_PRINT(LOG_LEVEL_ERROR, "Buffer for encrypted data is not big enough");
        ret = SEC_ERR_PROTECT;
    }
    *outputLength = out.cbData;
    // Windows allocated this buffer, so it is returned with LocalFree rather than gfree, whether
    // or not the result fitted.
    LocalFree(out.pbData);
    return ret;
}

INT32 NvUnsealData(const BYTE* input, UINT32 length, BYTE* output, UINT32* outputLength)
{
    if (input == nullptr || output == nullptr || outputLength == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "wrong input");
        return SEC_ERR_PROTECT;
    }
    DATA_BLOB in = {length, const_cast<BYTE*>(input)};
    DATA_BLOB out = {};
    // Fails when the data was altered or was sealed under protection keys that are not available
    // here, so a key provisioned on another machine stops at this point.
    if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, 0, &out)) {
        LOG_PRINT(LOG_LEVEL_ERROR, "%s failed, error: %d", "CryptUnprotectData",
                  static_cast<int>(GetLastError()));
        return SEC_ERR_PROTECT;
    }
    LOG_PRINT(LOG_LEVEL_DEBUG, "The decryption phase worked, %d, %d", static_cast<int>(length),
              static_cast<int>(out.cbData));
    INT32 ret = SEC_OK;
    // On a result that is too large the output stays untouched, but *outputLength still receives
    // the larger size. The caller must test the return code before using it as a length.
    if (out.cbData <= *outputLength) {
        std::memcpy(output, out.pbData, out.cbData);
    } else {
        LOG_PRINT(LOG_LEVEL_ERROR, "Buffer for decrypted data is not big enough");
        ret = SEC_ERR_PROTECT;
    }
    *outputLength = out.cbData;
    // This buffer holds the plain key outside any PskBuffer, so it is wiped by hand, also when the
    // key did not fit.
    SecureZeroMemory(out.pbData, out.cbData);
    LocalFree(out.pbData);
    return ret;
}

INT32 PresetPskReadSpecDataG(UINT32 type, BYTE* output, UINT32 length)
{
    return ReadSpecData(type, output, length, ReadItemG, "PresetPskReadG");
}

INT32 PresetPskReadSpecDataR(UINT32 type, BYTE* output, UINT32 length, UINT32 unused)
{
    (void)unused;
    return ReadSpecData(type, output, length, ReadItemR, "PresetPskReadR");
}
