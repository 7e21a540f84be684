/*
 * Takes a key from the host as two items, authenticates and opens the encrypted one, and keeps
 * values derived from the key for later reads. A write is parsed before the lock is taken, then
 * judged and stored in one locked step, so a reader sees either the old items or the new ones. A
 * write that fails leaves the held key and items as they were.
 */
#include "sim/sim_key_store.h"

#include <array>
#include <cstring>
#include <optional>

#include "mbedtls/cipher.h"
#include "mbedtls/md.h"
#include "mbedtls/sha256.h"
#include "platform/endian.h"
#include "platform/memory.h"

namespace diro::sim {
namespace {

constexpr std::size_t kHead = 8;
constexpr std::size_t kIv = 16;
constexpr std::size_t kMac = 32;

using Digest = std::array<std::uint8_t, 32>;

Digest Sha256(std::span<const std::uint8_t> data)
{
    Digest out{};
    mbedtls_sha256_ret(data.data(), data.size(), out.data(), 0);
    return out;
}

Digest Hmac(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data)
{
    Digest out{};
    mbedtls_md_hmac(mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), key.data(), key.size(), data.data(),
                    data.size(), out.data());
    return out;
}

// Opens the encrypted record of the buffer encryption: IV (16) ‖ AES-128-CBC with PKCS#7 under
// K[0..15] ‖ HMAC-SHA-256 under K of the ciphertext, K = SHA-256(IV ‖ 48 zero bytes ‖ base key).
std::optional<std::vector<std::uint8_t>> OpenRecord(std::span<const std::uint8_t, 16> baseKey,
                                                    std::span<const std::uint8_t> record)
{
    // The size test must come first, because the subtraction would wrap on a shorter record. The
    // least is 16 + 16 + 32 = 64 bytes. A 32-byte key gains a whole padding block, so its record
    // takes 16 + 48 + 32 = 96.
    if (record.size() < kIv + 16 + kMac || (record.size() - kIv - kMac) % 16 != 0) return std::nullopt;
    std::array<std::uint8_t, kIv + 48 + 16> keyInput{};
    std::memcpy(keyInput.data(), record.data(), kIv);
    std::memcpy(keyInput.data() + kIv + 48, baseKey.data(), baseKey.size());
    Digest k = Sha256(keyInput);
    platform::SecureZero(keyInput.data(), keyInput.size());
    const auto ciphertext = record.subspan(kIv, record.size() - kIv - kMac);
    // The MAC covers the ciphertext alone, yet a changed IV fails too, since K is derived from it.
    const Digest mac = Hmac(k, ciphertext);
    // Gathers the differences of all 32 bytes instead of stopping at the first, so the loop's
    // length does not tell where the MACs part.
    std::uint8_t difference = 0;
    for (std::size_t i = 0; i < kMac; ++i)
        difference |= static_cast<std::uint8_t>(mac[i] ^ record[record.size() - kMac + i]);
    std::vector<std::uint8_t> plain(ciphertext.size() + 16);
    std::size_t length = 0;
    mbedtls_cipher_context_t context;
    mbedtls_cipher_init(&context);
    // The MAC result stands first, so a record that fails it is not decrypted. The context is
    // initialised before the chain and can be freed wherever the chain stops.
    const bool ok =
        difference == 0 &&
        mbedtls_cipher_setup(&context, mbedtls_cipher_info_from_type(MBEDTLS_CIPHER_AES_128_CBC)) == 0 &&
        mbedtls_cipher_setkey(&context, k.data(), 128, MBEDTLS_DECRYPT) == 0 &&
        mbedtls_cipher_set_padding_mode(&context, MBEDTLS_PADDING_PKCS7) == 0 &&
        mbedtls_cipher_crypt(&context, record.data(), kIv, ciphertext.data(), ciphertext.size(), plain.data(),
                             &length) == 0;
    mbedtls_cipher_free(&context);
    platform::SecureZero(k.data(), k.size());
    if (!ok) {
        platform::SecureZero(plain.data(), plain.size());
        return std::nullopt;
    }
    plain.resize(length);
    return plain;
}

// The PMK of a 32-byte key: SHA-256 of 0x00, 32, 32 zero bytes, 0x00, 32, the key.
Digest Pmk(std::span<const std::uint8_t> key)
{
    // The 68 bytes hold the length 32, high byte first, at 0..1 and 34..35, zeros at 2..33 and the
    // key at 36..67. The copy takes 32 bytes unchecked, so the caller must pass a key of that
    // size, as Write does.
    std::array<std::uint8_t, 4 + 2 * SimKeyStore::kKeySize> premaster{};
    premaster[1] = SimKeyStore::kKeySize;
    premaster[2 + SimKeyStore::kKeySize + 1] = SimKeyStore::kKeySize;
    std::memcpy(premaster.data() + 4 + SimKeyStore::kKeySize, key.data(), SimKeyStore::kKeySize);
    const Digest pmk = Sha256(premaster);
    platform::SecureZero(premaster.data(), premaster.size());
    return pmk;
}

struct ParsedItem {
    std::uint32_t type;
    std::span<const std::uint8_t> body;
};

// One item at the front of the bytes; nothing when its head or body does not fit.
std::optional<ParsedItem> ParseItem(std::span<const std::uint8_t> bytes)
{
    if (bytes.size() < kHead) return std::nullopt;
    const std::uint32_t length = platform::LoadLe32(bytes.data() + 4);
    // Compares with what is left after the head, so a huge length cannot wrap. Bytes behind the
    // item are allowed, which lets Write parse its second item from the rest.
    if (length > bytes.size() - kHead) return std::nullopt;
    return ParsedItem{platform::LoadLe32(bytes.data()), bytes.subspan(kHead, length)};
}

} // namespace

