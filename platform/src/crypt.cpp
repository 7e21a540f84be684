/*
 * Provides a small part of the Windows CryptoAPI on POSIX and mbedTLS: provider handles that give
 * access to random bytes, and sealing of data under a key kept in a file. Sealing encrypts the
 * data and then authenticates the whole blob; opening checks the authentication before it
 * decrypts. Both load the key from the file on each call and wipe their copy on return. Failures
 * set the last error through one helper. Sealed and opened buffers come from the C heap and are
 * released with LocalFree.
 */
#include "platform/crypt.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>

#include "mbedtls/cipher.h"
#include "mbedtls/md.h"
#include "platform/debug.h"
#include "platform/endian.h"
#include "platform/memory.h"
#include "platform/path.h"

namespace {

// ---------------------------------------------------------------------------------------------
// Provider handles

std::mutex gProviderLock;
// The handles now open. A handle carries no state beyond its membership here; gProviderLock guards
// both this set and the counter below.
std::unordered_set<HCRYPTPROV> gProviders;
// Counts up and does not take back released values, so a stale handle is refused rather than
// matching a newer provider.
HCRYPTPROV gNextProvider = 0x1000;

// Returns false so that callers can set the error and return in one statement; it converts to
// FALSE in the BOOL functions.
bool CryptFail(DWORD error)
{
    SetLastError(error);
    return false;
}

bool ProviderKnown(HCRYPTPROV provider)
{
    std::lock_guard guard(gProviderLock);
    return gProviders.count(provider) != 0;
}

// Fills the buffer from the kernel's random source.
bool RandomFill(BYTE* buffer, std::size_t length)
{
    std::size_t done = 0;
    while (done < length) {
        // May deliver fewer bytes than asked, hence the loop and the offset; an interrupted call
        // is simply repeated.
        const ssize_t got = ::getrandom(buffer + done, length - done, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        done += static_cast<std::size_t>(got);
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// The machine key

constexpr std::size_t kMachineKeySize = 64;
constexpr std::size_t kCipherKeySize = 32; // the first half: AES-256; the second: the HMAC key

// Holds both keys in one buffer. The destructor wipes it, so early returns need no cleanup of
// their own.
struct MachineKey {
    std::array<BYTE, kMachineKeySize> bytes{};
    ~MachineKey() { platform::SecureZero(bytes.data(), bytes.size()); }
    const BYTE* cipherKey() const { return bytes.data(); }
    const BYTE* macKey() const { return bytes.data() + kCipherKeySize; }
};

void KeyDebug(const std::string& path, const std::string& why)
{
    OutputDebugStringA(("machine key " + path + ": " + why + "\n").c_str());
}

// Reads an existing key file; false (with a debugger line) when it is missing or refused.
bool KeyRead(const std::string& path, MachineKey& key, bool* missing)
{
    *missing = false;
    // O_NOFOLLOW makes a symbolic link at the final name fail with an error other than ENOENT, so
    // it counts as refused, not as missing.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        *missing = errno == ENOENT;
        // A missing file is normal on first use and stays silent; the caller then creates it.
        if (!*missing) KeyDebug(path, std::strerror(errno));
        return false;
    }
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0;
    if (!ok) KeyDebug(path, std::strerror(errno));
    // Checks the opened descriptor rather than the path, so the file examined is the file read.
    // Mode 0600 passes; 0640 fails because 0640 & 077 is 040.
    if (ok && (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0 ||
               st.st_size != static_cast<off_t>(kMachineKeySize))) {
        ok = false;
        KeyDebug(path, "refused: not a 64-byte regular file of this user, closed to others");
    }
    std::size_t done = 0;
    while (ok && done < kMachineKeySize) {
        const ssize_t got = ::read(fd, key.bytes.data() + done, kMachineKeySize - done);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            ok = false;
            KeyDebug(path, got == 0 ? "short read" : std::strerror(errno));
        }
        if (got > 0) done += static_cast<std::size_t>(got);
    }
    ::close(fd);
    return ok;
}

// Creates the key file: a complete temporary file linked under the key's name, so that two
// writers never both install a key and a half-written key is never seen.
bool KeyCreate(const std::string& path)
{
    MachineKey fresh;
    if (!RandomFill(fresh.bytes.data(), fresh.bytes.size())) {
        KeyDebug(path, "no random bytes");
        return false;
    }
    // Sits beside the key file, because a hard link cannot cross file systems.
    std::string temporary = path + ".XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        KeyDebug(path, std::strerror(errno));
        return false;
    }
    int error = ::fchmod(fd, 0600) != 0 ? errno : 0;
    std::size_t done = 0;
    while (error == 0 && done < kMachineKeySize) {
        const ssize_t w = ::write(fd, fresh.bytes.data() + done, kMachineKeySize - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) error = w == 0 ? EIO : errno;
        if (w > 0) done += static_cast<std::size_t>(w);
    }
    // Flushes the contents before the link gives them the key's name. The link does not replace an
    // existing file, unlike a rename, so a key already in use survives.
    if (error == 0 && ::fsync(fd) != 0) error = errno;
    if (::close(fd) != 0 && error == 0) error = errno;
    // Another writer that got there first wins; its key is read below.
    if (error == 0 && ::link(temporary.c_str(), path.c_str()) != 0 && errno != EEXIST) error = errno;
    ::unlink(temporary.c_str());
    if (error != 0) KeyDebug(path, std::strerror(error));
    return error == 0;
}

// Creates a key only when none exists. A refused file is left alone, since blobs sealed under its
// key could not be opened with a new one. The second read picks up whichever writer's key was
// installed.
bool KeyLoad(MachineKey& key)
{
    const std::optional<std::string> path = platform::MapPath(u"machine.key"); // creates the root
    if (!path) return CryptFail(ERROR_ACCESS_DENIED);
    bool missing = false;
    if (KeyRead(*path, key, &missing)) return true;
    if (missing && KeyCreate(*path) && KeyRead(*path, key, &missing)) return true;
    return CryptFail(ERROR_ACCESS_DENIED);
}

// ---------------------------------------------------------------------------------------------
// The sealed blob

constexpr BYTE kMagic[4] = {'D', 'S', 'B', '1'};
constexpr std::size_t kIvSize = 16;
constexpr std::size_t kMacSize = 32;
constexpr std::size_t kHeadSize = 8; // magic, description length

// Uses only the second half of the machine key, keeping authentication and encryption keys
// separate.
bool Hmac(const MachineKey& key, const BYTE* data, std::size_t length, BYTE out[kMacSize])
{
    return mbedtls_md_hmac(mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), key.macKey(), kCipherKeySize, data,
                           length, out) == 0;
}

