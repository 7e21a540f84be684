// The Fn chip model: descriptor, constant tables and stored chip configuration.
#include "driver/DIRO/FingerPrint/TarselFSeries/TarselFn.h"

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

// Its finger-detect offset is in OTP byte 17 and goes into the configuration raised by 8.
static const Property kTarselFnProperty = {11, 1, 1, "NV7450", 0x220C, 108, 88, 108, 24, 24, 32, 0};

// Both descriptors take this window by address as a template argument, so it must keep static
// storage, and a change here reaches the MCU and the SPI path alike.
static const TarselFSerNavWindow kTarselFnNavWindow = {108, 24, 108, 9, 0, 3};

// The stored chip configuration: common, second, finger-detect, navigation and image sections.
static constexpr TarselBlobEntry kTarselFnCommon[] = {
    {0x204, 0x0000}, {0x008, 0x1111}, {0x0BA, 0x8001}, {0x0CA, 0x0007}, {0x084, 0xB3C0}, {0x086, 0xC4BB},
    {0x088, 0xBABA}, {0x08A, 0xB2B2}, {0x08C, 0xAAAA}, {0x08E, 0xC1C1}, {0x090, 0xBBBB}, {0x092, 0xB1B1},
    {0x094, 0xA800}, {0x096, 0xB600}, {0x098, 0xBF00}, {0x09A, 0xBA00}, {0x050, 0x0501}, {0x0D0, 0x0000},
    {0x070, 0x0000}, {0x072, 0x5678}, {0x074, 0x1234}, {0x026, 0x1200}, {0x020, 0x4010}, {0x012, 0x0403}};
static constexpr TarselBlobEntry kTarselFnSecond[] = {{0x12A, 0x0002}, {0x022, 0x2001}, {0x024, 0x0032},
                                                      {0x080, 0x0001}, {0x05C, 0x0080}, {0x056, 0x2008},
                                                      {0x058, 0x0001}, {0x032, 0x022C}, {0x082, 0x0C80}};
// Six registers get other values here than in the second section (0x12A, 0x024, 0x080, 0x05C,
// 0x058, 0x082); 0x024, for instance, is 0x0014 instead of 0x0032. Whichever section is written
// last wins.
static constexpr TarselBlobEntry kTarselFnFdt[] = {
    {0x0BA, 0x8001}, {0x0CA, 0x0007}, {0x12A, 0x0382}, {0x020, 0x4010}, {0x022, 0x2001}, {0x024, 0x0014},
    {0x080, 0x0005}, {0x05C, 0x0100}, {0x056, 0x2008}, {0x058, 0x0003}, {0x082, 0x1580}};
// 0x022 loses its lowest bit here (0x2000 against 0x2001). The finger-detect section writes it
// back, the image section does not.
static constexpr TarselBlobEntry kTarselFnNav[] = {
    {0x12A, 0x0008}, {0x05C, 0x0080}, {0x062, 0x0309}, {0x064, 0x0018}, {0x022, 0x2000}};
static constexpr TarselBlobEntry kTarselFnImage[] = {
    {0x12A, 0x0008}, {0x05C, 0x0080}, {0x052, 0x0008}, {0x054, 0x0100}};
// Each pair is a byte offset and a length, at 4 bytes per register entry: the 24 common entries
// take 96 bytes, so the next section starts at 17 + 96 = 113. Adding one register raises that
// section's length by 4 and moves every later offset by 4. The last three sections have no entry
// list, yet their lengths still count towards the layout, which ends at 252.
static constexpr auto kTarselFnBlob =
    TarselFSerBlob(0x60, {TarselSection(17, 96, kTarselFnCommon), TarselSection(113, 36, kTarselFnSecond),
                          TarselSection(149, 44, kTarselFnFdt), TarselSection(193, 20, kTarselFnNav),
                          TarselSection(213, 16, kTarselFnImage), TarselSection(229, 0),
                          TarselSection(229, 20), TarselSection(249, 3)});

static const BYTE kTarselFnFdtInitParam[TARSEL_FDT_INIT_PARAM_SIZE] = {
    0x07, 0x00, 0x00, 0x01, 0x58, 0x00, 0x6C, 0x00, 0x80, 0x00, 0x09, 0x03, 0x18, 0x00};

// Shared by both descriptors through the template slots. The blob pointer stays valid because the
// array behind it has static storage.
static const TarselFSerModel kTarselFnModel = {.blob = kTarselFnBlob.data(),
                                               .fdtInitParam = kTarselFnFdtInitParam,
                                               .readTcode = _TarselFSerGetTcodeAndDiffFromOtp,
                                               .defaultTcode = TARSEL_DEFAULT_TCODE,
                                               .defaultDiff = TARSEL_DEFAULT_DIFF,
                                               .offsetByte = TARSEL_FN_OTP_OFFSET_BYTE,
                                               .offsetShift = 8,
                                               .readDacs = nullptr};

