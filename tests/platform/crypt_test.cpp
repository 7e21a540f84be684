// Random numbers through a provider handle, and the data protection bound to the machine key
// under DIRO_ROOT.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/crypt.h"
#include "support/debug_capture.h"
#include "support/temp_root.h"

namespace {

using Bytes = std::vector<BYTE>;

constexpr char16_t kDescription[] = u"This is the description string.";
// The length in bytes without the terminator: 64 / 2 - 1 = 31 characters, so 62 bytes.
constexpr size_t kDescriptionBytes = (sizeof(kDescription) / 2 - 1) * 2;

// Starts 3, 32, 61 and repeats only after 256 bytes, because 29 is odd. Neighbouring cipher blocks
// of input therefore differ, and a swapped or repeated block would show.
Bytes Pattern(size_t n)
{
    Bytes data(n);
    for (size_t i = 0; i < n; ++i)
        data[i] = static_cast<BYTE>(i * 29 + 3);
    return data;
}

// Seals; an empty result when the layer refused.
Bytes Seal(const Bytes& data, LPCWSTR description = kDescription)
{
    // DATA_BLOB has no const form, hence the cast. The output is memory the caller must release
    // with LocalFree, so it is copied into a vector first.
    DATA_BLOB in{static_cast<DWORD>(data.size()), const_cast<BYTE*>(data.data())};
    DATA_BLOB out{};
    if (!CryptProtectData(&in, description, nullptr, nullptr, nullptr, 0, &out)) return {};
    Bytes blob(out.pbData, out.pbData + out.cbData);
    LocalFree(out.pbData);
    return blob;
}

// Opens; false with the last error in *error when refused (the output blob then untouched).
bool Unseal(const Bytes& blob, Bytes* data, DWORD* error = nullptr)
{
    DATA_BLOB in{static_cast<DWORD>(blob.size()), const_cast<BYTE*>(blob.data())};
    // The odd length 7 is a marker: a refused call that wrote even an empty result would change
    // it.
    DATA_BLOB out{7, nullptr};
    if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, 0, &out)) {
        if (error != nullptr) *error = GetLastError();
        EXPECT_EQ(out.cbData, 7u);
        EXPECT_EQ(out.pbData, nullptr);
        return false;
    }
    data->assign(out.pbData, out.pbData + out.cbData);
    LocalFree(out.pbData);
    return true;
}

// A file that cannot be opened gives an empty result, so callers compare the size or content.
Bytes ReadFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(file), {});
}

// Each test gets its own temporary root and with it its own machine key, so a blob sealed in one
// test does not open in another.
class CryptTest : public ::testing::Test {
protected:
    std::string KeyPath() const { return root_.path() + "/machine.key"; }
    diro::test::TempRoot root_;
};

TEST_F(CryptTest, SealedDataOpensAgainAndTheBlobSizeFollowsTheLength)
{
    // The lengths lie on both sides of the 16-byte cipher block, and include empty input.
    for (size_t n : {0u, 1u, 15u, 16u, 32u, 100u}) {
        SCOPED_TRACE(n);
        const Bytes data = Pattern(n);
        const Bytes first = Seal(data);
        const Bytes second = Seal(data);
        // The parts are an 8-byte head, the description, a 16-byte IV, the padded cipher text and
        // a 32-byte MAC. Padding adds at least one byte, so 15 bytes take one block but 16 take
        // two: the blob for 16 bytes is 8 + 62 + 16 + 32 + 32 = 150 bytes.
        ASSERT_EQ(first.size(), 8 + kDescriptionBytes + 16 + (n / 16 + 1) * 16 + 32);
        EXPECT_EQ(second.size(), first.size());
        EXPECT_NE(first, second); // a fresh IV every time
        EXPECT_EQ(Bytes(first.begin(), first.begin() + 4), (Bytes{'D', 'S', 'B', '1'}));
        Bytes opened;
        ASSERT_TRUE(Unseal(first, &opened));
        EXPECT_EQ(opened, data);
        ASSERT_TRUE(Unseal(second, &opened));
        EXPECT_EQ(opened, data);
    }
    // Without a description the blob holds none.
    EXPECT_EQ(Seal(Pattern(32), nullptr).size(), 8u + 16 + 48 + 32);
}

