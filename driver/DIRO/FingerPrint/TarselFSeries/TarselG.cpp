// The G chip model: descriptor, constant tables and stored chip configuration.
#include "driver/DIRO/FingerPrint/TarselFSeries/TarselG.h"

#include "driver/Common/Log.h"
#include "driver/DIRO/FingerPrint/FpImpl.h"
#include "driver/DIRO/FingerPrint/FpMcuCmd.h"
#include "driver/DIRO/FingerPrint/TarselFSeries/TarselCommon.h"
#include "driver/DIRO/FingerPrint/TarselFSeries/TarselFSer.h"
#include "driver/DIRO/FingerPrint/TarselFSeries/TarselFSerMcu.h"
#include "driver/DIRO/FingerPrint/TarselFSeries/TarselFSerModel.h"
#include "driver/DIRO/FingerPrint/TarselFSeries/TarselFSerOtp.h"
#include "driver/DIRO/FingerPrint/TarselFSeries/TarselFSerSpi.h"
#include "driver/DIRO/IoStub.h"

// Describes one chip to the driver twice: once driven by MCU commands over DefaultIo.io, once over
// direct SPI. It is all constant data: the register lists are packed into a blob, the model record
// points at that blob and the finger-detect parameters, and slot templates bind the record to the
// functions the family shares. Both descriptors use the same property record, parsers and context
// functions, and differ only in operation table and transport. The SPI twin also has four register
// lists of its own, so a value changed in the blob does not change there.
static const Property kTarselGProperty = {2, 1, 1, "NV7410", 0x2208, 176, 54, 16, 54, 20, 32, 0};

static const TarselFSerNavWindow kTarselGNavWindow = {54, 54, 16, 0, 0, 3};

// The stored chip configuration: common, second, finger-detect, navigation and image sections.
static constexpr TarselBlobEntry kTarselGCommon[] = {
    {0x0BA, 0x8000}, {0x0CA, 0x0006}, {0x084, 0xB2BE}, {0x086, 0xB9C5}, {0x088, 0xADB5}, {0x08A, 0x959D},
    {0x08C, 0xBE00}, {0x08E, 0xC500}, {0x090, 0xB500}, {0x092, 0x9D00}, {0x094, 0xAF00}, {0x096, 0xBF00},
    {0x098, 0xB600}, {0x09A, 0xA700}, {0x0D2, 0x0000}, {0x0D4, 0x0000}, {0x0D6, 0x0000}, {0x0D8, 0x0000},
    {0x012, 0x0403}, {0x0D0, 0x0000}, {0x070, 0x0000}, {0x072, 0x5678}, {0x074, 0x1234}, {0x020, 0x4010}};
static constexpr TarselBlobEntry kTarselGSecond[] = {
    {0x12A, 0x0002}, {0x022, 0x2001}, {0x024, 0x0032}, {0x080, 0x0401}, {0x05C, 0x0100}, {0x056, 0x4830},
    {0x058, 0x0002}, {0x032, 0x0208}, {0x066, 0x0200}, {0x07C, 0x3800}, {0x082, 0x1580}};
// Names the same eleven registers in the same order as the second section; only 0x12A, 0x024,
// 0x056 and 0x058 get other values.
static constexpr TarselBlobEntry kTarselGFdt[] = {
    {0x12A, 0x0382}, {0x022, 0x2001}, {0x024, 0x0014}, {0x080, 0x0401}, {0x05C, 0x0100}, {0x056, 0x240C},
    {0x058, 0x0005}, {0x032, 0x0208}, {0x066, 0x0200}, {0x07C, 0x3800}, {0x082, 0x1580}};
static constexpr TarselBlobEntry kTarselGNav[] = {{0x12A, 0x0008}, {0x05C, 0x0080}, {0x054, 0x0100},
                                                  {0x062, 0x0438}, {0x064, 0x0010}, {0x066, 0x0200},
                                                  {0x07C, 0x3801}};
// Five entries repeat the navigation section's values. This section adds 0x052, and navigation has
// 0x062 and 0x064 instead.
static constexpr TarselBlobEntry kTarselGImage[] = {{0x12A, 0x0008}, {0x05C, 0x0080}, {0x052, 0x0008},
                                                    {0x054, 0x0100}, {0x066, 0x0200}, {0x07C, 0x3801}};
// A section is given by its start, its length in bytes and its entries at four bytes each. A start
// is the previous start plus the previous length: 24 common entries make 96 bytes, so the second
// section starts at 17 + 96 = 113. Adding or dropping an entry therefore changes that section's
// length and the starts of those after it.
static constexpr auto kTarselGBlob =
    TarselFSerBlob(0x30, {TarselSection(17, 96, kTarselGCommon), TarselSection(113, 44, kTarselGSecond),
                          TarselSection(157, 44, kTarselGFdt), TarselSection(201, 28, kTarselGNav),
                          TarselSection(229, 24, kTarselGImage), TarselSection(253, 0), TarselSection(253, 0),
                          TarselSection(253, 3)});

// Two-byte values are stored low byte first: 0x36, 0x00 is 54 and 0xB0, 0x00 is 176, the same two
// numbers as in kTarselGProperty, so the two tables have to change together.
static const BYTE kTarselGFdtInitParam[TARSEL_FDT_INIT_PARAM_SIZE] = {
    0x06, 0x00, 0x00, 0x01, 0x36, 0x00, 0xB0, 0x00, 0x80, 0x00, 0x38, 0x04, 0x10, 0x00};