SimKeyStore::SimKeyStore(const SimFirmwareSecrets& secrets) : secrets_(secrets) {}

std::uint8_t SimKeyStore::Write(std::span<const std::uint8_t> items)
{
    const std::optional<ParsedItem> sealed = ParseItem(items);
    const std::optional<ParsedItem> record =
        sealed ? ParseItem(items.subspan(kHead + sealed->body.size())) : std::nullopt;
    std::lock_guard guard(lock_);
    std::uint8_t status = kOk;
    std::optional<std::vector<std::uint8_t>> key;
    // The order decides which status wins. A scenario refusal hides malformed items, and the
    // record is opened only when both types are right and the two items fill the buffer exactly.
    if (refuse_)
        status = kRefused;
    else if (!record || sealed->type != kPskSgx || sealed->body.empty() || record->type != kPskWb ||
             kHead + sealed->body.size() + kHead + record->body.size() != items.size())
        status = kBadItems;
    else if (!(key = OpenRecord(secrets_.whiteBaseKey, record->body)) || key->size() != kKeySize)
        status = kBadKey;
    if (status != kOk) {
        if (key) platform::SecureZero(key->data(), key->size());
        ++refused_;
        return status;
    }
    // The old items go only now that the new key has passed. The hash and the PMK check have to be
    // computed before the key is moved into key_.
    items_.clear();
    items_[kPskSgx].assign(sealed->body.begin(), sealed->body.end());
    const Digest hash = Sha256(*key);
    items_[kPskHash].assign(hash.begin(), hash.end());
    Digest pmk = Pmk(*key);
    const Digest check = Hmac(pmk, secrets_.pmkHmacMessage);
    platform::SecureZero(pmk.data(), pmk.size());
    items_[kPmkHmac].assign(check.begin(), check.end());
    if (!key_.empty()) platform::SecureZero(key_.data(), key_.size());
    key_ = std::move(*key);
    ++accepted_;
    return kOk;
}

std::vector<std::uint8_t> SimKeyStore::Read(std::span<const std::uint8_t> head) const
{
    if (head.size() != kHead || platform::LoadLe32(head.data() + 4) != 0) return {kBadItems};
    const std::uint32_t type = platform::LoadLe32(head.data());
    std::lock_guard guard(lock_);
    const auto found = items_.find(type);
    // A status alone is one byte, while the key hash comes as 1 + 8 + 32 = 41. Write does not keep
    // the encrypted record, so asking for kPskWb ends here.
    if (found == items_.end()) return {kNoItem};
    std::vector<std::uint8_t> answer(1 + kHead + found->second.size());
    answer[0] = kOk;
    platform::StoreLe32(answer.data() + 1, type);
    platform::StoreLe32(answer.data() + 5, static_cast<std::uint32_t>(found->second.size()));
    std::memcpy(answer.data() + 1 + kHead, found->second.data(), found->second.size());
    return answer;
}

void SimKeyStore::RefuseWrites(bool refuse)
{
    std::lock_guard guard(lock_);
    refuse_ = refuse;
}

void SimKeyStore::DamageItem(std::uint32_t type)
{
    std::lock_guard guard(lock_);
    const auto found = items_.find(type);
    // Flips one bit, so a second call restores the byte. The key itself is not touched.
    if (found != items_.end() && !found->second.empty()) found->second.back() ^= 0x01;
}

void SimKeyStore::Clear()
{
    // The refusal switch and both counters outlast a clear.
    std::lock_guard guard(lock_);
    items_.clear();
    platform::SecureZero(key_.data(), key_.size());
    key_.clear();
}

bool SimKeyStore::HasKey() const
{
    std::lock_guard guard(lock_);
    return !key_.empty();
}

std::vector<std::uint8_t> SimKeyStore::Key() const
{
    std::lock_guard guard(lock_);
    return key_;
}

std::vector<std::uint8_t> SimKeyStore::Item(std::uint32_t type) const
{
    std::uint8_t head[kHead] = {};
    platform::StoreLe32(head, type);
    // Read takes lock_ itself, so it must not be held here: std::mutex is not recursive.
    std::vector<std::uint8_t> answer = Read(head);
    if (answer.size() <= 1) return {};
    answer.erase(answer.begin());
    return answer;
}

std::size_t SimKeyStore::WritesAccepted() const
{
    std::lock_guard guard(lock_);
    return accepted_;
}

std::size_t SimKeyStore::WritesRefused() const
{
    std::lock_guard guard(lock_);
    // Counts writes turned down for bad items or a bad key as well as those refused by the
    // scenario.
    return refused_;
}

} // namespace diro::sim
