// Log-line encryption over mbedTLS: ECDH on secp256r1 with the log reader's key, wrapped session
// keys, AES-128-CBC and HMAC-SHA-256 per line, a closing SHA-256 and Base64.
#include "seclibs/sourceall/sourcecode/seclogcrypt.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

#include "mbedtls/base64.h"
#include "mbedtls/cipher.h"
#include "mbedtls/ctr_drbg.h"
#include "mbedtls/ecdh.h"
#include "mbedtls/entropy.h"
#include "mbedtls/md.h"
#include "mbedtls/platform_util.h"
#include "mbedtls/sha256.h"
#include "platform/sync.h"
#include "seclibs/sourceall/sourcecode/seccommon.h"
#include "seclibs/sourceall/sourcecode/secsettings.h"

// Turns log lines into encrypted Base64 records. LogCryptCreate does the set-up once: it reads the
// reader's key and the label, agrees a secret over ECDH, draws the session keys and keeps them in
// the context beside their wrapped form. LogCryptEncryptLine then only reads that context: it lays
// the record out at computed offsets, encrypts the line, authenticates the ciphertext, hashes the
// record and encodes it. Session keys and IVs come through LogCryptRandomKey and so through
// LogCryptKdf. LogCryptDestroy wipes and frees the context, so no other call may still be using
// it.
struct LogCryptContext {
    CRITICAL_SECTION lock; // taken by no operation; kept for the encoder's owner
    BYTE lockReady;
    BYTE publicKey[LOG_CRYPT_POINT_LEN];
    BYTE aesKey[16];
    BYTE hmacKey[32];
    UINT64 wrappedLength;
    BYTE wrapped[LOG_CRYPT_WRAPPED_LEN];
    BYTE label[LOG_CRYPT_LABEL_LEN]; // the derivation label, read once from the settings
};

namespace {

constexpr UINT32 kSecretLen = 32;
// The AES key's 16 bytes followed by the HMAC key's 32.
constexpr UINT32 kSessionKeysLen = 48;
constexpr UINT32 kIvLen = 16;
constexpr UINT32 kMacLen = 32;
constexpr UINT32 kDigestLen = 32;
constexpr UINT32 kDrbgDraw = 64;
// Personalisation of the two random generators (terminating zero included).
constexpr char kKeyPairPersonalisation[] = "DiroLogKeyAgree01";
constexpr char kSessionPersonalisation[] = "DiroLogSessionKeysAndLineIVs";
static_assert(sizeof(kKeyPairPersonalisation) == 18 && sizeof(kSessionPersonalisation) == 29);

// Record offsets, W being the wrapped length.
constexpr UINT64 kRecordFixed = 167; // the record is 167 + W + c bytes
// The fixed part is the marker (2), five length fields (20), the public point (65), the line's IV
// (16), the MAC (32) and the digest (32), 167 in all. A 200-byte line has c = 208 and so takes 167
// + 80 + 208 = 455 bytes.
constexpr UINT64 RecordLength(UINT64 c)
{
    return kRecordFixed + LOG_CRYPT_WRAPPED_LEN + c;
}
static_assert(RecordLength(208) == 455 && RecordLength(16) == 263);

// mbedTLS's own codes for the steps that have no library code of their own.
constexpr INT32 kErrEcpBufferTooSmall = -0x4F00;
constexpr INT32 kErrMdBadInput = -0x5100;
constexpr INT32 kErrCipherBadInput = -0x6100;

// Shifts make the result independent of the host's byte order: 80 is written as 00 00 00 50.
void PutBe32(BYTE* at, UINT32 value)
{
    at[0] = static_cast<BYTE>(value >> 24);
    at[1] = static_cast<BYTE>(value >> 16);
    at[2] = static_cast<BYTE>(value >> 8);
    at[3] = static_cast<BYTE>(value);
}

// Keeps a secret on the stack and zeroes it on every way out of the scope, early returns included.
// T must be plain bytes, because the destructor overwrites the object's raw storage.
template <class T> struct Wiped {
    T value{};
    Wiped() = default;
    Wiped(const Wiped&) = delete;
    Wiped& operator=(const Wiped&) = delete;
    ~Wiped() { mbedtls_platform_zeroize(&value, sizeof(value)); }
};

// A seeded CTR-DRBG over a new entropy collector; both are wiped when it goes out of scope.
struct Drbg {
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    Drbg()
    {
        mbedtls_entropy_init(&entropy);
        mbedtls_ctr_drbg_init(&drbg);
    }
    // The generator is released first because, once seeded, it refers to the collector.
    ~Drbg()
    {
        mbedtls_ctr_drbg_free(&drbg); // wipes the state and its AES context
        mbedtls_entropy_free(&entropy);
    }
    // After Seed the generator holds a pointer to this object's own entropy member, so a copy
    // would still draw from the original's collector.
    Drbg(const Drbg&) = delete;
    Drbg& operator=(const Drbg&) = delete;
    int Seed(const char* personalisation, size_t length)
    {
        return mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy,
                                     reinterpret_cast<const unsigned char*>(personalisation), length);
    }
};

