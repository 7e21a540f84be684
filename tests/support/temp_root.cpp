/*
 * Points DIRO_ROOT at a newly made folder and undoes both steps on destruction. The earlier value
 * is kept as an optional, so that a variable that was unset becomes unset again, not empty.
 */
#include "support/temp_root.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace diro::test {

TempRoot::TempRoot()
{
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/diro-test-XXXXXX";
    // mkdtemp replaces the X's in place, so `pattern` then holds the real path.
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("TempRoot: mkdtemp failed for " + pattern);
    path_ = pattern;
    if (const char* old = std::getenv("DIRO_ROOT")) previous_ = old;
    ::setenv("DIRO_ROOT", path_.c_str(), 1);
}

TempRoot::~TempRoot()
{
    if (previous_)
        ::setenv("DIRO_ROOT", previous_->c_str(), 1);
    else
        ::unsetenv("DIRO_ROOT");
    // With an error code remove_all doesn't throw, which in a destructor would end the process.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

} // namespace diro::test
