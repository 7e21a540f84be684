// SHA-256, HMAC-SHA-256 and the encrypt-then-MAC record of a buffer, over mbedTLS.
#include "seclibs/sourceall/sourcecode/seccipher.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "mbedtls/aes.h"
#include "mbedtls/cipher.h"
#include "mbedtls/md.h"
#include "mbedtls/platform_util.h"
#include "mbedtls/sha256.h"
#include "platform/crc32.h"
#include "platform/endian.h"
#include "seclibs/sourceall/sourcecode/seccommon.h"
#include "seclibs/sourceall/sourcecode/secsettings.h"

namespace {

constexpr UINT32 kAesBlock = 16;
constexpr UINT32 kSha256Len = 32;
constexpr UINT32 kWhiteZeroPad = 48;

// Wipes a block of key material when it goes out of scope.
template <class T> struct Wiped {
    // The zero start value matters beyond tidiness: the zero run in keyInput and the zero tail of
    // the 16-byte MAC key are never written explicitly.
    T value{};
    Wiped() = default;
    Wiped(const Wiped&) = delete;
    Wiped& operator=(const Wiped&) = delete;
    ~Wiped() { mbedtls_platform_zeroize(&value, sizeof(value)); }
};

BYTE RotateLeft8(BYTE value, unsigned amount)
{
    amount &= 7u;
    // The shift works on a promoted int, so the cast drops the bits above the byte: 0x81 rotated
    // by 1 is 0x102 | 0x01, cut to 0x03.
    return amount == 0 ? value : static_cast<BYTE>((value << amount) | (value >> (8u - amount)));
}

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}
bool IsUpper(char c)
{
    return c >= 'A' && c <= 'Z';
}

} // namespace

INT32 SecSha256(const BYTE* input, UINT64 length, BYTE output[32])
{
    SEC_LOG(4, "=> SecSha256");
    // An empty input is refused even though SHA-256 is defined for it, so callers must handle a
    // zero length themselves.
    if (input == nullptr || length == 0 || output == nullptr) {
        SEC_LOG(4, "[FAILED] Input parameters invalid. input:0x%p, ilen:%d, output:0x%p.", input,
                static_cast<int>(length), output);
        SEC_LOG(4, "<= SecSha256 %s with ret:0x%X.", "FAILED", static_cast<unsigned>(SEC_ERR_INVALID_PARAM));
        return SEC_ERR_INVALID_PARAM;
    }
    // The final 0 selects SHA-256; 1 would select SHA-224.
    INT32 ret = mbedtls_sha256_ret(input, static_cast<size_t>(length), output, 0);
    SEC_LOG(4, "<= SecSha256 %s with ret:0x%X.", ret == 0 ? "OK" : "FAILED", static_cast<unsigned>(ret));
    return ret;
}

INT32 SecHmacSha256(const BYTE* key, UINT64 keyLength, const BYTE* input, UINT64 inputLength, BYTE output[32])
{
    SEC_LOG(4, "=> SecHmacSha256");
    if (key == nullptr || keyLength == 0 || input == nullptr || inputLength == 0 || output == nullptr) {
        SEC_LOG(4,
                "[FAILED] Input parameters invalid. key:0x%p, keylen:%d, input:0x%p, ilen:%d, output:0x%p.",
                key, static_cast<int>(keyLength), input, static_cast<int>(inputLength), output);
        SEC_LOG(4, "<= SecHmacSha256 %s with ret:0x%X.", "FAILED",
                static_cast<unsigned>(SEC_ERR_INVALID_PARAM));
        return SEC_ERR_INVALID_PARAM;
    }
    mbedtls_md_context_t md;
    mbedtls_md_init(&md);
    // The final 1 makes setup allocate the HMAC pads, which the hmac calls below need.
    INT32 ret = mbedtls_md_setup(&md, mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), 1);
    if (ret != 0) {
        SEC_LOG(4, "[FAILED] md hmac calculate failed. err ret:0x%x.", static_cast<unsigned>(ret));
        // Setup failures of all kinds are reported to the caller as this one code; the original
        // code appears only in the log.
        ret = MBEDTLS_ERR_MD_ALLOC_FAILED;
    } else {
        ret = mbedtls_md_hmac_starts(&md, key, static_cast<size_t>(keyLength));
        // The first failing step stays in ret and skips the later ones, while the context is still
        // freed below.
        if (ret == 0) ret = mbedtls_md_hmac_update(&md, input, static_cast<size_t>(inputLength));
        if (ret == 0) ret = mbedtls_md_hmac_finish(&md, output);
    }
    // Frees the context and wipes its inner and outer pads.
    mbedtls_md_free(&md);
    SEC_LOG(4, "<= SecHmacSha256 %s with ret:0x%X.", ret == 0 ? "OK" : "FAILED", static_cast<unsigned>(ret));
    return ret;
}