// AES-256-CBC with PKCS#7 padding; false on any failure (a bad padding included).
bool Cipher(const MachineKey& key, mbedtls_operation_t operation, const BYTE* iv, const BYTE* input,
            std::size_t length, BYTE* output, std::size_t* outputLength)
{
    mbedtls_cipher_context_t context;
    // Must precede the chain below, so that the free is valid whichever step fails.
    mbedtls_cipher_init(&context);
    bool ok =
        mbedtls_cipher_setup(&context, mbedtls_cipher_info_from_type(MBEDTLS_CIPHER_AES_256_CBC)) == 0 &&
        mbedtls_cipher_setkey(&context, key.cipherKey(), 256, operation) == 0 &&
        mbedtls_cipher_set_padding_mode(&context, MBEDTLS_PADDING_PKCS7) == 0 &&
        mbedtls_cipher_crypt(&context, iv, kIvSize, input, length, output, outputLength) == 0;
    mbedtls_cipher_free(&context);
    return ok;
}

// Looks at all bytes without stopping at the first difference, so the running time does not reveal
// where a mismatch lies.
bool SameBytes(const BYTE* a, const BYTE* b, std::size_t length)
{
    BYTE difference = 0;
    for (std::size_t i = 0; i < length; ++i)
        difference = static_cast<BYTE>(difference | (a[i] ^ b[i]));
    return difference == 0;
}