// The encoder's ephemeral key pair against the reader's key: the own point (65 bytes) and the
// shared secret's x-coordinate (32 bytes, big-endian).
INT32 LogCryptEcdhGenerate(const BYTE readerKey[LOG_CRYPT_POINT_LEN], BYTE publicKey[LOG_CRYPT_POINT_LEN],
                           BYTE secret[kSecretLen])
{
    // Every context is initialised before the first step that can fail, so the single release
    // block at the end is valid whichever step stopped the chain.
    Drbg rng;
    mbedtls_ecp_group group;
    mbedtls_mpi own;
    mbedtls_mpi shared;
    mbedtls_ecp_point ownPoint;
    mbedtls_ecp_point readerPoint;
    mbedtls_ecp_group_init(&group);
    mbedtls_mpi_init(&own);
    mbedtls_mpi_init(&shared);
    mbedtls_ecp_point_init(&ownPoint);
    mbedtls_ecp_point_init(&readerPoint);

    INT32 ret = rng.Seed(kKeyPairPersonalisation, sizeof(kKeyPairPersonalisation));
    if (ret == 0) ret = mbedtls_ecp_group_load(&group, MBEDTLS_ECP_DP_SECP256R1);
    if (ret == 0) ret = mbedtls_ecdh_gen_public(&group, &own, &ownPoint, mbedtls_ctr_drbg_random, &rng.drbg);
    if (ret == 0) ret = mbedtls_ecp_point_read_binary(&group, &readerPoint, readerKey, LOG_CRYPT_POINT_LEN);
    // The multiplication checks that the reader's point lies on the curve.
    if (ret == 0)
        ret = mbedtls_ecdh_compute_shared(&group, &shared, &readerPoint, &own, mbedtls_ctr_drbg_random,
                                          &rng.drbg);
    if (ret == 0) {
        size_t written = 0;
        ret = mbedtls_ecp_point_write_binary(&group, &ownPoint, MBEDTLS_ECP_PF_UNCOMPRESSED, &written,
                                             publicKey, LOG_CRYPT_POINT_LEN);
        if (ret == 0 && written != LOG_CRYPT_POINT_LEN) ret = kErrEcpBufferTooSmall;
    }
    // Pads with leading zeros to 32 bytes, so the half used as wrapping key stays at bytes 16 to
    // 31 even when the coordinate is a small number.
    if (ret == 0) ret = mbedtls_mpi_write_binary(&shared, secret, kSecretLen);

    mbedtls_ecp_point_free(&readerPoint);
    mbedtls_ecp_point_free(&ownPoint);
    mbedtls_mpi_free(&shared); // big numbers are wiped on release
    mbedtls_mpi_free(&own);
    mbedtls_ecp_group_free(&group);
    return ret;
}

// Fresh random bytes: 64 bytes from a newly seeded DRBG, expanded through the key derivation.
INT32 LogCryptRandomKey(const BYTE label[LOG_CRYPT_LABEL_LEN], BYTE* output, UINT64 length)
{
    if (output == nullptr) return kErrMdBadInput;
    Drbg rng;
    Wiped<std::array<BYTE, kDrbgDraw>> seed;
    INT32 ret = rng.Seed(kSessionPersonalisation, sizeof(kSessionPersonalisation));
    if (ret != 0) return ret;
    // These two settings govern later reseeds, not the seeding just done. The four draws below
    // stay far under the interval of 10000, so no reseed takes place here.
    mbedtls_ctr_drbg_set_entropy_len(&rng.drbg, 32);
    mbedtls_ctr_drbg_set_reseed_interval(&rng.drbg, 10000);
    // Four draws of 16 bytes fill the 64-byte derivation key. A failed draw returns at once with
    // output untouched.
    for (UINT32 at = 0; at < kDrbgDraw; at += 16) {
        if ((ret = mbedtls_ctr_drbg_random(&rng.drbg, seed.value.data() + at, 16)) != 0) return ret;
    }
    return LogCryptKdf(seed.value.data(), label, output, length);
}

