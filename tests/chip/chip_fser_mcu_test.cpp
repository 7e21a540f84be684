// F-series image, manual base and navigation base through the MCU, against the simulated sensor:
// the commands each sends, the refusals that send nothing, and what the answers become.
#include <gtest/gtest.h>

#include <array>

#include "chip/chip_fser_fixture.h"
#include "driver/Common/Crc.h"
#include "driver/Common/Sgx/LoadSgxLibrary.h"
#include "driver/DIRO/FingerPrint/FpMcuCmd.h"
#include "driver/DIRO/FingerPrint/TarselFSeries/TarselFSer.h"
#include "driver/DIRO/FingerPrint/TarselFSeries/TarselFSerMcu.h"
#include "driver/DIRO/IoHub.h"
#include "platform/endian.h"
#include "sim/sim_chip.h"
#include "sim/sim_sensor_f.h"
#include "support/debug_capture.h"

namespace {

using diro::test::Bytes;
using diro::test::DebugCapture;
using Dacs = std::array<std::uint16_t, 4>;

// Checks the operations that ask the MCU for an image, a manual finger-detect base or a navigation
// base. Each test opens a model, calls through the chip's own table or sends a raw command, and
// compares the payload received by the simulator with the bytes expected for that model. Refusals
// must come before any command, so those cases also require that nothing was sent. Output buffers
// are filled with 0xEE first, which shows whether a failed call wrote to them.
constexpr Dacs kDacs = {0x0448, 0x0041, 0x0042, 0x0043};

class FSerMcuTest : public diro::test::FSerChipTest {
protected:
    // Two bytes per pixel of the whole frame. This is the least room the image operations accept,
    // as the call with one byte less shows.
    UINT32 ImageBytes() const { return UINT32{fp->property->width} * fp->property->height * 2; }
    // The expected base comes from a separately built chip of the same model, so it does not
    // depend on what the driver received over the link.
    Bytes FdtBase(bool finger) const { return diro::sim::SimChip(link->mcu.ChipModel(), 1).FdtBase(finger); }
};

TEST_F(FSerMcuTest, ImageRequestPerModel)
{
    const struct {
        std::uint16_t chipId;
        Bytes payload;
        bool dacHeader;
    } cases[] = {
        {0x2202, {0x01, 0x00}, false},
        {0x220C, {0x01, 0x00}, false},
        {0x2208, {0x01, 0x00}, false},
        {0x2205, {0x01, 0x00}, false},
        // The H model sends its four DACs, low byte first.
        {0x220F, {0x01, 0x00, 0x48, 0x04, 0x41, 0x00, 0x42, 0x00, 0x43, 0x00}, true},
    };
    for (const auto& c : cases) {
        Open(c.chipId);
        SCOPED_TRACE(fp->property->name);
        // The defaults are set by hand in place of a DAC read. They are set for every model, so
        // the short payloads also show that the other models leave them out.
        std::copy(kDacs.begin(), kDacs.end(), chip->defaultDac);
        // The CRC check runs over the size of the frame as the sensor sends it, which is not the
        // same quantity as the buffer size counted in pixels.
        const UINT32 sample = static_cast<UINT32>(diro::sim::SimFrameSampleSize(link->mcu.ChipModel()));
        Bytes buffer(ImageBytes(), 0xEE);

        DebugCapture log;
        EXPECT_FALSE(Ops().FpGetImage(chip, nullptr, buffer.data(), ImageBytes() - 1));
        EXPECT_TRUE(log.Contains("buffer too small"));
        EXPECT_TRUE(Since().empty());

        // The ordinary and the factory call must send the same request, so both run against the
        // same expectations, each after its own mark.
        for (bool factory : {false, true}) {
            Mark();
            const BOOL ok = factory ? Ops().FpGetImageForMP(chip, 7, nullptr, buffer.data(), ImageBytes())
                                    : Ops().FpGetImage(chip, nullptr, buffer.data(), ImageBytes());
            ASSERT_TRUE(ok);
            ASSERT_EQ(Since().size(), 1u);
            EXPECT_EQ(Since()[0].command, FP_MCU_CMD_IMAGE);
            EXPECT_EQ(Since()[0].payload, c.payload);
            // The frame of the model's layout with a good CRC, at the DACs the request carried.
            EXPECT_TRUE(Crc32CheckFrame(buffer.data(), static_cast<UINT16>(sample)));
            EXPECT_EQ(link->mcu.Sensor().ImageDacsFromHeader(), c.dacHeader);
            if (c.dacHeader) {
                EXPECT_EQ(link->mcu.Sensor().ImageDacs(), kDacs);
            }
        }
        EXPECT_EQ(log.Contains("image set dac[0]: 0x448"), c.dacHeader);
        EXPECT_EQ(link->mcu.Counters().badCommands, 0u);
    }

    // The last model of the table is still open here, so the failure cases run on its context
    // without another Open().
    DebugCapture log;
    Bytes buffer(ImageBytes());
    link->mcu.SetRemoved(true);
    EXPECT_FALSE(Ops().FpGetImage(chip, nullptr, buffer.data(), ImageBytes()));
    EXPECT_TRUE(log.Contains(" -->failed"));
    EXPECT_FALSE(TarselFSerMcuGetImage(chip, nullptr, nullptr, ImageBytes()));
    EXPECT_FALSE(TarselFSerMcuGetImage(nullptr, nullptr, buffer.data(), ImageBytes()));
    EXPECT_TRUE(log.Contains("invalid param"));
}

// The sensor takes only the request forms of its model.
TEST_F(FSerMcuTest, SensorRefusesRequestsOfAnotherForm)
{
    const Bytes header = {0x01, 0x00, 1, 0, 2, 0, 3, 0, 4, 0};
    // The requests bypass the driver's checks and go straight to the hub. The model with a DAC
    // header takes an image request with or without it, but needs it for a manual base; the other
    // model refuses the header. A refused request gets no answer and counts as one bad command.
    const struct {
        std::uint16_t chipId;
        UINT16 cmd;
        Bytes payload;
        bool answered;
    } cases[] = {
        {0x220C, 0x20, header, false},
        {0x220C, 0x20, {0x02, 0x00}, false},
        {0x220F, 0x20, header, true},
        {0x220F, 0x20, {0x01, 0x00}, true},
        {0x220C, 0x36, Bytes{0x0D, 0x01, 0x80, 0x20}, false}, // a base of 2 bytes, not 24
        {0x220C, 0x36, Bytes{0x0D, 0x02}, false},
        {0x220F, 0x36, Bytes{0x0D, 0x00}, false}, // without its DAC header
        {0x220F, 0x36, Bytes{0x0D, 0x00, 1, 0, 2, 0, 3, 0, 4, 0}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << std::hex << c.chipId << " cmd " << c.cmd << " of " << c.payload.size());
        Open(c.chipId);
        Bytes reply(32768);
        // The length goes in as the room in the reply buffer. For the refused forms the call has
        // to run into its timeout, which the fixture's clock scale keeps short.
        UINT32 length = static_cast<UINT32>(reply.size());
        EXPECT_EQ(IoHubMcuSendCmd(link->hub, c.cmd, c.payload.data(), static_cast<UINT32>(c.payload.size()),
                                  reply.data(), &length, 1500, 1500) != FALSE,
                  c.answered);
        EXPECT_EQ(link->mcu.Counters().badCommands, c.answered ? 0u : 1u);
    }
}

TEST_F(FSerMcuTest, ManualBaseArmsWithThresholdWordsAndConvertsTheAnswer)
{
    Open(0x220C); // 24-byte bases
    Bytes base(24);
    // The step 0x0101 raises both bytes of the word by one each time. The low byte runs only from
    // 0x55 to 0x60, so it never carries into the high byte and the expected high byte is simply
    // 0x3A + i.
    for (UINT32 i = 0; i < 12; ++i)
        platform::StoreLe16(base.data() + 2 * i, static_cast<UINT16>(0x3A55 + i * 0x0101));
    // The finger goes down before the request, since the answer is compared with the base the
    // sensor has while touched.
    link->mcu.FingerDown();
    Bytes raw(24, 0xEE), converted(24, 0xEE);
    ASSERT_TRUE(Ops().FpGetFdtManualBase(chip, base.data(), 24, raw.data(), 24, converted.data(), 24));
    ASSERT_EQ(Since().size(), 1u);
    EXPECT_EQ(Since()[0].command, 0x36);
    // The second payload byte tells whether a base follows: 0x01 with one, 0x00 without.
    Bytes expected = {0x0D, 0x01};
    for (UINT32 i = 0; i < 12; ++i) { // the high byte stays, the low byte becomes 0x80
        expected.push_back(0x80);
        expected.push_back(static_cast<BYTE>(0x3A + i));
    }
    EXPECT_EQ(Since()[0].payload, expected); // 0x3A55 went out as 0x3A80
    EXPECT_EQ(raw, FdtBase(true));
    Bytes down = FdtBase(true);
    // This is the driver's own conversion, whose arithmetic has its own test; here it only shows
    // that the raw answer was passed through it into the second output.
    _TarselFSerConvertFdtDownBase(down.data(), 24);
    EXPECT_EQ(converted, down);

    const struct {
        const char* what;
        bool withBase;
        UINT32 size;
        Bytes payload;
    } forms[] = {
        {"no base", false, 0, {0x0D, 0x00}},
        {"a size without a base: zero words", false, 24,
         [] {
             // The size alone decides that a base is sent, so 2 + 24 bytes go out. Its words are
             // plain zeros, without the 0x80 low byte a given base would get.
             Bytes p = {0x0D, 0x01};
             p.resize(26, 0);
             return p;
         }()},
    };
    for (const auto& f : forms) {
        SCOPED_TRACE(f.what);
        Mark();
        raw.assign(24, 0xEE);
        ASSERT_TRUE(Ops().FpGetFdtManualBase(chip, f.withBase ? base.data() : nullptr, f.size, raw.data(), 24,
                                             nullptr, 0));
        ASSERT_EQ(Since().size(), 1u);
        EXPECT_EQ(Since()[0].payload, f.payload);
        EXPECT_EQ(raw, FdtBase(true));
    }
}

TEST_F(FSerMcuTest, ManualBaseRefusals)
{
    Open(0x2208); // G: 20-byte bases
    Bytes base(26, 0x11), raw(26, 0xEE), converted(26, 0xEE);
    // The size is checked against the general limit first and then against the model's: 26 fails
    // the first test, 24 passes it but is not this model's 20. Each output's room is checked
    // separately, and one byte too few is enough to refuse the call.
    const struct {
        const char* what;
        UINT32 size;
        BYTE* raw;
        UINT32 rawCapacity;
        BYTE* converted;
        UINT32 convertedCapacity;
        const char* line;
    } cases[] = {
        {"larger than any base", 26, raw.data(), 26, nullptr, 0, "not supported"},
        {"not the model's size", 24, raw.data(), 26, nullptr, 0, "invalid param, baseSize: 24"},
        {"raw output short", 20, raw.data(), 19, nullptr, 0, "buffer too small"},
        {"converted output short", 20, raw.data(), 20, converted.data(), 19, "buffer too small"},
        // The whole base is copied into a given output, so one of unknown size is no output.
        {"output without a size", 20, nullptr, 0, converted.data(), 0, "buffer too small"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DebugCapture log;
        EXPECT_FALSE(Ops().FpGetFdtManualBase(chip, base.data(), c.size, c.raw, c.rawCapacity, c.converted,
                                              c.convertedCapacity));
        EXPECT_TRUE(log.Contains(c.line)) << log.Text();
        EXPECT_TRUE(Since().empty());
    }
    DebugCapture log;
    EXPECT_FALSE(Ops().FpGetFdtManualBase(nullptr, base.data(), 20, raw.data(), 20, nullptr, 0));
    EXPECT_TRUE(log.Contains("invalid param"));

    // An answer shorter than the base is refused; nothing of it reaches the outputs.
    link->truncateNextReply = 18;
    EXPECT_FALSE(Ops().FpGetFdtManualBase(chip, base.data(), 20, raw.data(), 20, converted.data(), 20));
    EXPECT_TRUE(log.Contains("bad reply length: 18 <=> 20"));
    link->mcu.SetRemoved(true);
    EXPECT_FALSE(Ops().FpGetFdtManualBase(chip, base.data(), 20, raw.data(), 20, converted.data(), 20));
    EXPECT_TRUE(log.Contains(" -->failed"));
    EXPECT_EQ(raw, Bytes(26, 0xEE));
    EXPECT_EQ(converted, Bytes(26, 0xEE));

    // Both outputs absent: the measurement is only taken.
    link->mcu.SetRemoved(false);
    EXPECT_TRUE(Ops().FpGetFdtManualBase(chip, nullptr, 0, nullptr, 0, nullptr, 0));
}

TEST_F(FSerMcuTest, NavigationBaseNeedsRoomForTheCut)
{
    // The room needed is that of the window cut out of the image, so it differs by model. The size
    // is checked before the image is requested, and no command may go out for a buffer one byte
    // short.
    const struct {
        std::uint16_t chipId;
        UINT32 bytes; // rows x columns x 2 of the model's window
    } cases[] = {
        {0x2202, 3024}, {0x220C, 5184}, {0x2208, 1728}, {0x2205, 6336},
        {0x220F, 1920}, {0x2504, 2560}, {0x220E, 3840},
    };
    for (const auto& c : cases) {
        Open(c.chipId);
        SCOPED_TRACE(fp->property->name);
        Bytes out(c.bytes, 0xEE);
        DebugCapture log;
        EXPECT_FALSE(Ops().FpGetNavBase(chip, out.data(), c.bytes - 1));
        EXPECT_TRUE(log.Contains("buffer too small: " + std::to_string(c.bytes - 1))) << log.Text();
        EXPECT_FALSE(Ops().FpGetNavBase(chip, nullptr, c.bytes));
        EXPECT_TRUE(log.Contains("invalid param"));
        EXPECT_TRUE(Since().empty());
        EXPECT_EQ(out, Bytes(c.bytes, 0xEE));
    }
}

// With an enclave the cut is an enclave call; one that cannot be entered fails the base and
// leaves the caller's buffer as it was, after exactly one image request.
TEST_F(FSerMcuTest, NavigationBaseThroughAnEnclaveThatCannotBeEntered)
{
    Open(0x220C);
    // Exactly the room this model needs, so the size check passes and the failure can only come
    // from a later step.
    Bytes out(5184, 0xEE);
    // A nonzero id sends the cut through the enclave call. This test creates no enclave for it, so
    // entering it has to fail.
    gEnclaveId = 7;
    DebugCapture log;
    const BOOL ok = Ops().FpGetNavBase(chip, out.data(), static_cast<UINT32>(out.size()));
    // The id is a global, so it is put back before the checks; otherwise later tests in the same
    // process would take the enclave path too.
    gEnclaveId = 0;
    EXPECT_FALSE(ok);
    EXPECT_TRUE(log.Contains("NavBaseFromImageUnify failed, sgx status: 0x2002")) << log.Text();
    EXPECT_TRUE(log.Contains(" -->failed"));
    // The image is fetched before the cut, so its request has already gone out when the enclave
    // call fails, and the failure must not lead to a second one.
    EXPECT_EQ(CommandsSince(), (std::vector<std::uint8_t>{FP_MCU_CMD_IMAGE}));
    EXPECT_EQ(out, Bytes(5184, 0xEE));
}

} // namespace
