// The power-on image module.
#include "driver/DIRO/POV/PovImpl.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

#include "driver/Common/DynamicConfig.h"
#include "driver/Common/Galloc.h"
#include "driver/Common/Log.h"
#include "driver/Common/Misc.h"
#include "driver/Contract/Enviroment.h"
#include "driver/Contract/McuTable.h"
#include "driver/DIRO/DevPwrIdle.h"
#include "driver/DIRO/FingerPrint/FpImpl.h"
#include "driver/DIRO/FingerPrint/TarselFSeries/TarselFSer.h"
#include "driver/DIRO/SessionDetect.h"
#include "driver/DIRO/signinopt.h"
#include "platform/endian.h"
#include "platform/memory.h"
#include "platform/sync.h"
#include "platform/wdf/wdf.h"

namespace {

// Upper bounds for the configured one-press timeouts. PovInit takes the smaller value: a setting
// of 15 becomes 10 under Modern Standby and stays 15 otherwise.
constexpr UINT8 kMsOnePressLimit = 10; // seconds, under Modern Standby
constexpr UINT8 kS3OnePressLimit = 20; // seconds, otherwise
constexpr UINT32 kS0IdleImageSeconds = 10;
constexpr UINT32 kDefaultPowerDownKind = 5; // restart
// The order of these values matters: the sign-in decision treats every kind below
// kPowerDownShutdown as a sleep or hibernate.
constexpr UINT32 kPowerDownS0Idle = 1;
constexpr UINT32 kPowerDownHibernate = 3;
constexpr UINT32 kPowerDownShutdown = 4;
constexpr UINT32 kPowerDownRestart = 5;
constexpr UINT32 kPovConfigBaseBytes = 24;
constexpr UINT32 kTypeIndexSmallCapture = 14;
constexpr UINT32 kTypeIndexDefaultDac = 10;
constexpr UINT16 kPovCaptureModeHv = 773;
constexpr UINT16 kPovCaptureMode = 778;
// Status values in the first byte of the MCU's answer. 255 means no image at any length, while 254
// counts as a status only when the answer is a single byte.
constexpr BYTE kPovNoImage = 255;
constexpr BYTE kPovTlsNotReady = 254;

// The configuration's layout, as offsets from its start.
constexpr UINT32 kCfgFirstByte = 0;
constexpr UINT32 kCfgValidSeconds = 1;
constexpr UINT32 kCfgBase = 2;
constexpr UINT32 kCfgOtpDetail = 26;
constexpr UINT32 kCfgCaptureKind = 27;
constexpr UINT32 kCfgDacs = 28;
constexpr UINT32 kCfgConst10 = 36;
constexpr UINT32 kCfgConst2 = 37;
constexpr UINT32 kCfgCaptureMode = 38;
// The asserts tie the offsets to the sizes: 2 + 24 = 26 ends the base record, the four two-byte
// DACs fill 28 to 35, and the capture mode at 38 and 39 makes the whole 40 bytes long.
static_assert(kCfgBase + kPovConfigBaseBytes == kCfgOtpDetail);
static_assert(kCfgCaptureMode + 2 == kPovConfigLength);

// The state of the one module instance. `param` is a plain copy, so the MCU and chip contexts it
// points to must stay valid until PovUninit. The image buffer belongs to this object and is
// released through PovFreeBuffer; `s0IdleState` is atomic because it is read and written without
// the lock.
struct PovState {
    PovInitParam param;
    CRITICAL_SECTION lock; // guards the image, the session flags and powerDownKind
    WDFTIMER timer;        // the validity timer of images kept in S0 idle; NULL without Modern Standby
    BYTE* image;           // param.imageSize bytes; NULL when none is kept
    PVOID sessionDetect;
    // Both flags are cleared once PovOnGetPovImage has decided about an image. `unlockSeen` is
    // also cleared by a session lock and by a device stop, so it tells only of an unlock after
    // those.
    UINT32 logoffSeen;
    UINT32 unlockSeen;
    UINT32 powerDownKind;
    std::atomic<UINT32> s0IdleState;
    UINT8 validSeconds;
};

// Set as the last step of a successful PovInit, so a non-null value means the watcher runs and,
// under Modern Standby, the timer exists.
PovState* gPov = nullptr;

// --- the logon-state watcher and the sign-in options, behind the module's untyped handle ---------

UINT32 PovSessionDetectInit(PVOID* handle)
{
    if (handle == nullptr) return SYSDEPEND_INVALID_PARAM;
    // The watcher's functions take a typed handle, so the call goes through a local of that type.
    // The result is written back whatever the status is.
    SessionDetect watcher = nullptr;
    const UINT32 status = SessionDetectInit(&watcher);
    *handle = watcher;
    return status;
}
UINT32 PovSessionDetectSetCallback(PVOID handle, PovSessionCallback callback, PVOID context)
{
    return SessionDetectSetCallback(static_cast<SessionDetect>(handle), callback, context);
}
UINT32 PovSessionDetectStart(PVOID handle)
{
    return SessionDetectStart(static_cast<SessionDetect>(handle));
}
UINT32 PovSessionDetectStop(PVOID handle)
{
    return SessionDetectStop(static_cast<SessionDetect>(handle));
}
UINT32 PovSessionDetectDeinit(PVOID* handle)
{
    if (handle == nullptr) return SYSDEPEND_INVALID_PARAM;
    SessionDetect watcher = static_cast<SessionDetect>(*handle);
    const UINT32 status = SessionDetectDeinit(&watcher);
    *handle = watcher;
    return status;
}

const PovSessionHooks kBuiltInSessionHooks = {PovSessionDetectInit,  PovSessionDetectSetCallback,
                                              PovSessionDetectStart, PovSessionDetectStop,
                                              PovSessionDetectDeinit, GetRequireSignIn,
                                              GetFastStartupEnabled};

// Never null, because PovSetSessionHooks puts the built-in table back when given null; the calls
// through it are therefore unchecked.
const PovSessionHooks* gSessionHooks = &kBuiltInSessionHooks;

// --- the kept image -----------------------------------------------------------------------------

void PovFreeBuffer(PovState* pov, BYTE* buffer)
{
    // The image bytes are wiped before release so that they do not linger in freed memory. The
    // wipe covers `param.imageSize` bytes, so every buffer passed here must be that long.
    if (buffer == nullptr) return;
    platform::SecureZero(buffer, pov->param.imageSize);
    gfree(buffer);
}

// Keeps the buffer as the image, releasing the one kept before. Caller holds the lock.
void PovKeepImageLocked(PovState* pov, BYTE* buffer)
{
    // The module takes over the buffer. It must not be the image already kept, which is freed
    // before the new pointer is stored.
    PovFreeBuffer(pov, pov->image);
    pov->image = buffer;
}

void PovClearImageLocked(PovState* pov)
{
    PovFreeBuffer(pov, pov->image);
    pov->image = nullptr;
}

void PovClearImage(PovState* pov)
{
    EnterCriticalSection(&pov->lock);
    PovClearImageLocked(pov);
    LeaveCriticalSection(&pov->lock);
}

// --- the validity timer -------------------------------------------------------------------------

// A relative framework due time, in 100 ns units.
LONGLONG SecondsToDueTime(UINT32 seconds)
{
    // A negative due time counts from now: 10 seconds gives -100,000,000. The cast comes before
    // the multiplication, so the product is computed in 64 bits.
    return static_cast<LONGLONG>(seconds) * -10000000LL;
}

// Runs without the lock, so it uses the clearing function that takes it. The state comes from the
// global, and a null there means there is nothing to clear.
void EvtImageValidTimer(WDFTIMER)
{
    LOG_PRINT(LOG_LEVEL_DEBUG, "pov image valid timer expired");
    PovState* pov = gPov;
    if (pov != nullptr) PovClearImage(pov);
}

BOOL ImageValidTimerCreate(PovState* pov)
{
    WDF_TIMER_CONFIG config;
    WDF_TIMER_CONFIG_INIT(&config, EvtImageValidTimer);
    // A period of 0 makes the timer fire once per start.
    config.Period = 0;
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    // The callback enters a critical section, which may block, so it has to run at passive level.
    attributes.ExecutionLevel = WdfExecutionLevelPassive;
    attributes.ParentObject = pov->param.device;
    const NTSTATUS status = WdfTimerCreate(&config, &attributes, &pov->timer);
    if (!NT_SUCCESS(status)) {
        LOG_PRINT(LOG_LEVEL_ERROR, "%s failed, status: 0x%x", "WdfTimerCreate", status);
        pov->timer = nullptr;
        return FALSE;
    }
    return TRUE;
}

// Both stop with a wait for a callback in progress, which takes the lock: never call them with
// the lock held.
void ImageValidTimerStop(PovState* pov)
{
    if (pov->timer != nullptr) WdfTimerStop(pov->timer, TRUE);
}

// Without Modern Standby there is no timer and this does nothing: such an image stays until it is
// submitted, replaced, or dropped by a session event or PovUninit.
void ImageValidTimerStart(PovState* pov, UINT32 seconds)
{
    if (pov->timer == nullptr) return;
    WdfTimerStop(pov->timer, TRUE);
    WdfTimerStart(pov->timer, SecondsToDueTime(seconds));
}

// --- session events -----------------------------------------------------------------------------

const char* SessionMsgName(UINT32 event)
{
    switch (event) {
    case kPovSessionLogon:
        return "WTS_SESSION_LOGON";
    case kPovSessionLogoff:
        return "WTS_SESSION_LOGOFF";
    case kPovSessionLock:
        return "WTS_SESSION_LOCK";
    case kPovSessionUnlock:
        return "WTS_SESSION_UNLOCK";
    default:
        return "unknown";
    }
}

// Logoff and unlock both drop the kept image, as the sign-in it was meant for has passed or no
// longer applies, and leave a flag for the next decision. A logon is only logged. The state
// arrives as the context because the watcher is started before PovInit sets gPov.
void SessionDetectCallBack(UINT32 event, PVOID context)
{
    LOG_PRINT(LOG_LEVEL_DEBUG, "session msg: %s", SessionMsgName(event));
    auto* pov = static_cast<PovState*>(context);
    if (pov == nullptr) return;
    EnterCriticalSection(&pov->lock);
    switch (event) {
    case kPovSessionLogoff:
        PovClearImageLocked(pov);
        pov->logoffSeen = 1;
        break;
    case kPovSessionUnlock:
        PovClearImageLocked(pov);
        pov->unlockSeen = 1;
        break;
    case kPovSessionLock:
        pov->unlockSeen = 0;
        break;
    default:
        break;
    }
    LeaveCriticalSection(&pov->lock);
}

// Starts the watcher; on failure nothing of it is left.
BOOL PovStartSessionDetect(PovState* pov)
{
    // The three steps depend on each other, and the first failure skips the rest. `failure`
    // doubles as the result: null means the watcher is running.
    const PovSessionHooks* hooks = gSessionHooks;
    const char* failure = nullptr;
    if (hooks->SessionDetectInit(&pov->sessionDetect) != 0) {
        failure = "SessionDetect_malloc failed!";
        // After a failed init the handle is not used, so it is cleared and the cleanup below skips
        // the deinit.
        pov->sessionDetect = nullptr;
    } else if (hooks->SessionDetectSetCallback(pov->sessionDetect, SessionDetectCallBack, pov) != 0) {
        failure = "SessionDetect register failed!";
    } else if (hooks->SessionDetectStart(pov->sessionDetect) != 0) {
        failure = " -->failed";
    }
    if (failure == nullptr) return TRUE;
    LOG_PRINT(LOG_LEVEL_ERROR, "%s", failure);
    // The start has not succeeded on this path, so the watcher is released without a stop.
    if (pov->sessionDetect != nullptr) hooks->SessionDetectDeinit(&pov->sessionDetect);
    pov->sessionDetect = nullptr;
    return FALSE;
}

// Does nothing when no watcher is held. The handle is cleared even when the release fails, so a
// second call cannot use it again.
void PovStopSessionDetect(PovState* pov)
{
    if (pov->sessionDetect == nullptr) return;
    gSessionHooks->SessionDetectStop(pov->sessionDetect);
    if (gSessionHooks->SessionDetectDeinit(&pov->sessionDetect) != 0)
        LOG_PRINT(LOG_LEVEL_ERROR, "SessionDetect_free faild!");
    pov->sessionDetect = nullptr;
}

// --- the sign-in decision -----------------------------------------------------------------------

// Whether the image may serve the first sign-in. Caller holds the lock.
BOOL PovCheckRequireSigninLocked(PovState* pov)
{
    // Modern Standby counts as requiring sign-in on wake without asking the system option.
    const bool signInOnWake = gEnviroment.modernStandby != 0 || gSessionHooks->GetRequireSignIn() != 0;
    const UINT32 kind = pov->powerDownKind;
    bool use;
    if (signInOnWake) {
        // Kinds 0 to 3 drop the image when an unlock was seen, since the user has already signed
        // in. Hibernate (3) without an unlock keeps it, and shutdown (4) and restart (5) keep it
        // in either case.
        use = !(kind < kPowerDownShutdown && pov->unlockSeen != 0);
        if (!use) LOG_PRINT(LOG_LEVEL_INFO, "[WOF] sign-in:sleep or Hibernate with unlok,drop solvane image");
    } else {
        // Without sign-in on wake, a sleep needs no image. A hibernate does only when it was a
        // fast-startup shutdown, which logs the user off first: kind 3 with fast startup enabled,
        // a logoff seen and no unlock gives TRUE, the same kind without a logoff gives FALSE.
        if (kind == kPowerDownHibernate)
            use = gSessionHooks->GetFastStartupEnabled() != 0 && pov->logoffSeen != 0 && pov->unlockSeen == 0;
        else
            // A kind outside the known ones is dropped as a sleep would be.
            use = kind == kPowerDownShutdown || kind == kPowerDownRestart;
        if (!use) LOG_PRINT(LOG_LEVEL_INFO, "[POV] Never:sleep or Hibernate, drop solvane image");
    }
    if (use) LOG_PRINT(LOG_LEVEL_INFO, "[WOF] will use pov image");
    return use ? TRUE : FALSE;
}

// --- the configuration --------------------------------------------------------------------------

BOOL PovBuildConfig(PovState* pov, const PovBaseRecord* base, UINT8 firstByte, BYTE* config)
{
    const PovInitParam& param = pov->param;
    // The OTP details are read before the block is touched; on failure PovSendConfig sends
    // nothing.
    FpOtpDetails details = {};
    if (!param.fpInterf->FpGetOtpDetails(param.chipContext, &details)) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return FALSE;
    }
    const FpContext* chip = param.chipContext;
    const UINT32 typeIndex = chip->fingerPrint->property->typeIndex;
    // Zeroing first gives a short or missing base record defined contents: a record of 10 bytes
    // fills offsets 2 to 11 and leaves 12 to 25 at zero. A longer one is cut at 24 bytes.
    std::memset(config, 0, kPovConfigLength);
    config[kCfgFirstByte] = firstByte;
    config[kCfgValidSeconds] = pov->validSeconds;
    if (base->data != nullptr)
        std::memcpy(config + kCfgBase, base->data, std::min(base->size, kPovConfigBaseBytes));
    // Only the first byte of the details is sent, so this depends on which member FpOtpDetails
    // places first.
    config[kCfgOtpDetail] = reinterpret_cast<const BYTE*>(&details)[0];
    config[kCfgCaptureKind] = typeIndex == kTypeIndexSmallCapture ? 3 : 6;
    // Type index 10 sends the default DACs, other types the chip's `dacH` values. They are stored
    // low byte first, the last of the four at offsets 34 and 35.
    const UINT16* dacs = typeIndex == kTypeIndexDefaultDac ? chip->defaultDac : chip->dacH;
    for (UINT32 i = 0; i < 4; ++i)
        platform::StoreLe16(config + kCfgDacs + 2 * i, dacs[i]);
    config[kCfgConst10] = 10;
    config[kCfgConst2] = 2;
    // Stored low byte first as well: 773 is 0x0305, so offset 38 holds 5 and offset 39 holds 3.
    platform::StoreLe16(config + kCfgCaptureMode, chip->hvOtpFlag != 0 ? kPovCaptureModeHv : kPovCaptureMode);
    return TRUE;
}