// Reads and checks the settings one after another and stops at the first failure. The salt and
// material may then be partly filled, so they are usable only after a return of 0.
INT32 SecWhiteLoadSettings(char salt[SEC_WHITE_SALT_LEN], SecWhiteMaterial* material)
{
    if (salt == nullptr || material == nullptr) return SEC_ERR_INVALID_PARAM;
    INT32 ret = SecSettingReadText(SEC_SETTING_WHITE_SALT, salt, SEC_WHITE_SALT_LEN);
    if (ret != 0) return ret;
    for (UINT32 i = 0; i < SEC_WHITE_SALT_LEN; ++i) {
        // Positions 0 to 2 take digits and 3 to 8 take capitals, so 123ABCDEF passes and 12AABCDEF
        // fails at position 2.
        if (i < 3 ? !IsDigit(salt[i]) : !IsUpper(salt[i]))
            return SecSettingReject(SEC_SETTING_WHITE_SALT,
                                    "three digits followed by six upper-case letters");
    }
    ret = SecSettingReadText(SEC_SETTING_WHITE_SEED, material->seed, sizeof(material->seed));
    if (ret != 0) return ret;
    ret = SecSettingReadBinary(SEC_SETTING_WHITE_ROTATIONS, material->rotations, sizeof(material->rotations));
    if (ret != 0) return ret;
    for (BYTE amount : material->rotations) {
        // RotateLeft8 would silently reduce 9 to 1, so larger amounts have to be stopped here.
        if (amount > 7) return SecSettingReject(SEC_SETTING_WHITE_ROTATIONS, "24 rotation amounts of 0 to 7");
    }
    ret = SecSettingReadText(SEC_SETTING_WHITE_MAC_KEY, material->macKey, sizeof(material->macKey));
    if (ret != 0) return ret;
    for (char c : material->macKey) {
        if (!IsDigit(c)) return SecSettingReject(SEC_SETTING_WHITE_MAC_KEY, "six digits");
    }
    DWORD filler = 0;
    ret = SecSettingReadDword(SEC_SETTING_WHITE_FILLER, &filler);
    if (ret != 0) return ret;
    // The range is checked before narrowing; otherwise 0x100 would turn into a filler of 0.
    if (filler > 0xFF) return SecSettingReject(SEC_SETTING_WHITE_FILLER, "a byte value of 0 to 255");
    material->filler = static_cast<BYTE>(filler);
    return SecSettingReadBinary(SEC_SETTING_WHITE_AES, material->aes, sizeof(material->aes));
}

void SecWhiteKeyPartHash(const BYTE input[3], BYTE output[2])
{
    Wiped<std::array<BYTE, kSha256Len>> digest;
    mbedtls_sha256_context sha;
    mbedtls_sha256_init(&sha);
    mbedtls_sha256_starts_ret(&sha, 0);
    mbedtls_sha256_update_ret(&sha, input, 3);
    mbedtls_sha256_finish_ret(&sha, digest.value.data());
    mbedtls_sha256_free(&sha); // wipes the hash state
    output[0] = digest.value[0];
    output[1] = digest.value[1];
}

