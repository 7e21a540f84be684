// The L chip model: descriptor, constant tables and stored chip configuration.
#include "driver/DIRO/FingerPrint/TarselFSeries/TarselL.h"

#include "driver/Common/Log.h"
#include "driver/DIRO/FingerPrint/FpImpl.h"
#include "driver/DIRO/FingerPrint/FpMcuCmd.h"
#include "driver/DIRO/FingerPrint/TarselFSeries/TarselCommon.h"
#include "driver/DIRO/FingerPrint/TarselFSeries/TarselFSer.h"
#include "driver/DIRO/FingerPrint/TarselFSeries/TarselFSerMcu.h"
#include "driver/DIRO/FingerPrint/TarselFSeries/TarselFSerModel.h"
#include "driver/DIRO/FingerPrint/TarselFSeries/TarselFSerOtp.h"
#include "driver/DIRO/IoStub.h"

// Its frames have no known layout: a frame of it is refused where it is converted.
static const Property kTarselLProperty = {3, 1, 1, "NV7460", 0x2205, 132, 112, 132, 24, 24, 32, 0};

// The operations table reaches it as the template argument of TarselFSerNavBaseSlot, which needs a
// constant address, so it must stay an object at file scope.
static const TarselFSerNavWindow kTarselLNavWindow = {132, 24, 132, 10, 0, 4};

// The stored chip configuration: common, second, finger-detect, navigation and image sections.
static constexpr TarselBlobEntry kTarselLCommon[] = {
    {0x204, 0x0000}, {0x008, 0x1111}, {0x0BA, 0x8001}, {0x0CA, 0x0007}, {0x084, 0xB2BE}, {0x086, 0xB9C5},
    {0x088, 0xADB5}, {0x08A, 0x959D}, {0x08C, 0xBE00}, {0x08E, 0xC500}, {0x090, 0xB500}, {0x092, 0x9D00},
    {0x094, 0xAF00}, {0x096, 0xBF00}, {0x098, 0xB600}, {0x09A, 0xA700}, {0x0D2, 0x0000}, {0x0D4, 0x0000},
    {0x0D6, 0x0000}, {0x0D8, 0x0000}, {0x050, 0x0501}, {0x0D0, 0x0000}, {0x070, 0x0000}, {0x072, 0x5678},
    {0x074, 0x1234}, {0x020, 0x4010}, {0x012, 0x0403}};
// A section's length in the blob is four bytes a pair: these nine pairs take 36 bytes. Adding or
// removing a pair changes that length and moves the start of each later section.
static constexpr TarselBlobEntry kTarselLSecond[] = {{0x12A, 0x0002}, {0x022, 0x2001}, {0x024, 0x0032},
                                                     {0x080, 0x0001}, {0x05C, 0x0080}, {0x056, 0x2C34},
                                                     {0x058, 0x0001}, {0x032, 0x022C}, {0x082, 0x0C7F}};
// Same nine registers in the same order as kTarselLSecond, with other values for seven of them.
static constexpr TarselBlobEntry kTarselLFdt[] = {{0x12A, 0x0382}, {0x022, 0x2001}, {0x024, 0x0014},
                                                  {0x080, 0x0001}, {0x05C, 0x0100}, {0x056, 0x2C08},
                                                  {0x058, 0x0003}, {0x032, 0x0408}, {0x082, 0x1580}};
static constexpr TarselBlobEntry kTarselLNav[] = {
    {0x12A, 0x0008}, {0x05C, 0x0080}, {0x062, 0x040A}, {0x064, 0x0018}};
static constexpr TarselBlobEntry kTarselLImage[] = {
    {0x12A, 0x0008}, {0x05C, 0x0080}, {0x052, 0x0008}, {0x054, 0x0100}};
// Eight sections, each starting where the one before it ends: 17 + 108 = 125, 125 + 36 = 161, 161
// + 36 = 197, 197 + 16 = 213, 213 + 16 = 229. The last three are empty and share offset 229.
static constexpr auto kTarselLBlob =
    TarselFSerBlob(0x18, {TarselSection(17, 108, kTarselLCommon), TarselSection(125, 36, kTarselLSecond),
                          TarselSection(161, 36, kTarselLFdt), TarselSection(197, 16, kTarselLNav),
                          TarselSection(213, 16, kTarselLImage), TarselSection(229, 0), TarselSection(229, 0),
                          TarselSection(229, 0)});

// Bytes missing up to TARSEL_FDT_INIT_PARAM_SIZE would silently become zeros, while too many would
// not compile.
static const BYTE kTarselLFdtInitParam[TARSEL_FDT_INIT_PARAM_SIZE] = {
    0x07, 0x00, 0x00, 0x01, 0x70, 0x00, 0x84, 0x00, 0x80, 0x00, 0x0A, 0x04, 0x18, 0x00};

// Designated initialisers must follow the order in which TarselFSerModel declares its fields. The
// blob pointer refers to the constant table itself, so a change for one sensor belongs in a copy.
// readDacs is null: this model brings no DAC reader.
static const TarselFSerModel kTarselLModel = {.blob = kTarselLBlob.data(),
                                              .fdtInitParam = kTarselLFdtInitParam,
                                              .readTcode = _TarselFSerGetTcodeAndDiffFromOtp,
                                              .defaultTcode = TARSEL_DEFAULT_TCODE,
                                              .defaultDiff = TARSEL_DEFAULT_DIFF,
                                              .offsetByte = -1,
                                              .offsetShift = 0,
                                              .readDacs = nullptr};

// The model's own operations, the MCU commands and the operations the F family shares.
static constexpr FpInterf kTarselLFpInterf = TarselFSerMcuInterf({
    .getChipConfig = TarselFSerModelChipConfigSlot<&kTarselLModel>,
    .getFdtInitParam = TarselFSerModelFdtInitParamSlot<&kTarselLModel>,
    .getNavBase = TarselFSerNavBaseSlot<&kTarselLNavWindow>,
});

static const Parser kTarselLParser = {FpParseImage, FpParseNavStub,
                                      TarselFSerModelParseIntSlot<TARSEL_INT_MAP_STANDARD>};

// Create and free are the plain pair and have to be changed together. A const object at namespace
// scope is local to its file in C++ unless an extern declaration comes first.
const FingerPrint gTarselL = {
    FpCreatePlainContext, FpFreePlainContext, FpSetEventCallbacks, FpGetIoHub,
    &kTarselLProperty,    &kTarselLFpInterf,  &kTarselLParser,     &DefaultIo.io,
};