// A failure to build or send the configuration is only logged; the callers get no result.
void PovSendConfig(PovState* pov, const PovBaseRecord* base, UINT8 firstByte)
{
    BYTE config[kPovConfigLength];
    if (!PovBuildConfig(pov, base, firstByte, config)) return;
    if (!pov->param.mcuInterf->SetPovCfg(pov->param.mcuContext, config, kPovConfigLength))
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
}

// Gate of the table's operations: they do nothing while the module is not initialised. The pointer
// is handed out without a lock or a reference, so no operation may overlap PovUninit.
PovState* PovReady()
{
    if (gPov == nullptr) LOG_PRINT(LOG_LEVEL_ERROR, "module not inited");
    return gPov;
}

// --- the table's operations ---------------------------------------------------------------------

void PovUninit();

// Sets gPov only when everything is in place, so after a failure the other operations find no
// module. Call PovUninit before initialising again, because the global is simply overwritten here.
void PovInit(PovInitParam* param)
{
    if (param == nullptr ||
        !CheckPointers(4, param->mcuInterf, param->mcuContext, param->fpInterf, param->chipContext)) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return;
    }
    auto* pov = new (std::nothrow) PovState{};
    if (pov == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return;
    }
    pov->param = *param;
    InitializeCriticalSection(&pov->lock);
    // Until the first device stop reports a kind, restart is assumed, and that passes the sign-in
    // decision in either mode: the first image after a load can be kept.
    pov->powerDownKind = kDefaultPowerDownKind;
    pov->s0IdleState = 0;
    const DynamicConfig* config = GetDynamicConfig(0);
    pov->validSeconds = gEnviroment.modernStandby != 0
                            ? std::min(config->MSOnePressTimeOut, kMsOnePressLimit)
                            : std::min(config->S3OnePressTimeOut, kS3OnePressLimit);
    // Without the watcher a logoff or an unlock would go unseen, and without the timer an image
    // kept in S0 idle would never expire: the module then stays uninitialised and keeps nothing.
    bool ready = PovStartSessionDetect(pov) != FALSE;
    if (ready && gEnviroment.modernStandby != 0 && !ImageValidTimerCreate(pov)) {
        PovStopSessionDetect(pov);
        ready = false;
    }
    if (!ready) {
        // Both ways to get here have already shut the watcher down and left no timer, so only the
        // lock and the object remain to be released.
        DeleteCriticalSection(&pov->lock);
        delete pov;
        return;
    }
    gPov = pov;
}

