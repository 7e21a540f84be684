// The F chip model: descriptor, constant tables and stored chip configuration.
#include "driver/DIRO/FingerPrint/TarselFSeries/TarselF.h"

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

// Describes one chip as two FingerPrint records, one worked through the MCU commands and one over
// direct SPI. The register lists are joined at build time into one configuration blob, the model
// record points to that blob and to the OTP reader for tcode and diff, and slot templates bound to
// the model's address put it into both operation tables. Both records share the property, the
// parser and the navigation window, so a change to one of these reaches both transports. The
// direct-SPI table also takes four register lists, one for each mode, which are separate from the
// blob and have to be kept in step by hand.
static const Property kTarselFProperty = {0, 1, 1, "NV7420", 0x2202, 108, 88, 108, 14, 24, 32, 0};

static const TarselFSerNavWindow kTarselFNavWindow = {108, 14, 108, 12, 0, 4};

// The stored chip configuration: common, second, finger-detect, navigation and image sections.
static constexpr TarselBlobEntry kTarselFCommon[] = {
    {0x0BA, 0x0001}, {0x0CA, 0x0007}, {0x084, 0x817F}, {0x086, 0x8C7F}, {0x088, 0x977F}, {0x08A, 0xB07F},
    {0x08C, 0x867F}, {0x08E, 0x8C7F}, {0x090, 0xA07F}, {0x092, 0xB37F}, {0x094, 0x847F}, {0x096, 0x887F},
    {0x098, 0xA07F}, {0x09A, 0xB87F}, {0x056, 0x2808}, {0x058, 0x0048}, {0x070, 0x0000}, {0x072, 0x5678},
    {0x074, 0x1234}, {0x026, 0x1200}, {0x0D0, 0x0000}};
// Holds the same nine registers as the finger-detect section below and differs from it in three
// values: 0x120, 0x024 and 0x05C.
static constexpr TarselBlobEntry kTarselFSecond[] = {{0x120, 0x0402}, {0x020, 0x4010}, {0x022, 0x2001},
                                                     {0x024, 0x0032}, {0x080, 0x0401}, {0x05C, 0x0080},
                                                     {0x228, 0x0000}, {0x22A, 0x0000}, {0x082, 0x1580}};
// The high byte of register 0x082 is the finger-detect delta: 0x1580 gives 0x15, or 21. Register
// 0x05C holds the tcode, 0x0100 (256) here against 0x0080 (128) in the other sections that have
// it. There is no entry for 0x220 or 0x056, so the DAC and offset edits for this section return
// FALSE on a copy of this blob.
static constexpr TarselBlobEntry kTarselFFdt[] = {{0x120, 0x0482}, {0x020, 0x4010}, {0x022, 0x2001},
                                                  {0x024, 0x0014}, {0x080, 0x0401}, {0x05C, 0x0100},
                                                  {0x228, 0x0000}, {0x22A, 0x0000}, {0x082, 0x1580}};
// Has a tcode entry (0x05C) but none for 0x220, so _TarselFSerModifyNavTcode finds its register in
// this section and _TarselFSerModifyNavDac does not.
static constexpr TarselBlobEntry kTarselFNav[] = {{0x120, 0x0408}, {0x022, 0x0810}, {0x080, 0x0001},
                                                  {0x05C, 0x0080}, {0x228, 0x0000}, {0x22A, 0x0000},
                                                  {0x082, 0x1580}};
static constexpr TarselBlobEntry kTarselFImage[] = {{0x120, 0x0408}, {0x05C, 0x0080}, {0x050, 0x0501},
                                                    {0x052, 0x0008}, {0x054, 0x0110}, {0x228, 0x0000},
                                                    {0x22A, 0x0000}};
// Each section is given its start and its length in bytes, at four bytes an entry: 21 common
// entries take 84 bytes, so 17 + 84 = 101 is where the second section begins. The last section
// ends at 237 + 19 = 256, the size of the whole blob. Adding or removing an entry therefore moves
// every later start.
static constexpr auto kTarselFBlob =
    TarselFSerBlob(0x00, {TarselSection(17, 84, kTarselFCommon), TarselSection(101, 36, kTarselFSecond),
                          TarselSection(137, 36, kTarselFFdt), TarselSection(173, 28, kTarselFNav),
                          TarselSection(201, 28, kTarselFImage), TarselSection(229, 4), TarselSection(233, 4),
                          TarselSection(237, 19)});

// The array length is fixed by the constant: a longer list stops the build, but a shorter one is
// silently filled up with zeros.
static const BYTE kTarselFFdtInitParam[TARSEL_FDT_INIT_PARAM_SIZE] = {
    0x07, 0x00, 0x00, 0x01, 0x58, 0x00, 0x6C, 0x00, 0x80, 0x00, 0x0C, 0x04, 0x0E, 0x00};

