// Family chip id and DAC registers through the chip's own table, against the simulated sensor:
// the wire traffic of each access (idle first), the values and the context fields they leave.
#include <gtest/gtest.h>

#include <array>

#include "chip/chip_fser_fixture.h"
#include "driver/DIRO/FingerPrint/FpMcuCmd.h"
#include "driver/DIRO/FingerPrint/TarselFSeries/TarselCommon.h"
#include "driver/DIRO/FingerPrint/TarselHvSeries/TarselFnHv.h"
#include "sim/sim_chip.h"
#include "support/debug_capture.h"

namespace {

using diro::test::Bytes;
using diro::test::DebugCapture;
using Dacs = std::array<UINT16, 4>;

// Drives the chip id and DAC operations against the simulated sensor and checks three things for
// each: the commands sent, the register values and the context fields. Reads keep what they find
// in defaultDac, which a later restore request depends on. Writes compute four new values from the
// request, send only the first and keep all four, shifted, in dacL. OpenWithDacs gives a test a
// new context with known registers and a mark placed after the setup traffic. The payload helpers
// spell out the expected wire format.
constexpr UINT16 kDacRegs[4] = {0x0220, 0x0236, 0x0238, 0x023A};
// Four different values, so a read from the wrong register or a swapped order shows up in the
// result.
constexpr Dacs kSensorDacs = {0x0408, 0x0041, 0x0042, 0x0043};

Bytes ReadPayload(UINT16 reg, UINT16 count)
{
    // A zero byte, then register and byte count, each low byte first. Reading 2 bytes of 0x0220
    // gives 00 20 02 02 00.
    return {0x00, static_cast<BYTE>(reg), static_cast<BYTE>(reg >> 8), static_cast<BYTE>(count),
            static_cast<BYTE>(count >> 8)};
}

Bytes WritePayload(UINT16 reg, UINT16 value)
{
    return {0x00, static_cast<BYTE>(reg), static_cast<BYTE>(reg >> 8), static_cast<BYTE>(value),
            static_cast<BYTE>(value >> 8)};
}

class FSerDacTest : public diro::test::FSerChipTest {
protected:
    // The F model with DAC values in the sensor's registers.
    void OpenWithDacs(const FingerPrint* descriptor = nullptr, std::uint16_t chipId = 0x2202)
    {
        Open(chipId, descriptor);
        for (int i = 0; i < 4; ++i) {
            const BYTE value[2] = {static_cast<BYTE>(kSensorDacs[i]), static_cast<BYTE>(kSensorDacs[i] >> 8)};
            // The registers are written directly and not through the DAC operations, so the
            // context's defaultDac and dacL keep their initial state.
            ASSERT_TRUE(FpMcuWriteReg(chip, kDacRegs[i], value, 2));
        }
        Mark();
    }
};

TEST_F(FSerDacTest, ChipIdOfEveryFamilyDescriptorComesFromRegisterZero)
{
    struct Row {
        const char* what;
        std::uint16_t chipId;
        const FingerPrint* descriptor; // NULL: the one the lookup finds
    };
    std::vector<Row> rows;
    for (const auto& model : diro::sim::SimChipModels())
        rows.push_back({model.name, model.chipId, nullptr});
    // This descriptor shares chip id 0x220C with another one that the lookup returns, so it has to
    // be named explicitly.
    rows.push_back({"FnHv", 0x220C, &gTarselFnHv});
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        Open(row.chipId, row.descriptor);
        BYTE id[4] = {};
        ASSERT_TRUE(Ops().GetChipId(chip, id));
        ASSERT_EQ(Since().size(), 1u);
        EXPECT_EQ(Since()[0].command, FP_MCU_CMD_READ_REG);
        EXPECT_EQ(Since()[0].payload, ReadPayload(0x0000, 4));
        // The four bytes arrive low byte first and the chip id sits above the lowest one, hence
        // the shift by 8 in the comparison. The cast keeps the top byte from being shifted into
        // the sign bit of an int.
        const UINT32 word = id[0] | id[1] << 8 | id[2] << 16 | static_cast<UINT32>(id[3]) << 24;
        EXPECT_EQ(word >> 8, row.chipId);
    }
    DebugCapture log;
    BYTE id[4];
    EXPECT_FALSE(TarselGetChipId(chip, nullptr));
    EXPECT_FALSE(TarselGetChipId(nullptr, id));
    EXPECT_TRUE(log.Contains(" -->failed"));
}

