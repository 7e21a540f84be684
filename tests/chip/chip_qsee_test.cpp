// The QSEE chip: a shell whose client channel never sends, so every command fails; its interrupt
// and reset succeed without doing anything; the channel's start and stop.
#include <gtest/gtest.h>

#include "driver/DIRO/FingerPrint/FpImpl.h"
#include "driver/DIRO/FingerPrint/QSee/FpQSee.h"
#include "driver/DIRO/FingerPrint/QSee/QSeeClient.h"
#include "driver/DIRO/IoStub.h"
#include "support/debug_capture.h"

namespace {

using diro::test::DebugCapture;

TEST(QSeeChip, CommandsFailAndInterruptAndResetSucceed)
{
    FpCreateParam param = {&gFpQSee, nullptr, nullptr, nullptr};
    FpContext* chip = gFpQSee.CreateContext(&param);
    ASSERT_NE(chip, nullptr);
    const FpInterf* fp = gFpQSee.fpInterf;
    DebugCapture log;
    BYTE command[320] = {109};
    BYTE reply[188] = {};
    EXPECT_FALSE(fp->FpExecCmd(chip, command, sizeof(command), reply, sizeof(reply)));
    EXPECT_EQ(log.Matching(" -->failed").size(), 1u);
    EXPECT_FALSE(fp->FpExecCmd(chip, nullptr, sizeof(command), reply, sizeof(reply)));
    EXPECT_FALSE(fp->FpExecCmd(nullptr, command, sizeof(command), reply, sizeof(reply)));

    UINT32 irq = 0x1234;
    EXPECT_TRUE(fp->InterruptIsr(chip));
    EXPECT_TRUE(fp->FpResetFingerPrint(chip, &irq));
    EXPECT_EQ(irq, 0x1234u) << "the reset reports nothing";
    // The slots the chip has no use for hold their defaults.
    EXPECT_EQ(fp->FpReadReg, FpReadRegStub);
    EXPECT_EQ(fp->FpSwitchToFdtUp, FpSwitchToFdtUpStub);
    EXPECT_EQ(gFpQSee.parser, &DefaultParser);
    gFpQSee.FreeContext(chip);
}

TEST(QSeeChip, ClientStartsAndStopsButNeverSends)
{
    DebugCapture log;
    ASSERT_FALSE(gQSeeClient.IsStarted());
    EXPECT_TRUE(gQSeeClient.Stop());
    EXPECT_TRUE(log.Contains("not started yet"));

    ASSERT_TRUE(gQSeeClient.Start());
    EXPECT_TRUE(gQSeeClient.IsStarted());
    EXPECT_TRUE(gQSeeClient.Start()) << "a second start keeps the channel";
    BYTE command[4] = {};
    EXPECT_FALSE(gQSeeClient.SendCmd(command, sizeof(command), nullptr, 0));

    log.Clear();
    EXPECT_TRUE(gQSeeClient.Stop());
    EXPECT_FALSE(gQSeeClient.IsStarted());
    EXPECT_FALSE(log.Contains("not started yet"));
}

} // namespace