// offsetByte is -1, which can't name an OTP byte, and this fits a finger-detect section without an
// offset register. The blob is constant data, so edits have to be made on a copy of it.
static const TarselFSerModel kTarselFModel = {.blob = kTarselFBlob.data(),
                                              .fdtInitParam = kTarselFFdtInitParam,
                                              .readTcode = _TarselFSerGetTcodeAndDiffFromOtp,
                                              .defaultTcode = TARSEL_DEFAULT_TCODE,
                                              .defaultDiff = TARSEL_DEFAULT_DIFF,
                                              .offsetByte = -1,
                                              .offsetShift = 0,
                                              .readDacs = nullptr};

// The model's own operations, the MCU commands and the operations the F family shares.
static constexpr FpInterf kTarselFFpInterf = TarselFSerMcuInterf({
    .getChipConfig = TarselFSerModelChipConfigSlot<&kTarselFModel>,
    .getFdtInitParam = TarselFSerModelFdtInitParamSlot<&kTarselFModel>,
    .getNavBase = TarselFSerNavBaseSlot<&kTarselFNavWindow>,
});

static const Parser kTarselFParser = {FpParseImage, FpParseNavStub,
                                      TarselFSerModelParseIntSlot<TARSEL_INT_MAP_F>};

const FingerPrint gTarselF = {
    FpCreatePlainContext, FpFreePlainContext, FpSetEventCallbacks, FpGetIoHub,
    &kTarselFProperty,    &kTarselFFpInterf,  &kTarselFParser,     &DefaultIo.io,
};

// The direct-SPI twin: same record, parsers and context; the direct-SPI operations and transport,
// with the register lists this model writes for each mode.
static constexpr TarselBlobEntry kTarselFSpiFdtDown[] = {{0x022, 0x2001}, {0x056, 0x2008}, {0x05C, 0x0100},
                                                         {0x080, 0x0001}, {0x082, 0x1580}, {0x0CA, 0x0007},
                                                         {0x120, 0x0082}};
// Differs from the finger-down list in 0x080, 0x082 and 0x0CA. The threshold byte of 0x082 drops
// from 0x15 (21) to 0x13 (19), the same step of 2 that _TarselFSerConvertFdtUpBase takes off the
// diff for untouched areas.
static constexpr TarselBlobEntry kTarselFSpiFdtUp[] = {{0x022, 0x2001}, {0x056, 0x2008}, {0x05C, 0x0100},
                                                       {0x080, 0x0003}, {0x082, 0x1380}, {0x0CA, 0x000C},
                                                       {0x120, 0x0082}};
// Both finger-detect lists set these two registers as well. Written after one of them, this list
// takes 0x05C from 0x0100 to 0x0080 and 0x120 from 0x0082 to 0x0008, and leaves the other
// finger-detect registers as they were.
static constexpr TarselBlobEntry kTarselFSpiCapture[] = {{0x05C, 0x0080}, {0x120, 0x0008}};
// Shares no register with the other three lists, so writing it doesn't undo what they set. It
// isn't a copy of the blob either: 0x054 is 0x0100 here and 0x0110 in the image section.
static constexpr TarselBlobEntry kTarselFSpiNormal[] = {
    {0x020, 0x4010}, {0x024, 0x0014}, {0x026, 0x1200}, {0x050, 0x0501}, {0x052, 0x0008}, {0x054, 0x0100},
    {0x058, 0x0048}, {0x070, 0x0000}, {0x0BA, 0x0001}, {0x0D0, 0x0000}, {0x228, 0x0000}, {0x22A, 0x0000}};
// Only the position tells which mode a list belongs to, because TarselSpiList is given nothing but
// the entries. The order must stay as it is.
static constexpr TarselSpiConfigList kTarselFSpiLists[4] = {
    TarselSpiList(kTarselFSpiFdtDown), TarselSpiList(kTarselFSpiFdtUp), TarselSpiList(kTarselFSpiCapture),
    TarselSpiList(kTarselFSpiNormal)};
static constexpr FpInterf kTarselFSpiFpInterf = TarselFSerSpiInterf({
    .getChipConfig = TarselFSerModelChipConfigSlot<&kTarselFModel>,
    .downloadChipConfig = TarselFSerSpiDownloadSlot<&kTarselFSpiLists>,
    .getOtp = TarselFSerSpiGetOtp,
    .checkOtp = TarselFSerCheckOtp,
    .getFdtInitParam = TarselFSerModelFdtInitParamSlot<&kTarselFModel>,
    .getImageSampleSize = FpGetImageSampleSize,
    .convertImageSample = FpConvertImageSample,
    .getNavBase = TarselFSerNavBaseSlot<&kTarselFNavWindow>,
});

const FingerPrint gTarselFSpi = {
    FpCreatePlainContext, FpFreePlainContext,   FpSetEventCallbacks, FpGetIoHub,
    &kTarselFProperty,    &kTarselFSpiFpInterf, &kTarselFParser,     &gTarselFSerSpiIo,
};