void PovUninit()
{
    PovState* pov = gPov;
    if (pov == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "module not inited");
        return;
    }
    // The watcher and the timer are stopped first: their callbacks take the lock.
    PovStopSessionDetect(pov);
    if (pov->timer != nullptr) {
        ImageValidTimerStop(pov);
        WdfObjectDelete(pov->timer);
        pov->timer = nullptr;
    }
    // The global is cleared before the object goes, so later calls stop at PovReady. The image is
    // then released without taking the lock, which relies on no other operation running by now.
    gPov = nullptr;
    PovClearImageLocked(pov);
    DeleteCriticalSection(&pov->lock);
    delete pov;
}

// Fetches the image from the MCU and keeps it if the next sign-in may use it. An image already
// kept is not replaced. No validity timer is started here; that happens only for images arriving
// through PovOnRecvPovImage.
void PovOnGetPovImage()
{
    PovState* pov = PovReady();
    if (pov == nullptr) return;
    EnterCriticalSection(&pov->lock);
    const bool kept = pov->image != nullptr;
    // The lock is not held across the MCU transfer below, so session events are not held up by it.
    LeaveCriticalSection(&pov->lock);
    if (kept) {
        LOG_PRINT(LOG_LEVEL_DEBUG, "Pov Image already get,do not get again!");
        return;
    }
    const UINT32 size = pov->param.imageSize;
    auto* buffer = static_cast<BYTE*>(galloc0(size));
    if (buffer == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return;
    }
    // Passed in as the room in the buffer; afterwards it is read as the length of the answer,
    // which tells a status from an image.
    UINT32 length = size;
    if (!pov->param.mcuInterf->GetPovImage(pov->param.mcuContext, buffer, &length)) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        PovFreeBuffer(pov, buffer);
        return;
    }
    if (buffer[0] == kPovNoImage) {
        // A three-byte answer carries an error code, low byte first: bytes 0x12 and 0x01 after the
        // 255 are logged as 0x112.
        if (length == 3)
            LOG_PRINT(LOG_LEVEL_INFO, "pov image has not exist, errorcode=0x%x",
                      static_cast<UINT32>(buffer[1] + buffer[2] * 256));
        else
            LOG_PRINT(LOG_LEVEL_INFO, "pov image has not exist");
        PovFreeBuffer(pov, buffer);
        return;
    }
    // The MCU's secure channel is not up: the one byte is a status, not an image.
    if (buffer[0] == kPovTlsNotReady && length == 1) {
        LOG_PRINT(LOG_LEVEL_ERROR, "tls status on mcu is not ready");
        PovFreeBuffer(pov, buffer);
        return;
    }
    LOG_PRINT(LOG_LEVEL_INFO, "get pov image");
    // The decision and the keeping are one step under the lock, so that a logoff or an unlock
    // seen meanwhile either counts in the decision or drops the kept image.
    EnterCriticalSection(&pov->lock);
    // Under Modern Standby the image is kept without the sign-in check. Both branches reset the
    // flags after the decision has read them, so the next decision sees only later events.
    if (gEnviroment.modernStandby != 0 || PovCheckRequireSigninLocked(pov)) {
        pov->logoffSeen = 0;
        pov->unlockSeen = 0;
        LOG_PRINT(LOG_LEVEL_INFO, "pov image required for sign-in");
        PovKeepImageLocked(pov, buffer);
        // The module now owns the buffer; with null here, the release at the end only acts on an
        // image that was not kept.
        buffer = nullptr;
    } else {
        LOG_PRINT(LOG_LEVEL_INFO, "pov image not required for sign-in");
        pov->logoffSeen = 0;
        pov->unlockSeen = 0;
    }
    LeaveCriticalSection(&pov->lock);
    PovFreeBuffer(pov, buffer);
}

