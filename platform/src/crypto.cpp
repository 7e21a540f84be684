/*
 * Serves the CryptoAPI provider calls from a set of container names held in memory and from the
 * kernel's random source. CryptAcquireContextW checks its arguments, applies the container rules
 * under gContainerLock and hands out a handle to a CryptProviderObject; CryptGenRandom and
 * CryptReleaseContext accept only such a handle. Success and failure both set the last error.
 */
#include "platform/crypto.h"

#include <sys/random.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "platform/handle.h"
#include "platform/utf.h"

namespace {

// Holds no data; its type alone lets HandleGetAs tell a provider handle from a handle to another
// kind of object.
class CryptProviderObject : public platform::KernelObject {};

std::mutex gContainerLock;
std::set<std::u16string> gContainers; // folded names of the containers created in this process

// Folds ASCII letters only: "MyKeys" and "MYKEYS" both become "mykeys", while letters outside A to
// Z keep their case and stay distinct.
std::u16string CryptFold(std::u16string_view name)
{
    std::u16string out(name);
    for (char16_t& c : out)
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    return out;
}

BOOL CryptFail(DWORD error)
{
    SetLastError(error);
    return FALSE;
}

} // namespace

BOOL CryptAcquireContextW(HCRYPTPROV* provider, LPCWSTR container, LPCWSTR providerName, DWORD providerType,
                          DWORD flags)
{
    (void)providerName;
    constexpr DWORD known =
        CRYPT_VERIFYCONTEXT | CRYPT_NEWKEYSET | CRYPT_DELETEKEYSET | CRYPT_MACHINE_KEYSET | CRYPT_SILENT;
    if ((flags & ~known) != 0) return CryptFail(NTE_BAD_FLAGS);
    if (providerType != PROV_RSA_FULL && providerType != PROV_RSA_AES) return CryptFail(NTE_BAD_PROV_TYPE);
    // Only a delete may pass a null provider, because each delete path returns before *provider is
    // written.
    if (provider == nullptr && (flags & CRYPT_DELETEKEYSET) == 0) return CryptFail(ERROR_INVALID_PARAMETER);

    const bool named = container != nullptr && *container != u'\0' && (flags & CRYPT_VERIFYCONTEXT) == 0;
    if (named) {
        const std::u16string name = CryptFold(std::u16string_view(container, platform::U16Len(container)));
        // One hold of the lock covers the lookup and the change, so two threads cannot both create
        // the same name.
        std::lock_guard<std::mutex> lock(gContainerLock);
        const bool exists = gContainers.count(name) != 0;
        if (flags & CRYPT_DELETEKEYSET) {
            if (!exists) return CryptFail(NTE_BAD_KEYSET);
            gContainers.erase(name);
            SetLastError(ERROR_SUCCESS);
            return TRUE;
        }
        if (flags & CRYPT_NEWKEYSET) {
            if (exists) return CryptFail(NTE_EXISTS);
            // The name outlives the handle: CryptReleaseContext leaves it in the set, and only
            // CRYPT_DELETEKEYSET takes it out.
            gContainers.insert(name);
        } else if (!exists) {
            return CryptFail(NTE_BAD_KEYSET);
        }
    } else if (flags & CRYPT_DELETEKEYSET) {
        return CryptFail(NTE_BAD_KEYSET);
    }
    *provider = reinterpret_cast<HCRYPTPROV>(platform::HandleInsert(std::make_shared<CryptProviderObject>()));
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL CryptAcquireContextA(HCRYPTPROV* provider, LPCSTR container, LPCSTR providerName, DWORD providerType,
                          DWORD flags)
{
    std::u16string wideContainer = container != nullptr ? platform::ToUtf16(container) : std::u16string();
    std::u16string wideProvider =
        providerName != nullptr ? platform::ToUtf16(providerName) : std::u16string();
    return CryptAcquireContextW(provider, container != nullptr ? wideContainer.c_str() : nullptr,
                                providerName != nullptr ? wideProvider.c_str() : nullptr, providerType,
                                flags);
}

BOOL CryptGenRandom(HCRYPTPROV provider, DWORD length, BYTE* buffer)
{
    if (!platform::HandleGetAs<CryptProviderObject>(reinterpret_cast<HANDLE>(provider)))
        return CryptFail(NTE_BAD_UID);
    if (buffer == nullptr && length != 0) return CryptFail(ERROR_INVALID_PARAMETER);
    DWORD done = 0;
    // getrandom may deliver fewer bytes than asked for, so the loop goes on from done until the
    // buffer is full.
    while (done < length) {
        ssize_t n = ::getrandom(buffer + done, length - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return CryptFail(NTE_FAIL);
        }
        done += static_cast<DWORD>(n);
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL CryptReleaseContext(HCRYPTPROV provider, DWORD flags)
{
    HANDLE handle = reinterpret_cast<HANDLE>(provider);
    if (!platform::HandleGetAs<CryptProviderObject>(handle)) return CryptFail(NTE_BAD_UID);
    // Tested before the removal, so a call refused for its flags leaves the handle open.
    if (flags != 0) return CryptFail(NTE_BAD_FLAGS);
    platform::HandleRemove(handle);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}