// An offsetByte of -1 cannot index an OTP, so this model names no offset byte, and with readDacs
// null it supplies no DAC reader either. The record needs static storage because its address is a
// template argument of the slots below.
static const TarselFSerModel kTarselGModel = {.blob = kTarselGBlob.data(),
                                              .fdtInitParam = kTarselGFdtInitParam,
                                              .readTcode = _TarselFSerGetTcodeAndDiffFromOtp,
                                              .defaultTcode = TARSEL_DEFAULT_TCODE,
                                              .defaultDiff = TARSEL_DEFAULT_DIFF,
                                              .offsetByte = -1,
                                              .offsetShift = 0,
                                              .readDacs = nullptr};

// The model's own operations, the MCU commands and the operations the F family shares.
static constexpr FpInterf kTarselGFpInterf = TarselFSerMcuInterf({
    .getChipConfig = TarselFSerModelChipConfigSlot<&kTarselGModel>,
    .getFdtInitParam = TarselFSerModelFdtInitParamSlot<&kTarselGModel>,
    .getNavBase = TarselFSerNavBaseSlot<&kTarselGNavWindow>,
    .getImageSampleSize = TarselFSerModelGetImageSampleSize,
    .convertImageSample = FpConvertImageSampleStub,
});

static const Parser kTarselGParser = {FpParseImage, FpParseNavStub,
                                      TarselFSerModelParseIntSlot<TARSEL_INT_MAP_STANDARD>};

const FingerPrint gTarselG = {
    FpCreatePlainContext, FpFreePlainContext, FpSetEventCallbacks, FpGetIoHub,
    &kTarselGProperty,    &kTarselGFpInterf,  &kTarselGParser,     &DefaultIo.io,
};

// The direct-SPI twin: same record, parsers and context; the direct-SPI operations and transport,
// with the register lists this model writes for each mode.
static constexpr TarselBlobEntry kTarselGSpiFdtDown[] = {{0x022, 0x2001}, {0x056, 0x2A02}, {0x05C, 0x0100},
                                                         {0x080, 0x0001}, {0x082, 0x1580}, {0x0CA, 0x0006},
                                                         {0x12A, 0x0082}};
// Differs from the finger-down list in 0x080, 0x082, 0x0CA and 0x12A. It still writes the three
// registers with equal values, so it does not depend on the down list having been sent before.
static constexpr TarselBlobEntry kTarselGSpiFdtUp[] = {{0x022, 0x2001}, {0x056, 0x2A02}, {0x05C, 0x0100},
                                                       {0x080, 0x0003}, {0x082, 0x1380}, {0x0CA, 0x000A},
                                                       {0x12A, 0x0200}};
static constexpr TarselBlobEntry kTarselGSpiCapture[] = {{0x05C, 0x0080}, {0x12A, 0x0008}};
// None of these registers occurs in the three lists above, so sending this list does not undo a
// mode's settings, and a mode list does not undo these.
static constexpr TarselBlobEntry kTarselGSpiNormal[] = {
    {0x012, 0x0403}, {0x020, 0x4010}, {0x024, 0x0014}, {0x026, 0x1200}, {0x050, 0x0501},
    {0x052, 0x0008}, {0x054, 0x0100}, {0x058, 0x0005}, {0x066, 0x0200}, {0x070, 0x0000},
    {0x07C, 0x3801}, {0x0BA, 0x8001}, {0x0D0, 0x0000}, {0x228, 0x0000}};
// A list carries no mode of its own, so its position here is all that identifies it: down, up,
// capture, normal. Reordering them would send one mode's registers for another.
static constexpr TarselSpiConfigList kTarselGSpiLists[4] = {
    TarselSpiList(kTarselGSpiFdtDown), TarselSpiList(kTarselGSpiFdtUp), TarselSpiList(kTarselGSpiCapture),
    TarselSpiList(kTarselGSpiNormal)};
// Designated initializers must follow the member order of the struct, which is why getNavBase
// comes last here but near the front in the MCU table.
static constexpr FpInterf kTarselGSpiFpInterf = TarselFSerSpiInterf({
    .getChipConfig = TarselFSerModelChipConfigSlot<&kTarselGModel>,
    .downloadChipConfig = TarselFSerSpiDownloadSlot<&kTarselGSpiLists>,
    .getOtp = TarselFSerSpiGetOtp,
    .checkOtp = TarselFSerCheckOtp,
    .getFdtInitParam = TarselFSerModelFdtInitParamSlot<&kTarselGModel>,
    .getImageSampleSize = TarselFSerModelGetImageSampleSize,
    .convertImageSample = FpConvertImageSampleStub,
    .getNavBase = TarselFSerNavBaseSlot<&kTarselGNavWindow>,
});

const FingerPrint gTarselGSpi = {
    FpCreatePlainContext, FpFreePlainContext,   FpSetEventCallbacks, FpGetIoHub,
    &kTarselGProperty,    &kTarselGSpiFpInterf, &kTarselGParser,     &gTarselFSerSpiIo,
};