TEST_F(CryptTest, DamagedBlobIsRefused)
{
    const Bytes blob = Seal(Pattern(32));
    ASSERT_FALSE(blob.empty());
    // The offset of the IV, 8 + 62 = 70; the cipher text starts 16 bytes later, at 86.
    const size_t iv = 8 + kDescriptionBytes;
    struct Case {
        const char* name;
        Bytes bytes;
    };
    // Works on a copy with a single bit changed, so the cases do not build on one another.
    auto flipped = [&](size_t at) {
        Bytes b = blob;
        b[at] ^= 0x01;
        return b;
    };
    Bytes longer = blob;
    // Adding or removing exactly 16 bytes keeps the cipher text a whole number of blocks, so a
    // plain length check cannot catch it.
    longer.insert(longer.end(), 16, 0);
    Bytes shorter(blob.begin(), blob.end() - 16);
    // A description a block longer still leaves whole cipher blocks: only the MAC can tell.
    Bytes shiftedDescription = blob;
    // Byte 4 is the low byte of the description length, and 62 + 16 = 78 still fits in it. Byte 7
    // is the high byte, which the out-of-range case raises to 0x7F to make the length far larger
    // than the blob.
    shiftedDescription[4] = static_cast<BYTE>(kDescriptionBytes + 16);
    const Case cases[] = {
        {"magic", flipped(0)},
        {"description length", flipped(4)},
        {"description length out of range",
         [&] {
             Bytes b = blob;
             b[7] = 0x7F;
             return b;
         }()},
        {"description length shifted by a block", shiftedDescription},
        {"description", flipped(8)},
        {"iv", flipped(iv)},
        {"first cipher block", flipped(iv + 16)},
        {"last cipher block", flipped(iv + 16 + 47)},
        {"mac", flipped(blob.size() - 1)},
        {"one byte short", Bytes(blob.begin(), blob.end() - 1)},
        {"a block short", shorter},
        {"a block more", longer},
        {"head only", Bytes(blob.begin(), blob.begin() + 8)},
    };
    // The damage is reported with the same error wherever it sits, from the magic to a missing
    // MAC.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes opened;
        DWORD error = 0;
        EXPECT_FALSE(Unseal(c.bytes, &opened, &error));
        EXPECT_EQ(error, ERROR_INVALID_DATA);
    }
}

TEST_F(CryptTest, BlobOfAnotherMachineIsRefused)
{
    const Bytes blob = Seal(Pattern(32));
    ASSERT_FALSE(blob.empty());
    Bytes opened;
    {
        // While this second root lives, the layer uses its key; the end of the block brings the
        // first root back, which the last Unseal depends on.
        diro::test::TempRoot other;
        DWORD error = 0;
        EXPECT_FALSE(Unseal(blob, &opened, &error));
        EXPECT_EQ(error, ERROR_INVALID_DATA);
        EXPECT_TRUE(std::filesystem::exists(other.path() + "/machine.key")); // that machine's own key
    }
    // The earlier refusal came from the key alone: the same blob opens again under its own root.
    ASSERT_TRUE(Unseal(blob, &opened));
    EXPECT_EQ(opened, Pattern(32));
}