// Counts UTF-16 text without its terminator: "ab" gives 4, null or empty gives 0.
std::size_t DescriptionBytes(LPCWSTR description)
{
    std::size_t characters = 0;
    while (description != nullptr && description[characters] != 0)
        ++characters;
    return characters * 2;
}

} // namespace

// Ignores the container name, and treats the accepted flags alike: every success yields a fresh
// handle. The flags are compared whole, so a combination of them is refused.
BOOL CryptAcquireContextW(HCRYPTPROV* provider, LPCWSTR, LPCWSTR providerName, DWORD providerType,
                          DWORD flags)
{
    if (provider == nullptr) return CryptFail(ERROR_INVALID_PARAMETER);
    if (providerName != nullptr) return CryptFail(NTE_PROV_TYPE_NOT_DEF);
    if (providerType != PROV_RSA_FULL) return CryptFail(NTE_BAD_PROV_TYPE);
    if (flags != 0 && flags != CRYPT_NEWKEYSET && flags != CRYPT_VERIFYCONTEXT)
        return CryptFail(NTE_BAD_FLAGS);
    std::lock_guard guard(gProviderLock);
    *provider = gNextProvider++;
    gProviders.insert(*provider);
    return TRUE;
}

BOOL CryptGenRandom(HCRYPTPROV provider, DWORD length, BYTE* buffer)
{
    // Comes before the length test, so an unknown handle fails even when no bytes are asked for.
    if (!ProviderKnown(provider)) return CryptFail(ERROR_INVALID_HANDLE);
    if (length == 0) return TRUE;
    if (buffer == nullptr) return CryptFail(ERROR_INVALID_PARAMETER);
    return RandomFill(buffer, length) ? TRUE : CryptFail(ERROR_GEN_FAILURE);
}

BOOL CryptReleaseContext(HCRYPTPROV provider, DWORD flags)
{
    if (flags != 0) return CryptFail(NTE_BAD_FLAGS);
    std::lock_guard guard(gProviderLock);
    return gProviders.erase(provider) != 0 ? TRUE : CryptFail(ERROR_INVALID_HANDLE);
}

BOOL CryptProtectData(DATA_BLOB* dataIn, LPCWSTR description, DATA_BLOB* optionalEntropy, PVOID,
                      CRYPTPROTECT_PROMPTSTRUCT* prompt, DWORD flags, DATA_BLOB* dataOut)
{
    // Entropy, prompts and flags are refused rather than ignored, so a caller cannot believe they
    // took effect.
    if (dataIn == nullptr || dataOut == nullptr || (dataIn->pbData == nullptr && dataIn->cbData != 0) ||
        optionalEntropy != nullptr || prompt != nullptr || flags != 0)
        return CryptFail(ERROR_INVALID_PARAMETER);
    const std::size_t d = DescriptionBytes(description);
    const std::size_t c = (dataIn->cbData / 16 + 1) * 16;
    // The blob is head, description, IV, ciphertext, MAC. Five bytes of data without a description
    // take 8 + 0 + 16 + 16 + 32 = 72 bytes.
    const std::size_t size = kHeadSize + d + kIvSize + c + kMacSize;
    if (size > 0xFFFFFFFFu) return CryptFail(ERROR_INVALID_PARAMETER);
    MachineKey key;
    if (!KeyLoad(key)) return FALSE;
    auto* blob = static_cast<BYTE*>(std::calloc(1, size));
    if (blob == nullptr) return CryptFail(ERROR_NOT_ENOUGH_MEMORY);
    std::memcpy(blob, kMagic, sizeof(kMagic));
    platform::StoreLe32(blob + 4, static_cast<UINT32>(d));
    // Stores each character little-endian, so the format does not depend on the host's byte order.
    for (std::size_t i = 0; i < d / 2; ++i)
        platform::StoreLe16(blob + kHeadSize + 2 * i, description[i]);
    BYTE* iv = blob + kHeadSize + d;
    std::size_t written = 0;
    // Gives the cipher a valid pointer when the input is empty; padding still produces one block.
    const BYTE empty = 0;
    // A fresh IV makes equal data seal to different blobs. The MAC comes last because it covers
    // everything before it, ciphertext included.
    const bool ok = RandomFill(iv, kIvSize) &&
                    Cipher(key, MBEDTLS_ENCRYPT, iv, dataIn->cbData != 0 ? dataIn->pbData : &empty,
                           dataIn->cbData, iv + kIvSize, &written) &&
                    written == c && Hmac(key, blob, size - kMacSize, blob + size - kMacSize);
    if (!ok) {
        std::free(blob);
        return CryptFail(ERROR_GEN_FAILURE);
    }
    dataOut->cbData = static_cast<DWORD>(size);
    dataOut->pbData = blob;
    return TRUE;
}