// AES-128-CBC with PKCS#7 padding through the cipher layer.
INT32 LogCryptAesCbcEncrypt(const BYTE iv[kIvLen], const BYTE key[16], const BYTE* input, UINT64 length,
                            BYTE* output, UINT64* outputLength)
{
    if (iv == nullptr || key == nullptr || input == nullptr || output == nullptr || outputLength == nullptr)
        return kErrCipherBadInput;
    // PKCS#7 adds 1 to 16 bytes, so 160 extra bytes cover the padding with room to spare.
    const UINT64 workLength = length + 160;
    auto* work = static_cast<BYTE*>(std::malloc(workLength));
    if (work == nullptr) return SEC_ERR_NO_MEMORY;
    mbedtls_cipher_context_t cipher;
    mbedtls_cipher_init(&cipher);
    INT32 ret = mbedtls_cipher_setup(&cipher, mbedtls_cipher_info_from_type(MBEDTLS_CIPHER_AES_128_CBC));
    if (ret == 0) ret = mbedtls_cipher_setkey(&cipher, key, 128, MBEDTLS_ENCRYPT);
    if (ret == 0) ret = mbedtls_cipher_set_padding_mode(&cipher, MBEDTLS_PADDING_PKCS7);
    size_t produced = 0;
    if (ret == 0)
        ret = mbedtls_cipher_crypt(&cipher, iv, kIvLen, input, static_cast<size_t>(length), work, &produced);
    mbedtls_cipher_free(&cipher); // wipes the key schedule
    // The caller's buffer is written only on success. No capacity is passed, so it must hold
    // (length / 16 + 1) * 16 bytes: the 48 bytes of session keys become 64.
    if (ret == 0) {
        std::memcpy(output, work, produced);
        *outputLength = produced;
    }
    mbedtls_platform_zeroize(work, static_cast<size_t>(workLength));
    std::free(work);
    return ret;
}

INT32 LogCryptHmacSha256(const BYTE key[32], const BYTE* data, UINT64 length, BYTE output[kMacLen])
{
    // The one-shot form frees its context, wiping the pads.
    return mbedtls_md_hmac(mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), key, 32, data,
                           static_cast<size_t>(length), output);
}

INT32 LogCryptSha256(const BYTE* data, UINT64 length, BYTE output[kDigestLen])
{
    // The final 0 selects SHA-256 rather than SHA-224.
    return mbedtls_sha256_ret(data, static_cast<size_t>(length), output, 0);
}

void LogCryptWipeAndFree(LogCryptContext* context)
{
    // The lock has to be deleted while its bytes are intact, so this comes before the wipe.
    if (context->lockReady != 0) DeleteCriticalSection(&context->lock);
    mbedtls_platform_zeroize(context, sizeof(*context));
    std::free(context);
}

} // namespace

INT32 LogCryptKdf(const BYTE key[64], const BYTE label[LOG_CRYPT_LABEL_LEN], BYTE* output, UINT64 length)
{
    // The limit keeps length * 8 inside its 32-bit field: 0x1FFFFFFF * 8 is 0xFFFFFFF8. A length
    // of 0 succeeds and writes nothing. If a later block fails, the earlier blocks are already in
    // output, so a caller must discard it on error.
    if (key == nullptr || label == nullptr || output == nullptr || length > 0x1FFFFFFF) return kErrMdBadInput;
    mbedtls_md_context_t md;
    mbedtls_md_init(&md);
    INT32 ret = mbedtls_md_setup(&md, mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), 1);
    // 4 + 22 + 4 = 30 bytes. The label's terminating zero is part of the MAC input, so a reader
    // must include it to derive the same bytes. Only the leading counter changes from block to
    // block.
    Wiped<std::array<BYTE, 4 + LOG_CRYPT_LABEL_LEN + 4>> message;
    Wiped<std::array<BYTE, kMacLen>> block;
    std::memcpy(message.value.data() + 4, label, LOG_CRYPT_LABEL_LEN);
    PutBe32(message.value.data() + 4 + LOG_CRYPT_LABEL_LEN, static_cast<UINT32>(length * 8));
    for (UINT64 done = 0, i = 1; ret == 0 && done < length; ++i) {
        PutBe32(message.value.data(), static_cast<UINT32>(i));
        ret = mbedtls_md_hmac_starts(&md, key, 64);
        if (ret == 0) ret = mbedtls_md_hmac_update(&md, message.value.data(), message.value.size());
        if (ret == 0) ret = mbedtls_md_hmac_finish(&md, block.value.data());
        if (ret == 0) {
            // A 48-byte request takes all 32 bytes of block 1 and 16 of block 2; a 16-byte IV
            // takes the first half of block 1.
            const UINT64 take = std::min<UINT64>(kMacLen, length - done);
            std::memcpy(output + done, block.value.data(), static_cast<size_t>(take));
            done += take;
        }
    }
    mbedtls_md_free(&md);
    return ret;
}