TEST_F(FSerDacTest, ReadGoesIdleThenReadsTheSelectedRegisters)
{
    // Index 0 to 3 selects one register and index 4 all of them in ascending order, with a single
    // idle command in front however many reads follow.
    const struct {
        UINT32 index;
        std::vector<UINT16> regs; // read in this order
    } cases[] = {
        {0, {0x0220}},
        {2, {0x0238}},
        {3, {0x023A}},
        {4, {0x0220, 0x0236, 0x0238, 0x023A}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "index " << c.index);
        OpenWithDacs();
        Dacs out = {0xEEEE, 0xEEEE, 0xEEEE, 0xEEEE};
        DebugCapture log;
        ASSERT_TRUE(Ops().FpGetRegDac(chip, c.index, out.data()));
        const auto sent = Since();
        ASSERT_EQ(sent.size(), 1 + c.regs.size());
        EXPECT_EQ(sent[0].command, FP_MCU_CMD_IDLE);
        EXPECT_EQ(sent[0].payload, (Bytes{0x14, 0x00}));
        for (std::size_t i = 0; i < c.regs.size(); ++i) {
            EXPECT_EQ(sent[1 + i].command, FP_MCU_CMD_READ_REG);
            EXPECT_EQ(sent[1 + i].payload, ReadPayload(c.regs[i], 2));
        }
        if (c.index < 4) {
            // A single read puts its word first in the output whatever the index, but keeps it in
            // the context under that index: for index 2, out[0] and defaultDac[2] both hold
            // 0x0042.
            EXPECT_EQ(out[0], kSensorDacs[c.index]);
            EXPECT_EQ(out[1], 0xEEEE); // one word only
            EXPECT_EQ(chip->defaultDac[c.index], kSensorDacs[c.index]);
            EXPECT_TRUE(log.Contains("current dac[" + std::to_string(c.index) + "] value: 0x"));
        } else {
            EXPECT_EQ(out, kSensorDacs);
            EXPECT_EQ(Dacs(std::to_array(chip->defaultDac)), kSensorDacs);
            EXPECT_TRUE(log.Contains("current dac value: 0x408 0x41 0x42 0x43"));
        }
    }
}

TEST_F(FSerDacTest, ReadRefusalsTouchNothing)
{
    OpenWithDacs();
    UINT16 out[4] = {};
    DebugCapture log;
    // Index 4 still means all registers, so 5 is the first invalid one. These refusals come before
    // the idle command, so nothing is sent at all.
    EXPECT_FALSE(TarselGetRegDac(chip, 5, out));
    EXPECT_FALSE(TarselGetRegDac(chip, 0, nullptr));
    EXPECT_FALSE(TarselGetRegDac(nullptr, 0, out));
    EXPECT_EQ(log.Matching("invalid param").size(), 3u);
    EXPECT_TRUE(Since().empty());
    EXPECT_EQ(chip->defaultDac[0], 0);
}