// The driver state is reported to the MCU before the image is requested, and a failure there does
// not prevent the request. The start reason is only checked for null; its value is not used.
void PovOnDeviceStart(UINT32* startReason)
{
    if (startReason == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return;
    }
    PovState* pov = PovReady();
    if (pov == nullptr) return;
    if (!pov->param.mcuInterf->SetDrvState(pov->param.mcuContext, 1))
        LOG_PRINT(LOG_LEVEL_ERROR, "Notice mcu drv state faild!");
    PovOnGetPovImage();
}

void PovOnDeviceStop(UINT32* powerDownKind, PovBaseRecord* base)
{
    if (powerDownKind == nullptr || base == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return;
    }
    PovState* pov = PovReady();
    if (pov == nullptr) return;
    const UINT32 kind = *powerDownKind;
    EnterCriticalSection(&pov->lock);
    // Only an unlock after this stop may count against the image. `logoffSeen` is left alone,
    // because the logoff of a fast-startup shutdown comes before the device stops.
    pov->unlockSeen = 0;
    pov->powerDownKind = kind;
    LeaveCriticalSection(&pov->lock);
    // The kind has been recorded by now, but without Modern Standby an S0 idle stop sends no
    // configuration.
    if (kind == kPowerDownS0Idle && gEnviroment.modernStandby == 0) {
        LOG_PRINT(LOG_LEVEL_DEBUG, "S0Idle and S3, return");
        return;
    }
    // The first byte is the kind minus one: S0 idle (1) sends 0, restart (5) sends 4. Kind 0 is
    // sent as 0 rather than wrapping around to 255.
    PovSendConfig(pov, base, static_cast<UINT8>(kind == 0 ? 0 : kind - 1));
}