// The finger-detect offset byte reads as 0 to the factory check.
static BOOL _TarselFnCheckOtp(FpContext* context, BYTE* otp, UINT32 size)
{
    // Uses the same constant as the model's offsetByte, so the byte hidden from the check is the
    // one the offset is taken from.
    return TarselFSerCheckModelOtp(context, otp, size, TARSEL_FN_OTP_OFFSET_BYTE);
}

// The model's own operations, the MCU commands and the operations the F family shares.
static constexpr FpInterf kTarselFnFpInterf = TarselFSerMcuInterf({
    .getChipConfig = TarselFSerModelChipConfigSlot<&kTarselFnModel>,
    .getFdtInitParam = TarselFSerModelFdtInitParamSlot<&kTarselFnModel>,
    .getNavBase = TarselFSerNavBaseSlot<&kTarselFnNavWindow>,
    .checkOtp = _TarselFnCheckOtp,
});

static const Parser kTarselFnParser = {FpParseImage, FpParseNavStub,
                                       TarselFSerModelParseIntSlot<TARSEL_INT_MAP_STANDARD>};

const FingerPrint gTarselFn = {
    FpCreatePlainContext, FpFreePlainContext, FpSetEventCallbacks, FpGetIoHub,
    &kTarselFnProperty,   &kTarselFnFpInterf, &kTarselFnParser,    &DefaultIo.io,
};

// The direct-SPI twin: same record, parsers and context; the direct-SPI operations and transport,
// with the register lists this model writes for each mode.
static constexpr TarselBlobEntry kTarselFnSpiFdtDown[] = {{0x022, 0x2001}, {0x056, 0x2008}, {0x05C, 0x0100},
                                                          {0x080, 0x0005}, {0x082, 0x1580}, {0x0CA, 0x0007},
                                                          {0x12A, 0x0082}};
// Writes the same seven addresses as the down list, so switching between the two leaves no stale
// value; 0x080, 0x082, 0x0CA and 0x12A differ.
static constexpr TarselBlobEntry kTarselFnSpiFdtUp[] = {{0x022, 0x2001}, {0x056, 0x2008}, {0x05C, 0x0100},
                                                        {0x080, 0x0007}, {0x082, 0x1380}, {0x0CA, 0x000C},
                                                        {0x12A, 0x0200}};
// Only these two registers change; the other five of a finger-detect list keep their last values.
// Both finger-detect lists write 0x05C and 0x12A again, which undoes this one.
static constexpr TarselBlobEntry kTarselFnSpiCapture[] = {{0x05C, 0x0080}, {0x12A, 0x0008}};
// None of these addresses occurs in the three mode lists, so loading a mode leaves them as set
// here.
static constexpr TarselBlobEntry kTarselFnSpiNormal[] = {
    {0x012, 0x0403}, {0x020, 0x4010}, {0x024, 0x0014}, {0x026, 0x1200}, {0x050, 0x0501}, {0x052, 0x0008},
    {0x054, 0x0100}, {0x058, 0x0003}, {0x070, 0x0000}, {0x0BA, 0x8001}, {0x0D0, 0x0000}, {0x228, 0x0000}};
// Indexed by ConfigType, so the order must stay down, up, capture, normal; a swap would compile
// and program the wrong mode. Entry counts come from the arrays.
static constexpr TarselSpiConfigList kTarselFnSpiLists[4] = {
    TarselSpiList(kTarselFnSpiFdtDown), TarselSpiList(kTarselFnSpiFdtUp), TarselSpiList(kTarselFnSpiCapture),
    TarselSpiList(kTarselFnSpiNormal)};
// The download slot ignores the configuration it is handed and writes the lists above, so a
// register edited only in the stored sections does not change what it sends.
static constexpr FpInterf kTarselFnSpiFpInterf = TarselFSerSpiInterf({
    .getChipConfig = TarselFSerModelChipConfigSlot<&kTarselFnModel>,
    .downloadChipConfig = TarselFSerSpiDownloadSlot<&kTarselFnSpiLists>,
    .getOtp = TarselFSerSpiGetOtp,
    .checkOtp = _TarselFnCheckOtp,
    .getFdtInitParam = TarselFSerModelFdtInitParamSlot<&kTarselFnModel>,
    .getImageSampleSize = FpGetImageSampleSize,
    .convertImageSample = FpConvertImageSample,
    .getNavBase = TarselFSerNavBaseSlot<&kTarselFnNavWindow>,
});

// Only the operation table and the transport differ from gTarselFn; they belong together, as these
// operations expect the SPI framing.
const FingerPrint gTarselFnSpi = {
    FpCreatePlainContext, FpFreePlainContext,    FpSetEventCallbacks, FpGetIoHub,
    &kTarselFnProperty,   &kTarselFnSpiFpInterf, &kTarselFnParser,    &gTarselFSerSpiIo,
};
