// Which broken-pixel check the logic installs: the real module when the driver-wide switch is on
// and the registry leaves it on, else the do-nothing table.
#include <gtest/gtest.h>

#include <optional>

#include "driver/Common/DynamicConfig.h"
#include "driver/Contract/Enviroment.h"
#include "driver/DIRO/FingerPrint/FpImpl.h"
#include "driver/DIRO/FingerPrint/TarselHvSeries/TarselHuHv.h"
#include "driver/DIRO/Logic/LogicImpl.h"
#include "platform/registry.h"
#include "support/debug_capture.h"
#include "support/temp_root.h"

namespace {

constexpr std::u16string_view kFP = u"HKEY_LOCAL_MACHINE\\Software\\Narvex\\FP";

// The load under test writes the effective setting back into gEnviroment, so the whole struct is
// saved here and restored afterwards, keeping later tests independent of this one.
class BrokenCheckSwitchTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved_ = gEnviroment;
        root_.emplace();
        platform::RegistryForgetForTest();
        DynamicConfigResetForTest();
    }
    void TearDown() override
    {
        gEnviroment = saved_;
        DynamicConfigResetForTest();
        root_.reset();
        platform::RegistryForgetForTest();
    }

private:
    Enviroment saved_{};
    std::optional<diro::test::TempRoot> root_;
};

TEST_F(BrokenCheckSwitchTest, RegistryValueDecides)
{
    const struct {
        const char* what;
        UINT32 driverSwitch;
        // With nullopt no value is written at all, so that row shows the default; with the driver
        // switch on, 1 is the only stored value that keeps the check, and 2 turns it off just like
        // 0.
        std::optional<DWORD> registry;
        bool real;
    } cases[] = {
        {"switch on, no registry value", 1, std::nullopt, true},
        {"switch on, registry 1", 1, 1, true},
        {"switch on, registry 0", 1, 0, false},
        {"switch on, registry 2", 1, 2, false},
        {"switch off", 0, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The rows share one SetUp, so the registry and the configuration are reset on each pass
        // too; otherwise a row could see the value set by the row before.
        platform::RegistryForgetForTest();
        DynamicConfigResetForTest();
        if (c.registry) {
            ASSERT_TRUE(platform::RegistrySetDwordForTest(kFP, u"SensorBrokenCheckSwitch", *c.registry));
        }
        // Needs setting for each row because the load overwrites it: after "registry 0" it is 0,
        // and "registry 2" would then start with the switch off and prove nothing.
        gEnviroment.brokenCheck = c.driverSwitch;
        FpContext chip = {};
        chip.fingerPrint = &gTarselHuHv;
        LogicContext context = {};
        context.property = gTarselHuHv.property;
        context.fpInterf = gTarselHuHv.fpInterf;
        context.chipContext = &chip;
        context.imageSize = FpGetImageSize(gTarselHuHv.property);
        // Opened before the load and new for each row, so an enable message from an earlier row
        // cannot count for this one.
        diro::test::DebugCapture log;
        _LoadFunctionModules(&context);
        EXPECT_EQ(gBrokenCheckModule == &gSensorBrokenCheckModule, c.real);
        EXPECT_EQ(log.Contains("broken check enable"), c.real);
        EXPECT_EQ(gEnviroment.brokenCheck, c.real ? 1u : 0u);
        // The real module starts with the study disabled; the do-nothing table always allows it.
        EXPECT_EQ(gBrokenCheckModule->IsStudyEnabled() == FALSE, c.real);
        EXPECT_TRUE(gBrokenCheckModule->IsEnrollEnabled());
        _FreeFunctionModules(&context);
        EXPECT_FALSE(log.Contains("module not inited"));
    }
}

} // namespace