TEST_F(CryptTest, MachineKeyIsMadeOnceAndOwnerOnly)
{
    diro::test::DebugCapture capture;
    // Creating the root makes no key; the first Seal does.
    ASSERT_FALSE(std::filesystem::exists(KeyPath()));
    ASSERT_FALSE(Seal(Pattern(8)).empty());
    struct stat st {};
    ASSERT_EQ(::stat(KeyPath().c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const Bytes key = ReadFile(KeyPath());
    ASSERT_EQ(key.size(), 64u);
    // A second Seal must reuse the stored key. A new one would make blobs sealed earlier
    // unreadable.
    ASSERT_FALSE(Seal(Pattern(8)).empty());
    EXPECT_EQ(ReadFile(KeyPath()), key);
    // No temporary file is left beside it.
    size_t files = 0;
    // Matching by prefix also counts a leftover whose name merely begins with the key file's name.
    for (const auto& entry : std::filesystem::directory_iterator(root_.path()))
        files += entry.path().filename().string().rfind("machine.key", 0) == 0 ? 1 : 0;
    EXPECT_EQ(files, 1u);
    // The key never reaches the debugger output.
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    // The first 8 key bytes give 16 hex digits, enough to recognise the key in a log without a
    // chance match.
    for (BYTE b : Bytes(key.begin(), key.begin() + 8))
        hex += std::string{digits[b >> 4], digits[b & 15]};
    EXPECT_EQ(capture.Text().find(hex), std::string::npos);
}

TEST_F(CryptTest, UnusableKeyFileIsRefusedAndLeftAsItIs)
{
    // Each case departs from a usable key file, 64 bytes with mode 0600, in one respect. The link
    // points to a file that would pass, so the link itself is the reason for the refusal.
    struct Case {
        const char* name;
        size_t size;
        unsigned mode;
        bool link;
    } const cases[] = {
        {"readable by the group", 64, 0640, false},
        {"readable by others", 64, 0604, false},
        {"short", 63, 0600, false},
        {"long", 65, 0600, false},
        {"a link", 64, 0600, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh root for each case, used instead of the fixture's while it lives, so no key file
        // carries over.
        diro::test::TempRoot root;
        const std::string path = root.path() + "/machine.key";
        const std::string target = c.link ? root.path() + "/elsewhere" : path;
        const Bytes content(c.size, 0x5A);
        // The temporary stream closes at the end of this statement, so the content is written out
        // before the mode changes and the file is used.
        std::ofstream(target, std::ios::binary).write(reinterpret_cast<const char*>(content.data()), c.size);
        ::chmod(target.c_str(), c.mode);
        if (c.link) std::filesystem::create_symlink(target, path);
        diro::test::DebugCapture capture;
        const Bytes data = Pattern(4);
        DATA_BLOB in{4, const_cast<BYTE*>(data.data())};
        DATA_BLOB out{};
        EXPECT_FALSE(CryptProtectData(&in, kDescription, nullptr, nullptr, nullptr, 0, &out));
        EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
        EXPECT_EQ(out.pbData, nullptr);
        // The layer must not replace a file it refuses: a new key would make existing blobs
        // unreadable for good.
        EXPECT_EQ(ReadFile(target), content);
        EXPECT_TRUE(capture.Contains("machine key " + path));
    }
}

TEST_F(CryptTest, OnlyTheSupportedParametersAreTaken)
{
    Bytes data = Pattern(4);
    DATA_BLOB in{4, data.data()};
    DATA_BLOB entropy{4, data.data()};
    DATA_BLOB out{};
    // Serves only as a pointer that is not null; there is no real prompt structure behind it.
    auto* prompt = reinterpret_cast<CRYPTPROTECT_PROMPTSTRUCT*>(data.data());
    // Each call has one unsupported argument: no input, no output, entropy, a prompt, or nonzero
    // flags.
    EXPECT_FALSE(CryptProtectData(nullptr, nullptr, nullptr, nullptr, nullptr, 0, &out));
    EXPECT_FALSE(CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, 0, nullptr));
    EXPECT_FALSE(CryptProtectData(&in, nullptr, &entropy, nullptr, nullptr, 0, &out));
    EXPECT_FALSE(CryptProtectData(&in, nullptr, nullptr, nullptr, prompt, 0, &out));
    EXPECT_FALSE(CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, 1, &out));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // A genuine blob, so the refusals below come from the parameters and not from the data.
    const Bytes blob = Seal(data);
    DATA_BLOB sealed{static_cast<DWORD>(blob.size()), const_cast<BYTE*>(blob.data())};
    LPWSTR description = nullptr;
    // Asking for the description back is refused too, although the blob holds one.
    EXPECT_FALSE(CryptUnprotectData(&sealed, &description, nullptr, nullptr, nullptr, 0, &out));
    EXPECT_FALSE(CryptUnprotectData(&sealed, nullptr, &entropy, nullptr, nullptr, 0, &out));
    EXPECT_FALSE(CryptUnprotectData(&sealed, nullptr, nullptr, nullptr, nullptr, 1, &out));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(out.pbData, nullptr);
}

TEST_F(CryptTest, ProviderNeedsNoPersistentContainer)
{
    HCRYPTPROV provider = 0;
    // Opening the named container without CRYPT_NEWKEYSET succeeds although nothing created it
    // before.
    ASSERT_TRUE(CryptAcquireContextW(&provider, u"MyKeyContainer", nullptr, PROV_RSA_FULL, 0));
    Bytes first(64, 0), second(64, 0);
    ASSERT_TRUE(CryptGenRandom(provider, 64, first.data()));
    ASSERT_TRUE(CryptGenRandom(provider, 64, second.data()));
    // Random data equal to 64 zero bytes is practically impossible, so equality would mean the
    // buffer was not filled.
    EXPECT_NE(first, Bytes(64, 0));
    EXPECT_NE(first, second);
    // A null buffer is accepted only together with length 0.
    EXPECT_TRUE(CryptGenRandom(provider, 0, nullptr));
    EXPECT_FALSE(CryptGenRandom(provider, 4, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    ASSERT_TRUE(CryptReleaseContext(provider, 0));
    // The released handle is dead for both calls, and a second release is reported, not ignored.
    EXPECT_FALSE(CryptGenRandom(provider, 4, first.data()));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(CryptReleaseContext(provider, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    // Nothing was written for the container.
    EXPECT_TRUE(std::filesystem::is_empty(root_.path()));

    // Each row changes one argument of the call accepted above, and each has its own error code.
    struct Case {
        LPCWSTR providerName;
        DWORD type;
        DWORD flags;
        DWORD error;
    } const refused[] = {
        {u"Another Provider", PROV_RSA_FULL, 0, NTE_PROV_TYPE_NOT_DEF},
        {nullptr, 24, 0, NTE_BAD_PROV_TYPE},
        {nullptr, PROV_RSA_FULL, 0x40, NTE_BAD_FLAGS},
    };
    for (const Case& c : refused) {
        HCRYPTPROV other = 0;
        EXPECT_FALSE(CryptAcquireContextW(&other, u"MyKeyContainer", c.providerName, c.type, c.flags));
        EXPECT_EQ(GetLastError(), c.error);
    }
    EXPECT_TRUE(CryptAcquireContextW(&provider, u"MyKeyContainer", nullptr, PROV_RSA_FULL, CRYPT_NEWKEYSET));
    // A release refused for its flags leaves the handle open, so the plain release after it still
    // succeeds.
    EXPECT_FALSE(CryptReleaseContext(provider, 1));
    EXPECT_EQ(GetLastError(), NTE_BAD_FLAGS);
    EXPECT_TRUE(CryptReleaseContext(provider, 0));
}

} // namespace
