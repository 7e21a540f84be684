// The common logic context that every series context begins with, its constructor and
// destructor, the operations three or four logics share, and the optional function modules
// (power-on image, power-button shield, broken-pixel check) with their do-nothing tables.
#pragma once

#include "algorithm/preprocess/liveness.h"
#include "algorithm/preprocess/preprocess_api.h"
#include "algorithm/preprocess/preprocess_planes.h"
#include "driver/Common/ThreadGroup.h"
#include "driver/DIRO/BrokenCheck/BrokenCheck.h"
#include "driver/DIRO/Logic/LogicList.h"
#include "platform/sync.h"
#include "platform/types.h"
#include "platform/wdf/wdf.h"

struct McuInterf;
struct FpInterf;
struct Property;
struct Parser;

// The common state of a logic; a series context begins with it and appends its own fields.
struct LogicContext {
    HANDLE stopEvent;  // manual reset; set by Stop and the destructor, polled by long loops
    HANDLE startEvent; // manual reset; follows `started`
    WDFDEVICE device;
    WDFIOTARGET gpioTarget;
    ThreadPool* threadPool;
    const Logic* logic;
    const McuDescriptor* mcuDescriptor; // NULL without an MCU
    McuContext* mcuContext;
    const McuInterf* mcuInterf;
    const FingerPrint* fingerPrint;
    FpContext* chipContext;
    const FpInterf* fpInterf;
    const Property* property;
    const Parser* parser;
    UINT32 imageSize;          // width x height x 2 plus the seal growth
    UINT32 navImageSize;       // navigation frame bytes plus the seal growth
    UINT32 calidataLen;        // bytes of calidata
    UINT32 halfImageSize;      // image bytes / 2 plus the seal growth
    WDFREQUEST pendingRequest; // the one capture request waiting for a finger
    CRITICAL_SECTION lock;     // guards pendingRequest
    UINT32 purpose;
    UINT32 isOtpValid;
    UINT32 isBaseValid;
    UINT32 isImageBaseValid;
    UINT32 isBaseUpdated;
    UINT32 waitingFdtUp;
    UINT32 inited;
    UINT32 started;
    UINT32 isScreenOff;
    UINT32 activated;
    UINT32 McuLostPower;
    BYTE* otp;
    BYTE* fdtBase0;
    BYTE* fdtDownBase;
    BYTE* fdtUpBase;
    BYTE* navBase;
    BYTE* imageBase;
    BYTE* calidata;
    AlgImageData rawImage; // 16-bit frame of imageSize bytes
    AlgImageData outImage; // preprocessed 8-bit image of halfImageSize bytes
    UINT32 preprocessOk;
    UINT32 isEnrol;
    DefectMask defectMask; // 19,600 bytes of mask, then 8
    LivenessInfo livenessInfo;
    UINT32 algResult;
    UINT16 touchValue;
    // Swipe capture (allocated only with the swipe switch on).
    UINT32 swipeActive;
    UINT64 swipeStartTick;
    UINT32 swipeStatus;
    UINT32 submittedStatus;
    BYTE* firstFrame;
    UINT64 firstFrameTick;
    BYTE* lastFrame;
    UINT64 lastFrameTick;
    BYTE* submitFrame;
    UINT64 submitTick;
};
static_assert(sizeof(DefectMask) == 19608);
static_assert(sizeof(LivenessInfo) == 28);

// The purposes of a capture, as `purpose` holds them.
inline constexpr UINT8 kLogicPurposeIdentify = 2;
inline constexpr UINT8 kLogicPurposeEnroll = 4;

struct HvImageRequest;

LogicContext* _LogicCreateContext(UINT32 size, LogicCreateParam* param);
void LogicFreeContext(LogicContext* context);
void _LoadFunctionModules(LogicContext* context);
void _FreeFunctionModules(LogicContext* context);
UINT32 LogicIsStarted(LogicContext* context);
UINT32 LogicWaitForStartEvent(LogicContext* context, UINT32 timeoutMs);
BOOL LogicQueryData(LogicContext* context, void* answer);
UINT32 GetNavImageSize(const Property* property);
// The bytes of one finger-detect base of the model.
UINT32 LogicFdtBaseSize(const LogicContext* context);
// Whether Stop has been asked for since the last Start.
bool LogicStopRequested(LogicContext* context);
// Arms the chip with the finger-down or finger-up base; the chip's answer, without logging it.
BOOL LogicArmFdtDown(LogicContext* context);
BOOL LogicArmFdtUp(LogicContext* context);
// Reads one frame of imageSize bytes into `out`; `request` is the HV series' image request, null
// for the others.
BOOL LogicGetImage(LogicContext* context, HvImageRequest* request, BYTE* out);

// --- preprocessing set-up, bases and chip checks -------------------------------------------------

struct BaseData;