// The image must hold at least `param.imageSize` bytes. It is copied, so the caller keeps its own
// buffer. Unlike PovOnGetPovImage, this replaces an image already kept and makes no sign-in check.
void PovOnRecvPovImage(BYTE* image)
{
    if (image == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return;
    }
    PovState* pov = PovReady();
    if (pov == nullptr) return;
    LOG_PRINT(LOG_LEVEL_INFO, "get pov image");
    auto* copy = static_cast<BYTE*>(galloc0(pov->param.imageSize));
    if (copy == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, " -->failed");
        return;
    }
    std::memcpy(copy, image, pov->param.imageSize);
    // The running timer is stopped before the new image is kept, so that an expiry of the old
    // one cannot drop the new image.
    ImageValidTimerStop(pov);
    EnterCriticalSection(&pov->lock);
    PovKeepImageLocked(pov, copy);
    LeaveCriticalSection(&pov->lock);
    // Started after the lock is released, because the start first waits for a running callback
    // that needs the lock. The image then expires after 10 seconds.
    ImageValidTimerStart(pov, kS0IdleImageSeconds);
}

// FALSE means that no image was handed over: no module, no callback, none kept, or the callback
// refused it. A refused image stays for the next request.
BOOL PovSubmitPovImage(PovSubmitCallback callback, LogicContext* context)
{
    PovState* pov = PovReady();
    if (pov == nullptr) return FALSE;
    if (callback == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return FALSE;
    }
    EnterCriticalSection(&pov->lock);
    if (pov->image == nullptr) {
        LeaveCriticalSection(&pov->lock);
        return FALSE;
    }
    LOG_PRINT(LOG_LEVEL_INFO, "pov image ready");
    SubmitImage submit = {pov->image, 1, 0};
    // The callback runs with the lock held, so the image cannot be replaced or wiped while it
    // reads it. It must be finished with the pointer when it returns, as success wipes the buffer,
    // and it must not wait for a thread that needs this lock.
    const BOOL submitted = callback(context, &submit);
    if (submitted)
        PovClearImageLocked(pov);
    else
        LOG_PRINT(LOG_LEVEL_WARN, "submit pov image failed");
    LeaveCriticalSection(&pov->lock);
    // An image kept for the next request keeps its validity time.
    if (submitted) ImageValidTimerStop(pov);
    return submitted;
}

