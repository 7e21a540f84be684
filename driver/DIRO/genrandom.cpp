// Random-number source.
#include "driver/DIRO/genrandom.h"

#include "driver/Common/Log.h"

// Random bytes are drawn in three steps, acquire, generate and release, all called through this
// table so that they can be replaced together.
GenRandomProvider gGenRandomProvider = {CryptAcquireContextW, CryptGenRandom, CryptReleaseContext};

static const WCHAR kGenRandomContainer[] = u"NXKeyContainer";

INT32 generate_random(BYTE* buffer, UINT32 length)
{
    LOG_PRINT(LOG_LEVEL_TRACE, "enter");
    INT32 result = -1;
    const GenRandomProvider& crypt = gGenRandomProvider;
    HCRYPTPROV provider = 0;
    if (!crypt.acquire(&provider, kGenRandomContainer, nullptr, PROV_RSA_FULL, 0)) {
        // Only a missing container is worth a second attempt; other errors end here with the
        // buffer untouched.
        if (GetLastError() != NTE_BAD_KEYSET) {
            LOG_PRINT(LOG_LEVEL_ERROR, "A cryptographic service handle could not be acquired.");
            return result;
        }
        // The container does not exist yet: create it.
        if (!crypt.acquire(&provider, kGenRandomContainer, nullptr, PROV_RSA_FULL, CRYPT_NEWKEYSET)) {
            LOG_PRINT(LOG_LEVEL_ERROR, "Could not create a new key container.");
            return result;
        }
    }
    const bool generated = crypt.generate(provider, length, buffer) != FALSE;
    if (!generated) LOG_PRINT(LOG_LEVEL_ERROR, "Error during CryptGenRandom.");
    // Released even after a failed generation, so the handle is given back either way. A failed
    // release alone also makes the result -1, although the bytes were already written.
    const bool released = crypt.release(provider, 0) != FALSE;
    if (!released) LOG_PRINT(LOG_LEVEL_ERROR, "The handle could not be released.");
    if (generated && released) result = 0;
    LOG_PRINT(LOG_LEVEL_DEBUG, "exit with ret:%d", result);
    return result;
}