void SecWhiteKeyPartCipher(const SecWhiteMaterial* material, const BYTE input[3], BYTE output[2],
                           UINT32 index)
{
    // Indexed by the part number, so the order of the rows determines the key bytes; changing it
    // changes every derived key.
    static constexpr struct {
        int mode;
        unsigned bits;
    } kOps[4] = {{MBEDTLS_AES_DECRYPT, 128},
                 {MBEDTLS_AES_ENCRYPT, 128},
                 {MBEDTLS_AES_DECRYPT, 256},
                 {MBEDTLS_AES_ENCRYPT, 192}};
    Wiped<std::array<BYTE, kAesBlock>> block;
    Wiped<std::array<BYTE, kAesBlock>> result;
    // The fill has to come first, because the three input bytes then overwrite the start of the
    // block.
    std::memset(block.value.data(), material->filler, kAesBlock);
    std::memcpy(block.value.data(), input, 3);

    const auto& op = kOps[index & 3u];
    mbedtls_aes_context aes;
    mbedtls_aes_init(&aes);
    // AES decryption needs its own key schedule, so the setup call must match the mode later
    // passed to the block operation. It reads 16, 24 or 32 bytes of the AES material according to
    // the bit count.
    int ret = op.mode == MBEDTLS_AES_ENCRYPT ? mbedtls_aes_setkey_enc(&aes, material->aes, op.bits)
                                             : mbedtls_aes_setkey_dec(&aes, material->aes, op.bits);
    if (ret == 0) ret = mbedtls_aes_crypt_ecb(&aes, op.mode, block.value.data(), result.value.data());
    mbedtls_aes_free(&aes); // wipes the round keys
    output[0] = result.value[0];
    output[1] = result.value[1];
}

// Splits the 24-byte table into eight groups of three bytes and turns each into two key bytes.
// Groups 0 and 7 go through SHA-256, groups 1 to 4 through AES, group 5 through HMAC and group 6
// through a CRC. The material must already have passed the checks of SecWhiteLoadSettings.
void SecWhiteKeyBuild(const SecWhiteMaterial* material, BYTE key[SEC_WHITE_KEY_LEN])
{
    Wiped<std::array<BYTE, 24>> table;
    // The six seed characters repeat four times with different rotations. At i = 7 the character
    // is seed[1]; if it is 'A' (0x41) and the rotation is 3, the table byte is 0x08 | 0x02 = 0x0A.
    for (UINT32 i = 0; i < table.value.size(); ++i)
        table.value[i] = RotateLeft8(static_cast<BYTE>(material->seed[i % 6]), material->rotations[i]);
    const BYTE* t = table.value.data();

    SecWhiteKeyPartHash(t + 0, key + 0);
    // Step i reads three table bytes and writes two key bytes: i = 2 reads table bytes 9 to 11 and
    // writes key bytes 6 and 7.
    for (UINT32 i = 0; i < 4; ++i)
        SecWhiteKeyPartCipher(material, t + 3 + 3 * i, key + 2 + 2 * i, i);

    Wiped<std::array<BYTE, 16>> macKey;
    // Copies six characters; the other ten bytes keep their initial zeros and are passed as part
    // of the key.
    std::memcpy(macKey.value.data(), material->macKey, sizeof(material->macKey));
    Wiped<std::array<BYTE, kSha256Len>> mac;
    mbedtls_md_hmac(mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), macKey.value.data(), macKey.value.size(),
                    t + 15, 3, mac.value.data());
    key[10] = mac.value[0];
    key[11] = mac.value[1];

    UINT32 crc = platform::Crc32MsbUpdate(0xFFFFFFFFu, t + 18, 3);
    // Takes the upper half of the CRC, high byte first: 0x12345678 gives 0x12 and 0x34.
    key[12] = static_cast<BYTE>(crc >> 24);
    key[13] = static_cast<BYTE>(crc >> 16);

    SecWhiteKeyPartHash(t + 21, key + 14);
}

namespace {

// The state of one SecWhiteEncrypt call; every secret is wiped and every context freed on exit.
struct WhiteEncryptState {
    Wiped<std::array<char, SEC_WHITE_SALT_LEN>> salt;
    Wiped<SecWhiteMaterial> material;
    Wiped<std::array<BYTE, SEC_WHITE_KEY_LEN>> baseKey;
    // 13 bytes hashed for the IV: the 4-byte length, then the salt.
    Wiped<std::array<BYTE, 4 + SEC_WHITE_SALT_LEN>> ivInput;
    Wiped<std::array<BYTE, kSha256Len>> h1;
    // 80 bytes hashed for the record key: 16 of IV, 48 of zeros and 16 of base key. The IV is
    // built in place at its start.
    Wiped<std::array<BYTE, SEC_WHITE_IV_LEN + kWhiteZeroPad + SEC_WHITE_KEY_LEN>> keyInput;
    Wiped<std::array<BYTE, kSha256Len>> key;
    // Holds the output of one cipher step, so no step may be given more than one block.
    Wiped<std::array<BYTE, kAesBlock>> block;
    mbedtls_cipher_context_t cipher;
    mbedtls_md_context_t md;