void PovSetS0IdleState(UINT32 state)
{
    PovState* pov = PovReady();
    if (pov != nullptr) pov->s0IdleState = state;
}

// Gives 0 without a module, which the caller cannot tell from a stored state of 0.
UINT32 PovGetS0IdleState()
{
    PovState* pov = PovReady();
    return pov != nullptr ? pov->s0IdleState.load() : 0;
}

// Sends the caller's first byte unchanged, and leaves the recorded power-down kind and the flags
// as they are.
void PovSetPovConfig(PovBaseRecord* base, UINT8 firstByte)
{
    if (base == nullptr) {
        LOG_PRINT(LOG_LEVEL_ERROR, "invalid param");
        return;
    }
    PovState* pov = PovReady();
    if (pov != nullptr) PovSendConfig(pov, base, firstByte);
}

} // namespace

// The entries are matched by position, so their order must follow the members of PovModule.
const PovModule gPowerOnImageModule = {
    PovInit,           PovUninit,         PovOnDeviceStart,  PovOnDeviceStop, PovOnRecvPovImage,
    PovSubmitPovImage, PovSetS0IdleState, PovGetS0IdleState, PovSetPovConfig, PovOnGetPovImage};

// Only the pointer is stored, so the table must outlive its use. Change it while the module is not
// initialised: a watcher started through one table would otherwise be stopped through another.
void PovSetSessionHooks(const PovSessionHooks* hooks)
{
    gSessionHooks = hooks != nullptr ? hooks : &kBuiltInSessionHooks;
}
