/*
 * Checks that LoadLibraryW and GetProcAddress report failure through a null result and a specific
 * last error. The tests that load by name keep a TempRoot alive for their whole body.
 */
#include "platform/library.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/debug.h"
#include "platform/file.h"
#include "support/temp_root.h"

namespace {

TEST(Library, MissingModulesFailWithModNotFound)
{
    diro::test::TempRoot root;
    const char16_t* names[] = {u"sgx_urts.dll", u"sgx_urts", u"C:\\Windows\\System32\\sgx_urts.dll",
                               u"C:\\..\\..\\lib\\libc.so.6"};
    for (const char16_t* name : names) {
        // Clears the code left by the previous name, so that this pass has to set its own.
        SetLastError(0);
        EXPECT_EQ(LoadLibraryW(name), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
    }
}

TEST(Library, AFileThatIsNoModuleIsRefused)
{
    diro::test::TempRoot root;
    ASSERT_EQ(_wmkdir(u"C:\\Windows"), 0);
    ASSERT_EQ(_wmkdir(u"C:\\Windows\\System32"), 0);
    std::ofstream(root.path() + "/c/windows/system32/fake.dll") << "not a shared object";
    platform::DebugSink previous = platform::DebugSinkSet([](std::string_view) {});
    EXPECT_EQ(LoadLibraryW(u"Fake.DLL"), nullptr); // found next to the system directory, case folded
    // The last error is read after this call, so changing the sink must leave it as it is.
    platform::DebugSinkSet(previous);
    EXPECT_EQ(GetLastError(), ERROR_BAD_EXE_FORMAT);
}

TEST(Library, UnknownModuleHandlesAreRefused)
{
    // The address of a local is non-null, yet no load returned it.
    int notAModule = 0;
    EXPECT_EQ(GetProcAddress(&notAModule, "sgx_ecall"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

} // namespace
