// The driver's entry and cleanup: the main log lives from the entry to the driver's cleanup.
#include <gtest/gtest.h>

#include <string>

#include "driver/Common/Log.h"
#include "driver/DIRO/Driver.h"
#include "platform/host/framework.h"
#include "platform/registry.h"
#include "platform/utf.h"
#include "platform/wdf/binding.h"
#include "support/debug_capture.h"

namespace {

TEST(DriverEntry, MainLogLivesUntilTheDriversCleanup)
{
    diro::test::DebugCapture capture;
    platform::host::Framework framework;
    ASSERT_EQ(framework.AttachInProcess(DriverEntry), STATUS_SUCCESS);
    EXPECT_TRUE(capture.Contains("Narvex Diro DriverEntry"));
    ASSERT_NE(gLogContext, &gDefaultLogContext);
    EXPECT_EQ(std::u16string(gLogContext->name), u"diro-new");
    EXPECT_EQ(std::u16string(gLogContext->path), u"C:\\ProgramData\\Narvex\\diro-new.log");
    framework.UnloadDriver();
    EXPECT_EQ(gLogContext, &gDefaultLogContext); // destroyed by the cleanup callback
}

TEST(DriverEntry, FailedDriverCreationReturnsItsStatusAndLeavesNoLog)
{
    // No framework bound: creating the driver object fails, and the module would be unloaded
    // without a cleanup call, so the entry itself must not leave the main log behind.
    platform::wdf::BindingDetach();
    std::u16string registry = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\diro";
    UNICODE_STRING path{static_cast<USHORT>(registry.size() * 2),
                        static_cast<USHORT>(registry.size() * 2 + 2), registry.data()};
    int driverObject = 0;
    EXPECT_EQ(DriverEntry(reinterpret_cast<PDRIVER_OBJECT>(&driverObject), &path), STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(gLogContext, &gDefaultLogContext);
}

// A configured log folder whose main log path would not fit is never cut to fit (the log would
// then go to another file, or to none): the main log is refused, says why, and the driver runs on
// with the default log.
TEST(DriverEntry, AMainLogPathTooLongIsRefusedAndSaidSo)
{
    const std::u16string folder = u"C:\\" + std::u16string(252, u'p');
    ASSERT_TRUE(platform::RegistrySetStringForTest(u"HKEY_LOCAL_MACHINE\\Software\\Narvex\\FP\\LogOutput",
                                                   u"LogPath", folder));
    diro::test::DebugCapture capture;
    platform::host::Framework framework;
    testing::internal::CaptureStderr();
    ASSERT_EQ(framework.AttachInProcess(DriverEntry), STATUS_SUCCESS);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(gLogContext, &gDefaultLogContext);
    const std::string line = "log: not writing \"" + platform::ToUtf8(folder) +
                             "\\diro-new.log\": it is longer than 259 characters\n";
    EXPECT_EQ(err, line);
    EXPECT_TRUE(capture.Contains(line));
    EXPECT_TRUE(capture.Contains("LogCreate failed"));
    framework.UnloadDriver();
    EXPECT_EQ(gLogContext, &gDefaultLogContext);
}

} // namespace