LogCryptContext* LogCryptCreate()
{
    Wiped<std::array<BYTE, LOG_CRYPT_POINT_LEN>> readerKey;
    Wiped<std::array<char, LOG_CRYPT_LABEL_LEN>> label; // zero-terminated by construction
    // Both settings are read before anything is allocated, so this exit has nothing to release
    // beyond the self-wiping buffers.
    if (SecSettingReadBinary(SEC_SETTING_LOG_READER_KEY, readerKey.value.data(), LOG_CRYPT_POINT_LEN) != 0 ||
        SecSettingReadText(SEC_SETTING_LOG_KDF_LABEL, label.value.data(), LOG_CRYPT_LABEL_LEN - 1) != 0) {
        SEC_LOG(0, "log line encryption is not configured: no encoder is created");
        return nullptr;
    }

    // The zeroed memory keeps lockReady and wrappedLength at 0 until the parts they describe
    // exist.
    auto* context = static_cast<LogCryptContext*>(std::calloc(1, sizeof(LogCryptContext)));
    if (context == nullptr) return nullptr;
    InitializeCriticalSection(&context->lock);
    context->lockReady = 1;
    std::memcpy(context->label, label.value.data(), LOG_CRYPT_LABEL_LEN);

    Wiped<std::array<BYTE, kSecretLen>> secret;
    Wiped<std::array<BYTE, kSessionKeysLen>> sessionKeys;
    INT32 ret = LogCryptEcdhGenerate(readerKey.value.data(), context->publicKey, secret.value.data());
    if (ret == 0) ret = LogCryptRandomKey(context->label, sessionKeys.value.data(), kSessionKeysLen);
    // Bytes 0 to 15 become the AES key and bytes 16 to 47 the HMAC key. The wrapping IV is drawn
    // straight into the front of wrapped, so it travels with the ciphertext stored after it.
    if (ret == 0) {
        std::memcpy(context->aesKey, sessionKeys.value.data(), sizeof(context->aesKey));
        std::memcpy(context->hmacKey, sessionKeys.value.data() + sizeof(context->aesKey),
                    sizeof(context->hmacKey));
        ret = LogCryptRandomKey(context->label, context->wrapped, kIvLen);
    }
    UINT64 wrappedCipher = 0;
    if (ret == 0) {
        // The key-encryption key is the second half of the shared secret.
        ret = LogCryptAesCbcEncrypt(context->wrapped, secret.value.data() + 16, sessionKeys.value.data(),
                                    kSessionKeysLen, context->wrapped + kIvLen, &wrappedCipher);
    }
    // 16 bytes of IV and 64 of ciphertext must make exactly 80, the size on which the record
    // layout is built.
    if (ret == 0 && wrappedCipher + kIvLen != LOG_CRYPT_WRAPPED_LEN) ret = SEC_ERR_AES_ENCRYPT;
    // One exit for all failed steps: the caller gets either a complete encoder or NULL, and keys
    // already stored are wiped.
    if (ret != 0) {
        SEC_LOG(0, "log line encryption set-up failed, error: -0x%x", static_cast<unsigned>(-ret));
        LogCryptWipeAndFree(context);
        return nullptr;
    }
    context->wrappedLength = LOG_CRYPT_WRAPPED_LEN;
    return context;
}