    WhiteEncryptState()
    {
        // Both contexts are initialised before anything can fail, which lets the destructor free
        // them after any early return, even one before their setup.
        mbedtls_cipher_init(&cipher);
        mbedtls_md_init(&md);
    }
    ~WhiteEncryptState()
    {
        // The contexts are freed in the destructor body; the wiped members are cleared afterwards,
        // when they are themselves destroyed.
        mbedtls_cipher_free(&cipher);
        mbedtls_md_free(&md);
        SEC_LOG(4, "<= NarvexDataAesEncrypt");
    }
};

} // namespace

// Checks the capacity, derives the IV and record key, then encrypts block by block while feeding
// the MAC. The IV depends on the length and salt alone, so equal input under equal settings gives
// an equal record. The input and output must not overlap, because the IV is written to the output
// before any input is read.
INT32 SecWhiteEncrypt(const BYTE* input, UINT32 length, BYTE* output, UINT32* outputLength)
{
    SEC_LOG(4, "=> NarvexDataAesEncrypt pData:0x%p, pDataEncrypted:0x%p, pDataEncryptedLength:0x%p.", input,
            output, outputLength);
    // Created before the parameter check so that the exit log line appears on that path too.
    WhiteEncryptState st;
    if (input == nullptr || output == nullptr || outputLength == nullptr) {
        SEC_LOG(4, "Invalid parameters");
        return SEC_ERR_INVALID_PARAM;
    }
    const UINT32 capacity = *outputLength;
    SEC_LOG(4, "Input data length:%d. Output buffer length:%d.", static_cast<int>(length),
            static_cast<int>(capacity));

    // The 64-bit arithmetic keeps a length near 0xFFFFFFFF from wrapping. A length of 20 gives 32
    // ciphertext bytes and an 80-byte record; 16 also gives 32, since padding adds a whole block,
    // and 0 gives 16.
    const UINT64 cipherLength = (static_cast<UINT64>(length) / kAesBlock + 1) * kAesBlock;
    const UINT64 recordLength = SEC_WHITE_IV_LEN + cipherLength + SEC_WHITE_MAC_LEN;
    // Passing this test also proves that the record length fits 32 bits, which the final cast and
    // the loop's 32-bit offset depend on.
    if (recordLength > capacity) {
        SEC_LOG(4, "pDataEncryptedLength too small, no enough out memory.\n");
        return SEC_ERR_BUFFER_TOO_SMALL;
    }

    INT32 ret = SecWhiteLoadSettings(st.salt.value.data(), &st.material.value);
    if (ret != 0) {
        SEC_LOG(4, "buffer encryption key material is not configured");
        return ret;
    }
    SecWhiteKeyBuild(&st.material.value, st.baseKey.value.data());

    const mbedtls_cipher_info_t* info = mbedtls_cipher_info_from_type(MBEDTLS_CIPHER_AES_128_CBC);
    if (info == nullptr) {
        SEC_LOG(4, "Cipher MBEDTLS_CIPHER_AES_128_CBC not found\n");
        return SEC_ERR_INVALID_PARAM;
    }
    if ((ret = mbedtls_cipher_setup(&st.cipher, info)) != 0) {
        SEC_LOG(4, "mbedtls_cipher_setup failed\n");
        return ret;
    }
    // Must follow the cipher setup, since the padding mode is checked against the cipher chosen
    // there.
    if ((ret = mbedtls_cipher_set_padding_mode(&st.cipher, MBEDTLS_PADDING_PKCS7)) != 0) {
        SEC_LOG(4, "mbedtls_cipher_set_padding_mode failed:0x%x. \n", static_cast<unsigned>(ret));
        return ret;
    }
    if ((ret = mbedtls_md_setup(&st.md, mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), 1)) != 0) {
        SEC_LOG(4, "mbedtls_md_setup() returned -0x%04x\n", static_cast<unsigned>(-ret));
        return MBEDTLS_ERR_MD_ALLOC_FAILED;
    }

    // IV: from the length and the salt only, with the length's low nibble in its last byte.
    BYTE* iv = st.keyInput.value.data();
    // The fixed byte order makes the IV independent of the machine's own.
    platform::StoreLe32(st.ivInput.value.data(), length);
    std::memcpy(st.ivInput.value.data() + 4, st.salt.value.data(), SEC_WHITE_SALT_LEN);
    if ((ret = mbedtls_sha256_ret(st.ivInput.value.data(), st.ivInput.value.size(), st.h1.value.data(), 0)) !=
        0)
        return ret;
    std::memcpy(iv, st.h1.value.data(), SEC_WHITE_IV_LEN);
    // For length 20 (0x14) and a hash byte of 0xAB the last IV byte is 0xA4.
    iv[15] = static_cast<BYTE>((st.h1.value[15] & 0xF0u) | (length & 0x0Fu));
    std::memcpy(output, iv, SEC_WHITE_IV_LEN);

    // K = SHA-256(IV ‖ 48 zero bytes ‖ B); keyInput already holds the IV and zeros.
    std::memcpy(st.keyInput.value.data() + SEC_WHITE_IV_LEN + kWhiteZeroPad, st.baseKey.value.data(),
                SEC_WHITE_KEY_LEN);
    // From here on the base key is needed only as part of keyInput, so this copy is wiped early.
    mbedtls_platform_zeroize(st.baseKey.value.data(), st.baseKey.value.size());
    if ((ret = mbedtls_sha256_ret(st.keyInput.value.data(), st.keyInput.value.size(), st.key.value.data(),
                                  0)) != 0)
        return ret;

    // The HMAC takes all 32 key bytes, whereas the cipher below takes the first 16.
    if ((ret = mbedtls_md_hmac_starts(&st.md, st.key.value.data(), st.key.value.size())) != 0) return ret;
    if ((ret = mbedtls_cipher_setkey(&st.cipher, st.key.value.data(), 128, MBEDTLS_ENCRYPT)) != 0) {
        SEC_LOG(4, "mbedtls_cipher_setkey() returned error\n");
        return ret;
    }
    if ((ret = mbedtls_cipher_set_iv(&st.cipher, output, SEC_WHITE_IV_LEN)) != 0) {
        SEC_LOG(4, "mbedtls_cipher_set_iv() returned error\n");
        return ret;
    }
    // Clears any buffered partial block before the first update.
    if ((ret = mbedtls_cipher_reset(&st.cipher)) != 0) {
        SEC_LOG(4, "mbedtls_cipher_reset() returned error\n");
        return ret;
    }

    // Each ciphertext block goes to the MAC as soon as it is produced.
    BYTE* out = output + SEC_WHITE_IV_LEN;
    UINT64 written = 0;
    for (UINT32 offset = 0; offset < length; offset += kAesBlock) {
        // A length of 20 gives chunks of 16 and 4. The first yields a block, the second is held
        // back by the cipher and yields nothing until the finish call.
        const size_t chunk = std::min<size_t>(kAesBlock, length - offset);
        size_t produced = 0;
        if ((ret = mbedtls_cipher_update(&st.cipher, input + offset, chunk, st.block.value.data(),
                                         &produced)) != 0) {
            SEC_LOG(4, "mbedtls_cipher_update() returned error\n");
            return ret;
        }
        if (produced != 0) {
            if ((ret = mbedtls_md_hmac_update(&st.md, st.block.value.data(), produced)) != 0) return ret;
            std::memcpy(out + written, st.block.value.data(), produced);
            written += produced;
        }
    }
    size_t produced = 0;
    // Pads and encrypts the last block: 12 bytes of 0x0C for a length of 20, or a whole block of
    // 0x10 when the length is a multiple of 16, including 0.
    if ((ret = mbedtls_cipher_finish(&st.cipher, st.block.value.data(), &produced)) != 0) {
        SEC_LOG(4, "mbedtls_cipher_finish() returned error\n");
        return ret;
    }
    if ((ret = mbedtls_md_hmac_update(&st.md, st.block.value.data(), produced)) != 0) return ret;
    std::memcpy(out + written, st.block.value.data(), produced);
    written += produced;
    // Confirms the ciphertext size computed at the start, so the 32-byte tag lands directly behind
    // it and inside the checked capacity.
    if (written != cipherLength) return SEC_ERR_AES_ENCRYPT;

    // The tag is written straight into the output; the caller's length is updated only after this
    // succeeds.
    if ((ret = mbedtls_md_hmac_finish(&st.md, out + written)) != 0) return ret;
    *outputLength = static_cast<UINT32>(recordLength);
    return 0;
}