BOOL CryptUnprotectData(DATA_BLOB* dataIn, LPWSTR* description, DATA_BLOB* optionalEntropy, PVOID,
                        CRYPTPROTECT_PROMPTSTRUCT* prompt, DWORD flags, DATA_BLOB* dataOut)
{
    if (dataIn == nullptr || dataOut == nullptr || dataIn->pbData == nullptr || description != nullptr ||
        optionalEntropy != nullptr || prompt != nullptr || flags != 0)
        return CryptFail(ERROR_INVALID_PARAMETER);
    const BYTE* blob = dataIn->pbData;
    const std::size_t size = dataIn->cbData;
    // The smallest blob holds one cipher block: 8 + 16 + 16 + 32 = 72 bytes. The subtractions
    // below rely on this bound to stay non-negative.
    if (size < kHeadSize + kIvSize + 16 + kMacSize || std::memcmp(blob, kMagic, sizeof(kMagic)) != 0)
        return CryptFail(ERROR_INVALID_DATA);
    const std::size_t d = platform::LoadLe32(blob + 4);
    // Compares by subtracting from the size, so a huge stored length cannot wrap a sum. A 72-byte
    // blob admits only d = 0.
    if (d % 2 != 0 || d > size - (kHeadSize + kIvSize + 16 + kMacSize)) return CryptFail(ERROR_INVALID_DATA);
    // At least 16 after the check above. A 90-byte blob with d = 2 leaves 90 - 58 = 32, two
    // blocks.
    const std::size_t c = size - (kHeadSize + d + kIvSize + kMacSize);
    if (c % 16 != 0) return CryptFail(ERROR_INVALID_DATA);
    MachineKey key;
    if (!KeyLoad(key)) return FALSE;
    BYTE mac[kMacSize];
    // Runs before decryption, so altered blobs never reach the padding check. A blob sealed under
    // another key fails here too.
    if (!Hmac(key, blob, size - kMacSize, mac) || !SameBytes(mac, blob + size - kMacSize, kMacSize))
        return CryptFail(ERROR_INVALID_DATA);
    // Padding takes at least one byte, so the plaintext fits in c bytes; the cipher layer asks
    // for one block more.
    auto* data = static_cast<BYTE*>(std::calloc(1, c + 16));
    if (data == nullptr) return CryptFail(ERROR_NOT_ENOUGH_MEMORY);
    const BYTE* iv = blob + kHeadSize + d;
    std::size_t length = 0;
    if (!Cipher(key, MBEDTLS_DECRYPT, iv, iv + kIvSize, c, data, &length)) {
        // Wipes any plaintext already written before the buffer returns to the heap.
        platform::SecureZero(data, c + 16);
        std::free(data);
        return CryptFail(ERROR_INVALID_DATA);
    }
    // The length excludes padding and is 0 for sealed empty data, whose buffer is still allocated
    // and must be freed.
    dataOut->cbData = static_cast<DWORD>(length);
    dataOut->pbData = data;
    return TRUE;
}

// Matches the calloc in both sealing and opening; null is accepted, and the null result signals
// success.
HLOCAL LocalFree(HLOCAL memory)
{
    std::free(memory);
    return nullptr;
}