TEST_F(FSerDacTest, WriteDerivesDacZeroFromTheRequest)
{
    // Type 1 raises, 2 lowers and 0 sets the values as given. The step is the logged delta times
    // 16, and in these rows the delta is 5120 / tcode: tcode 128 gives 40, so 0x0408 + 0x0280 =
    // 0x0688, while tcode 256 gives 20 and 0x0548. A tcode of 0 gives delta 0 and leaves the
    // request as it is. An index other than 0 is logged and handled as DAC 0.
    const struct {
        const char* what;
        UINT16 tcode;
        INT32 index;
        UINT32 type;
        Dacs request;
        Dacs expected; // the new values; only the first is written
        const char* line;
    } cases[] = {
        {"raise at tcode 128", 128, 0, 1, kSensorDacs, {0x0688, 0x02C1, 0x02C2, 0x02C3}, "dac delta: 0x28"},
        {"lower at tcode 128",
         128,
         0,
         2,
         {0x0408, 0x0300, 0x0300, 0x0300},
         {0x0188, 0x0080, 0x0080, 0x0080},
         "dac delta: 0x28, imageTcode: 0x80"},
        {"raise at tcode 256", 256, 0, 1, kSensorDacs, {0x0548, 0x0181, 0x0182, 0x0183}, "dac delta: 0x14"},
        {"no tcode: no delta", 0, 0, 1, kSensorDacs, kSensorDacs, "dac delta: 0x0, imageTcode: 0x0"},
        {"set as given", 128, 0, 0, {0x1238, 1, 2, 3}, {0x1238, 1, 2, 3}, "default dac[0] value"},
        {"other index is DAC 0",
         128,
         2,
         0,
         {0x0318, 0, 0, 0},
         {0x0318, 0, 0, 0},
         "DacIndex: 2 not support otherwise INDEX_DAC0!"},
        // Below 0 or above 0xFFFF the value is held at the end instead of wrapping round.
        {"lower past zero", 128, 0, 2, {0x0100, 0xFFF0, 0, 0}, {0x0000, 0xFD70, 0, 0}, "clamped to 0x0"},
        {"raise past the top",
         128,
         0,
         1,
         {0xFF00, 0, 0, 0},
         {0xFFFF, 0x0280, 0x0280, 0x0280},
         "clamped to 0xffff"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        OpenWithDacs();
        chip->tcode = c.tcode;
        DacRequest request{c.type, {c.request[0], c.request[1], c.request[2], c.request[3]}, 0};
        DebugCapture log;
        ASSERT_TRUE(Ops().FpSetRegDac(chip, c.index, &request));
        EXPECT_TRUE(log.Contains(c.line)) << log.Text();
        const auto sent = Since();
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(sent[0].command, FP_MCU_CMD_IDLE);
        EXPECT_EQ(sent[1].command, FP_MCU_CMD_WRITE_REG);
        EXPECT_EQ(sent[1].payload, WritePayload(0x0220, c.expected[0])); // low byte first
        EXPECT_EQ(link->mcu.ChipRegister(0x0220), c.expected[0]);
        EXPECT_EQ(link->mcu.ChipRegister(0x0236), kSensorDacs[1]); // never written
        // The context keeps all four new values without their low four bits, although only the
        // first went to the sensor: 0x0688 is held as 0x68.
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(chip->dacL[i], c.expected[i] >> 4) << i;
    }
}

TEST_F(FSerDacTest, RestoreNeedsTheDefaultReadFirst)
{
    OpenWithDacs();
    chip->tcode = 128;
    // The request carries 0x0777 in every place so that a restore that used these values instead
    // of the stored default would show.
    DacRequest restore{DAC_REQUEST_RESTORE, {0x0777, 0x0777, 0x0777, 0x0777}, 0};
    DebugCapture log;
    EXPECT_FALSE(TarselSetRegDac(chip, 0, &restore));
    EXPECT_TRUE(log.Contains("no default dac"));
    // The missing default is noticed only after the sensor has been put to idle, so the idle
    // command goes out but no write follows.
    EXPECT_EQ(CommandsSince(), (std::vector<std::uint8_t>{FP_MCU_CMD_IDLE}));

    // Shifted, then back to what the read found.
    UINT16 dac0 = 0;
    // This read stores 0x0408 as the default. The raise then moves the register by 40 * 16, and
    // the restore takes it back to the stored value.
    ASSERT_TRUE(TarselGetRegDac(chip, 0, &dac0));
    DacRequest raise{DAC_REQUEST_RAISE, {dac0, 0, 0, 0}, 0};
    ASSERT_TRUE(TarselSetRegDac(chip, 0, &raise));
    EXPECT_EQ(link->mcu.ChipRegister(0x0220), 0x0688);
    ASSERT_TRUE(TarselSetRegDac(chip, 0, &restore));
    EXPECT_EQ(link->mcu.ChipRegister(0x0220), kSensorDacs[0]);
    // 0x0408 >> 4 is 0x40. The other three are 0 because only DAC 0 was read, so their defaults
    // were never filled in.
    EXPECT_EQ(Dacs(std::to_array(chip->dacL)), (Dacs{0x40, 0, 0, 0}));

    log.Clear();
    DacRequest bad{7, {}, 0};
    Mark();
    EXPECT_FALSE(TarselSetRegDac(chip, 0, &bad));
    EXPECT_TRUE(log.Contains("invalid param: 07"));
    // An unknown type is refused after the idle command, unlike the null request below, which is
    // refused before anything is sent.
    EXPECT_EQ(CommandsSince(), (std::vector<std::uint8_t>{FP_MCU_CMD_IDLE}));
    Mark();
    EXPECT_FALSE(TarselSetRegDac(chip, 0, nullptr));
    EXPECT_TRUE(Since().empty());
}

TEST_F(FSerDacTest, FnHvStepsByItsOwnDelta)
{
    OpenWithDacs(&gTarselFnHv, 0x220C);
    chip->tcode = 128; // not used by this model
    DacRequest raise{DAC_REQUEST_RAISE, {0x0408, 0, 0, 0}, 0};
    ASSERT_TRUE(Ops().FpSetRegDac(chip, 0, &raise));
    // The step here is 26 * 16 = 0x01A0, which gives 0x05A8. Had tcode 128 been used, the step
    // would have been 40 * 16 and the result 0x0688.
    EXPECT_EQ(link->mcu.ChipRegister(0x0220), 0x0408 + 26 * 16);
}

} // namespace