// The record and its text are built in buffers of their own and output is written at the very end,
// so output may share memory with data. The encoder itself is not changed.
INT32 LogCryptEncryptLine(LogCryptContext* encoder, const void* data, UINT64 length, void* output,
                          UINT64* outputLength)
{
    if (outputLength != nullptr && (encoder == nullptr || output == nullptr)) *outputLength = 0;
    if (encoder == nullptr || output == nullptr || outputLength == nullptr) return SEC_ERR_INVALID_PARAM;
    // The capacity must be saved before the same variable is cleared; after that, each failing
    // exit leaves a length of 0.
    const UINT64 capacity = *outputLength;
    *outputLength = 0;
    if (data == nullptr && length != 0) return SEC_ERR_INVALID_PARAM;
    // The ciphertext length must fit its 4-byte field.
    if (length > 0xFFFFFFFFull - 16) return SEC_ERR_DATA_LENGTH;

    const UINT64 W = encoder->wrappedLength;
    // Padding is always added, so a multiple of 16 gains a whole block. A 200-byte line gives c =
    // 208, a 455-byte record and 4 * (457 / 3) = 608 characters; a capacity of 607 is refused. The
    // largest accepted length, 0xFFFFFFEF, gives c = 0xFFFFFFF0, which still fits four bytes.
    const UINT64 c = (length / 16 + 1) * 16;
    const UINT64 recordLength = RecordLength(c);
    const UINT64 textLength = 4 * ((recordLength + 2) / 3);
    if (capacity < recordLength - kDigestLen || capacity < textLength) return SEC_ERR_BUFFER_TOO_SMALL;

    auto* record = static_cast<BYTE*>(std::malloc(recordLength));
    if (record == nullptr) return SEC_ERR_NO_MEMORY;
    // The extra byte is for the terminating zero that mbedtls_base64_encode writes and insists on
    // having room for. It is neither counted in written nor copied out.
    auto* text = static_cast<BYTE*>(std::malloc(textLength + 1));
    if (text == nullptr) {
        std::free(record);
        return SEC_ERR_NO_MEMORY;
    }

    record[0] = 0xF0;
    record[1] = 0x01;
    PutBe32(record + 2, LOG_CRYPT_POINT_LEN);
    std::memcpy(record + 6, encoder->publicKey, LOG_CRYPT_POINT_LEN);
    PutBe32(record + 71, static_cast<UINT32>(W));
    std::memcpy(record + 75, encoder->wrapped, static_cast<size_t>(W));
    // For an empty line (W = 80, c = 16) the IV starts at 159, the ciphertext at 179, the MAC at
    // 199 and the digest at 231, and the record ends at 263.
    PutBe32(record + 75 + W, kIvLen);
    BYTE* iv = record + 79 + W;
    BYTE* cipherText = record + 99 + W;
    static const BYTE kEmpty[1] = {0};
    // The cipher helper refuses a NULL input, so an empty line points at a dummy byte instead. It
    // still yields one block, made of padding alone.
    const BYTE* line = length != 0 ? static_cast<const BYTE*>(data) : kEmpty;

    UINT64 produced = 0;
    INT32 ret = LogCryptRandomKey(encoder->label, iv, kIvLen);
    if (ret == 0) ret = LogCryptAesCbcEncrypt(iv, encoder->aesKey, line, length, cipherText, &produced);
    // The offsets of the later fields were computed from c in advance, so any other size would put
    // them in the wrong place.
    if (ret == 0 && produced != c) ret = SEC_ERR_AES_ENCRYPT;
    if (ret == 0) {
        PutBe32(record + 95 + W, static_cast<UINT32>(c));
        PutBe32(record + 99 + W + c, kMacLen);
        ret = LogCryptHmacSha256(encoder->hmacKey, cipherText, c, record + 103 + W + c);
    }
    // Must come after the MAC is in place, because the digest covers it along with everything else
    // before offset 135 + W + c.
    if (ret == 0) ret = LogCryptSha256(record, 135 + W + c, record + 135 + W + c);
    size_t written = 0;
    if (ret == 0)
        ret = mbedtls_base64_encode(text, static_cast<size_t>(textLength + 1), &written, record,
                                    static_cast<size_t>(recordLength));
    if (ret == 0 && written <= capacity) {
        std::memcpy(output, text, written);
        *outputLength = written;
    } else if (ret == 0) {
        ret = SEC_ERR_BUFFER_TOO_SMALL;
    }
    std::free(text);
    std::free(record);
    return ret;
}

void LogCryptDestroy(LogCryptContext** encoder)
{
    if (encoder == nullptr || *encoder == nullptr) return;
    LogCryptWipeAndFree(*encoder);
    *encoder = nullptr;
}