// Initialises the preprocessing from the image base. With loadFromFile the calibration data of
// the base file are loaded first (default calibration data when that fails); afterwards the
// calibration data are saved into `calidata` and, with the display on, the base file is written.
void AlgPreprocessInit(LogicContext* context, UINT32 loadFromFile);
// Reads the chip's OTP (the base file's when it belongs to this sensor and the display is on),
// checks it and takes the stored bases. TRUE sets isOtpValid.
BOOL LogicCheckSensor(LogicContext* context);
// Downloads the chip configuration built from the OTP (needs isOtpValid).
BOOL LogicDownloadChipConfig(LogicContext* context);
// Reads the base file into `data` when it belongs to this sensor: OTP size and first 16 bytes,
// and the size of every base must match. A file that does not is deleted.
BOOL _LogicLoadBaseFromFile(LogicContext* context, BaseData* data);
// Writes otp, fdtBase0, navBase, imageBase and calidata (when present) to the base file; the
// previous file stays when the save fails. Needs isOtpValid.
BOOL _LogicSaveBaseToFile(LogicContext* context);
// Replaces `calidata` by the preprocessing's current calibration data. FALSE (and no calidata)
// when the data cannot be had.
BOOL LogicSaveCalidata(LogicContext* context);
// The overlap rate of two frames in percent (100 when it cannot be measured).
UINT32 CalcOverlapRate(LogicContext* context, const BYTE* first, const BYTE* second);
// Writes a 16-bit image of rows x columns pixels as an 8-bit bitmap stretched over the range of
// its non-zero pixels (zero pixels stay 0). byteCount must be rows x columns x 2.
BOOL SaveImageToFile(const UINT16* image, UINT32 byteCount, LPCWSTR path, UINT8 rows, UINT8 columns);
// With DumpPreprocImage on, writes the image to "<PreprocImagePath>\<name>_<time>.bmp".
BOOL _LogicSaveImageToFile(LogicContext* context, LPCWSTR name, const BYTE* image, UINT32 byteCount);

// --- common logic events --------------------------------------------------------------------------

struct McuNotice;
struct McuImage;
struct McuMsgInfo;

// The handlers the companion-MCU, F and HV logics share (McuEvents slots 1 to 5, and the display
// state). None reports back to the MCU layer: every failure is logged and the handler goes on or
// ends.
void LogicEvtNotice(LogicContext* context, McuNotice* notice);
void LogicEvtScreenOnOff(LogicContext* context, UINT32 displayState);
void LogicEvtTlsConn(LogicContext* context, UINT32* reconnect);
void LogicEvtMcuPowerLost(LogicContext* context, McuMsgInfo* info);
void LogicEvtIoFailed(LogicContext* context, UINT32* reason);
DWORD IoFailedHandlerThread(LPVOID context);
void LogicEvtImage(LogicContext* context, McuImage* image);
// Hands a power-on image to the logic's own SubmitPendingRequest; waitingFdtUp is set whatever
// the result (the finger that pressed the power button must leave first).
BOOL LogicSubmitPovCb(LogicContext* context, SubmitImage* image);

// --- optional function modules ------------------------------------------------------------------

struct PovInitParam {
    const McuInterf* mcuInterf;
    McuContext* mcuContext;
    const FpInterf* fpInterf;
    FpContext* chipContext;
    WDFDEVICE device;
    UINT32 imageSize;
};

// A base record handed to the power-on image module.
struct PovBaseRecord {
    BYTE* data;
    UINT32 size;
};

// The finger-down base as the power-on image module takes it.
PovBaseRecord LogicPovBaseRecord(LogicContext* context);

using PovSubmitCallback = BOOL (*)(LogicContext* context, SubmitImage* image);

struct PovModule {
    void (*Init)(PovInitParam* param);
    void (*Uninit)();
    void (*OnDeviceStart)(UINT32* startReason);
    void (*OnDeviceStop)(UINT32* powerDownKind, PovBaseRecord* base);
    void (*OnRecvPovImage)(BYTE* image);
    BOOL (*SubmitPovImage)(PovSubmitCallback callback, LogicContext* context);
    void (*SetS0IdleState)(UINT32 state);
    UINT32 (*GetS0IdleState)();
    void (*SetPovConfig)(PovBaseRecord* base, UINT8 firstByte);
    void (*OnGetPovImage)();
};
static_assert(sizeof(PovModule) == 10 * sizeof(void*));

struct PbShieldModule {
    void (*Init)(const McuInterf* mcuInterf, McuContext* mcuContext);
    void (*Uninit)();
    void (*Enable)(UINT32 first, UINT32 delayMs, UINT32 third);
    void (*Disable)(UINT32 first, UINT32 delayMs, UINT32 third);
    void (*PbShieldSetCancelFlag)(UINT32 flag);
    UINT32 (*PbShieldGetCancelFlag)();
    BOOL (*PbShieldGetState)();
    void (*PbShieldResetEnable)();
};
static_assert(sizeof(PbShieldModule) == 8 * sizeof(void*));

extern const PovModule gNullPovModule;
extern const PbShieldModule gNullPbShieldModule;
extern const BrokenCheckModule gNullBrokenCheckModule;

// The current table of each module; every caller goes through these. They start at the
// do-nothing tables.
extern const PovModule* gPovModule;
extern const PbShieldModule* gPbShieldModule;
extern const BrokenCheckModule* gBrokenCheckModule;
