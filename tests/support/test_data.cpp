// Where the tests find the shared data.
#include "support/test_data.h"

#include <cstdlib>
#include <filesystem>
#include <string_view>

#ifndef DIRO_SHARED_DIR
#error "the build passes DIRO_SHARED_DIR, the shared folder beside the repository"
#endif

std::string fingerprintDataDir()
{
    // A variable set to an empty string counts as unset. The path is returned whether or not the
    // folder exists.
    if (const char* env = std::getenv("DIRO_FINGERPRINTS"); env != nullptr && *env != 0) return env;
    return DIRO_SHARED_DIR "/data/fingerprints";
}

namespace diro::test {

namespace {

bool UnderCi()
{
    const char* ci = std::getenv("CI");
    // Only the exact text "true" counts; "1" or "TRUE" does not.
    return ci != nullptr && std::string_view(ci) == "true";
}

bool FolderPresent()
{
    std::error_code ec;
    // The error-code form gives false for a missing or unreachable folder instead of throwing.
    return std::filesystem::is_directory(fingerprintDataDir(), ec);
}

} // namespace

bool PrintsRequired()
{
    return FolderPresent() || UnderCi();
}

std::string PrintsMissingMessage()
{
    // If the folder exists, the trouble must lie in a file, so the message says that instead.
    if (FolderPresent()) return "a fingerprint print could not be read under " + fingerprintDataDir();
    std::string message = "fingerprint data folder not found: " + fingerprintDataDir();
    if (UnderCi()) message += " (CI=true: the tests on prints must run there)";
    return message;
}

} // namespace diro::test
