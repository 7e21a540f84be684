// The chip descriptor lists and the lookup by chip id.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "driver/DIRO/FingerPrint/Fingerprint.h"
#include "driver/DIRO/FingerPrint/TarselFSeries/TarselFn.h"
#include "driver/DIRO/FingerPrint/TarselFSeries/TarselH.h"
#include "driver/DIRO/FingerPrint/TarselHvSeries/TarselFnHv.h"
#include "driver/DIRO/IoStub.h"
#include "support/debug_capture.h"

namespace {

using diro::test::DebugCapture;

// Checks the descriptor lists and the searches over them by chip id, reading static tables only,
// with no device or simulator. The list walks pair entries with expected rows by position, so a
// descriptor added, removed or moved needs the same change in the table here. The lookup test then
// shows which entry wins when two share an id, and the SPI test ties each SPI descriptor to its
// MCU counterpart. The last test spoils copies of one descriptor to show what validation refuses
// and what it lets pass.
struct Row {
    UINT32 chipId;
    const char* name;
    UINT32 typeIndex, series, logicType;
    UINT8 width, height, navWidth, navHeight;
    UINT32 fdtBaseSize, otpSize;
};

// Every row of the MCU list, in its order.
const Row kRows[] = {
    {0x2202, "NV7420", 0, 1, 1, 108, 88, 108, 14, 24, 32},
    {0x220C, "NV7450", 11, 1, 1, 108, 88, 108, 24, 24, 32},
    {0x220F, "NV7440 K2", 10, 1, 1, 80, 64, 80, 12, 12, 64},
    {0x2208, "NV7410", 2, 1, 1, 176, 54, 16, 54, 20, 32},
    {0x2205, "NV7460", 3, 1, 1, 132, 112, 132, 24, 24, 32},
    {0x220C, "NV7480", 9, 2, 2, 108, 88, 108, 24, 24, 32},
    {0x220F, "NV7490", 14, 2, 2, 80, 64, 25, 64, 16, 64},
    {0xFFFF, "NXFP****", 5, 1, 3, 108, 88, 0, 0, 0, 64},
    {0x0, "Unknown", 15, 0, 4, 0, 0, 0, 0, 0, 0},
    {0x2504, "NV7470 K3", 12, 1, 1, 80, 64, 80, 16, 12, 64},
    {0x220E, "NV7430", 13, 1, 1, 120, 64, 120, 16, 20, 32},
};

TEST(ChipList, EveryRowHoldsItsRecordAndEverySlotIsSet)
{
    // Declared outside the loop because the final count comparison needs it: the loop alone would
    // pass if the list ended early.
    size_t n = 0;
    for (; gFingerPrintList[n] != nullptr; ++n) {
        // Fatal on purpose: a list longer than the table would otherwise read past the end of
        // kRows.
        ASSERT_LT(n, std::size(kRows));
        const Row& r = kRows[n];
        SCOPED_TRACE(r.name);
        const FingerPrint* fp = gFingerPrintList[n];
        // Has to come before the dereferences below, since it refuses a descriptor whose property,
        // fpInterf or parser is null.
        ASSERT_TRUE(CheckFields(fp));
        // CheckFields lets a null GetIoHub pass, so the listed descriptors need their own check
        // for it.
        ASSERT_NE(fp->GetIoHub, nullptr);
        const Property& p = *fp->property;
        EXPECT_STREQ(p.name, r.name);
        EXPECT_EQ(p.chipId, r.chipId);
        EXPECT_EQ(p.typeIndex, r.typeIndex);
        EXPECT_EQ(p.series, r.series);
        EXPECT_EQ(p.logicType, r.logicType);
        EXPECT_EQ(p.width, r.width);
        EXPECT_EQ(p.height, r.height);
        EXPECT_EQ(p.navWidth, r.navWidth);
        EXPECT_EQ(p.navHeight, r.navHeight);
        EXPECT_EQ(p.fdtBaseSize, r.fdtBaseSize);
        EXPECT_EQ(p.otpSize, r.otpSize);
        EXPECT_EQ(p.reserved, 0u);
        // Two bytes per pixel: 108 x 88 gives 19008, and the Unknown row gives 0.
        EXPECT_EQ(FpGetImageSize(&p), UINT32{r.width} * r.height * 2);
        // Chips behind the MCU never own a transport.
        EXPECT_EQ(fp->io, &DefaultIo.io);
        // Views the interface as 29 plain pointers. A slot added to or taken from FpInterf stops
        // the build at the static_assert until both 29s are updated, so no slot can go unchecked.
        void* slots[29];
        static_assert(sizeof(slots) == sizeof(FpInterf));
        std::memcpy(slots, fp->fpInterf, sizeof(slots));
        for (int s = 0; s < 29; ++s)
            EXPECT_NE(slots[s], nullptr) << "slot " << s;
        void* parsers[3];
        std::memcpy(parsers, fp->parser, sizeof(parsers));
        for (int s = 0; s < 3; ++s)
            EXPECT_NE(parsers[s], nullptr) << "parser " << s;
    }
    EXPECT_EQ(n, std::size(kRows));
}

// The MCU's chip id shifted right by 8, as the loader passes it.
TEST(ChipList, LookupByChipIdTakesTheFirstMatch)
{
    // The misses matter as much as the hits: 0x220C01 is the register value before the shift by 8,
    // and 0xFFFFFFFF would match the 0xFFFF row if ids were cut to 16 bits.
    const struct {
        UINT32 chipId;
        const char* name; // NULL: no descriptor
    } cases[] = {
        {0x2202, "NV7420"},    {0x220C, "NV7450"},   {0x220F, "NV7440 K2"}, {0x2208, "NV7410"},
        {0x2205, "NV7460"},    {0xFFFF, "NXFP****"}, {0x0, "Unknown"},      {0x2504, "NV7470 K3"},
        {0x220E, "NV7430"},    {0x1234, nullptr},    {0x220D, nullptr},     {0x220C01, nullptr},
        {0xFFFFFFFF, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "chip id 0x" << std::hex << c.chipId);
        // A fresh capture per case, so the check for an empty log sees this lookup alone.
        DebugCapture log;
        const FingerPrint* fp = GetFingerPrintFromChipid(c.chipId);
        if (c.name == nullptr) {
            EXPECT_EQ(fp, nullptr);
            EXPECT_TRUE(log.Lines().empty()) << log.Text(); // the caller logs an unknown id
        } else {
            ASSERT_NE(fp, nullptr);
            // Compared by name because the id can't tell two rows apart: 0x220C belongs to both
            // NV7450 and NV7480.
            EXPECT_STREQ(fp->property->name, c.name);
        }
    }
    // The HV rows repeat the ids of Fn and H and are never chosen from the MCU list.
    EXPECT_EQ(GetFingerPrintFromChipid(0x220C), &gTarselFn);
    EXPECT_EQ(GetFingerPrintFromChipid(0x220F), &gTarselH);
    // In a list where the HV row stands first, it is the one found.
    const FingerPrint* const hvFirst[] = {&gTarselFnHv, &gTarselFn, nullptr};
    EXPECT_EQ(GetFingerPrintFromList(hvFirst, 0x220C), &gTarselFnHv);
}

TEST(ChipList, SpiListHoldsTheTwinsOfFnGFAndH)
{
    // In the order of the SPI list, as ids[n] is paired with its entry n.
    const UINT32 ids[] = {0x220C, 0x2208, 0x2202, 0x220F};
    size_t n = 0;
    for (; gFingerPrintListSpi[n] != nullptr; ++n) {
        ASSERT_LT(n, std::size(ids));
        const FingerPrint* spi = gFingerPrintListSpi[n];
        const FingerPrint* mcu = GetFingerPrintFromChipid(ids[n]);
        ASSERT_NE(mcu, nullptr);
        // Pointer comparison: the twins share one property record, not two equal ones. Only the
        // interface table has to differ.
        EXPECT_EQ(spi->property, mcu->property);
        EXPECT_EQ(spi->parser, mcu->parser);
        EXPECT_EQ(spi->CreateContext, mcu->CreateContext);
        EXPECT_EQ(spi->FreeContext, mcu->FreeContext);
        EXPECT_NE(spi->fpInterf, mcu->fpInterf);
        EXPECT_EQ(GetFingerPrintFromChipidSpi(ids[n]), spi);
    }
    EXPECT_EQ(n, std::size(ids));
    // 0x2504 has a descriptor in the MCU list, so this shows that the SPI search does not fall
    // back to it.
    EXPECT_EQ(GetFingerPrintFromChipidSpi(0x2504), nullptr);
}

// A descriptor with a missing member is refused as a whole, and the search stops there.
TEST(ChipList, DescriptorWithMissingMemberIsRefused)
{
    const struct {
        const char* line;
        void (*spoil)(FingerPrint*);
    } cases[] = {
        {"FingerPrintCreateContext is NULL", [](FingerPrint* f) { f->CreateContext = nullptr; }},
        {"FingerPrintFreeContext is NULL", [](FingerPrint* f) { f->FreeContext = nullptr; }},
        {"FingerPrintSetEventCallbacks is NULL", [](FingerPrint* f) { f->SetEventCallbacks = nullptr; }},
        {"FingerPrintFpInterf is NULL", [](FingerPrint* f) { f->fpInterf = nullptr; }},
        {"FingerPrintParser is NULL", [](FingerPrint* f) { f->parser = nullptr; }},
        {"FingerPrintIo is NULL", [](FingerPrint* f) { f->io = nullptr; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // A copy of the struct, so clearing a member leaves the global descriptor whole for the
        // other cases and tests.
        FingerPrint spoiled = gTarselFn;
        c.spoil(&spoiled);
        // The intact descriptor behind the spoiled one has the same id. A search that merely
        // skipped bad entries would return it, so the null result proves the stop.
        const FingerPrint* const list[] = {&spoiled, &gTarselFn, nullptr};
        DebugCapture log;
        EXPECT_EQ(GetFingerPrintFromList(list, 0x220C), nullptr);
        EXPECT_TRUE(log.Contains(c.line)) << log.Text();
        EXPECT_TRUE(log.Contains(" -->failed")) << log.Text();
    }
    // Tried on CheckFields directly, unlike the six members above, which go through the list
    // search.
    FingerPrint noProperty = gTarselFn;
    noProperty.property = nullptr;
    DebugCapture log;
    EXPECT_FALSE(CheckFields(&noProperty));
    EXPECT_TRUE(log.Contains("FingerPrintProperty is NULL"));
    EXPECT_FALSE(CheckFields(nullptr));
    EXPECT_TRUE(log.Contains("invalid param"));

    FingerPrint noHub = gTarselFn; // GetIoHub is optional
    noHub.GetIoHub = nullptr;
    const FingerPrint* const list[] = {&noHub, nullptr};
    EXPECT_EQ(GetFingerPrintFromList(list, 0x220C), &noHub);
}

} // namespace
