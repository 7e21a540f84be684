/*
 * Brings the driver module up and down around the main log and the framework driver object.
 * DriverEntry installs the crash handler, opens the log and then registers with the framework,
 * which later calls back to add devices and to clean up. Device creation itself is passed on to
 * CreateDevice. gLogContext is shared by all of these steps, so LogDestroy comes after the last
 * log line on both the failure path and the cleanup path. A crash that nobody handles is logged
 * and written to a minidump.
 */
#include "driver/DIRO/Driver.h"

#include <cstring>

#include "driver/Common/DynamicConfig.h"
#include "driver/Common/Log.h"
#include "driver/Common/Misc.h"
#include "driver/DIRO/Device.h"
#include "platform/debug.h"
#include "platform/file.h"
#include "platform/format.h"
#include "platform/minidump.h"
#include "platform/process.h"

// The empty u"" literals join with __FILE__, __DATE__ and __TIME__ to make them UTF-16. Function
// and line come from the caller, so the entry points there and not here.
static void _LogBuildTime(const WCHAR* function, UINT32 line)
{
    LogPrintW(gLogContext, LOG_LEVEL_INFO, u"" __FILE__, function, line, 0, u"DIRO Build %s %s", u"" __DATE__,
              u"" __TIME__);
}

NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
    WCHAR logPath[2 * MAX_PATH]; // room beyond MAX_PATH: a path too long is refused, never cut
    WDF_DRIVER_CONFIG config;
    WDF_OBJECT_ATTRIBUTES attributes;
    std::memset(logPath, 0, sizeof(logPath));
    std::memset(&config, 0, sizeof(config));
    std::memset(&attributes, 0, sizeof(attributes));

    OutputDebugStringA("Narvex Diro DriverEntry");
    // Installed ahead of the configuration and the log, so a crash during the rest of start-up
    // also leaves a dump.
    SetUnhandledExceptionFilter(ExceptionHandler);

    const DynamicConfig* dynamicConfig = GetDynamicConfig(1);
    // Holds start-up for 59 rounds of 2000 ms, about 118 seconds, which leaves time to attach a
    // debugger.
    if (dynamicConfig->DebugMe == 2) {
        for (int i = 0; i < 59; ++i) {
            LOG_PRINT(LOG_LEVEL_ALERT, "debug me");
            Sleep(2000);
        }
    }
    DebuggerAttachWait(6000);

    // The separator and file name add 13 characters: a LogPath of 250 gives 263, which is over
    // MAX_PATH but still whole in this buffer of 520.
    _snwprintf_s(logPath, 2 * MAX_PATH, _TRUNCATE, u"%s\\%s", dynamicConfig->LogPath, u"diro-new.log");
    LogContext* mainLog =
        LogCreate(u"diro-new", dynamicConfig->LogLevel, logPath, LOG_FLAG_FILE | LOG_FLAG_ENCRYPT);
    if (mainLog != nullptr)
        gLogContext = mainLog;
    else
        LOG_PRINT(LOG_LEVEL_ERROR, "%s failed", "LogCreate"); // lines keep going to the default log
    output_config_log();

    LOG_PRINT(LOG_LEVEL_TRACE, "enter");
    _LogBuildTime(u"DriverEntry", __LINE__);

    WDF_DRIVER_CONFIG_INIT(&config, EvtDriverDeviceAdd);
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    // Runs when the framework deletes the driver object; after a successful start, this is where
    // the main log is closed.
    attributes.EvtCleanupCallback = DIROEvtDriverContextCleanup;
    const NTSTATUS status = WdfDriverCreate(DriverObject, RegistryPath, &attributes, &config, WDF_NO_HANDLE);
    if (!NT_SUCCESS(status)) {
        LOG_PRINT(LOG_LEVEL_ERROR, "%s failed, status: 0x%x", "WdfDriverCreate", status);
        // The framework unloads the module without a cleanup call: the main log and its writer
        // thread must not outlive the module's code.
        LogDestroy(gLogContext);
    } else {
        LOG_PRINT(LOG_LEVEL_TRACE, "exit");
    }
    return status;
}

NTSTATUS EvtDriverDeviceAdd(WDFDRIVER Driver, PWDFDEVICE_INIT DeviceInit)
{
    (void)Driver;
    return CreateDevice(DeviceInit);
}

void DIROEvtDriverContextCleanup(WDFOBJECT DriverObject)
{
    (void)DriverObject;
    LOG_PRINT(LOG_LEVEL_TRACE, "enter");
    _LogBuildTime(u"DIROEvtDriverContextCleanup", __LINE__);
    LOG_PRINT(LOG_LEVEL_TRACE, "exit");
    // Must stay last, since the lines above still write through this context.
    LogDestroy(gLogContext);
}

LONG ExceptionHandler(PEXCEPTION_POINTERS exceptionPointers)
{
    // Stands in when no exception record was passed, so the log line below can read its fields
    // without a null check on each.
    static const EXCEPTION_RECORD kNoRecord = {};
    const EXCEPTION_RECORD* record =
        exceptionPointers != nullptr && exceptionPointers->ExceptionRecord != nullptr
            ? exceptionPointers->ExceptionRecord
            : &kNoRecord;
    LOG_PRINT(
        LOG_LEVEL_FATAL,
        "unhandled exception, Addr: 0x%p, ExceptionCode: 0x%x, Flags: 0x%x, Param[0]: 0x%x, Param[1]: 0x%x",
        record->ExceptionAddress, static_cast<unsigned>(record->ExceptionCode),
        static_cast<unsigned>(record->ExceptionFlags), static_cast<unsigned>(record->ExceptionInformation[0]),
        static_cast<unsigned>(record->ExceptionInformation[1]));
    WCHAR path[MAX_PATH];
    std::memset(path, 0, sizeof(path));
    // A fixed path needs no configuration lookup while the process is crashing. The copied size
    // includes the terminator.
    static const WCHAR kDumpPath[] = u"c:\\ProgramData\\Narvex\\Diro.dmp";
    std::memcpy(path, kDumpPath, sizeof(kDumpPath));
    CreateMiniDump(exceptionPointers, path);
    // Pushes the queued lines out now, as the process may end as soon as the filter returns.
    LogFlush();
    // Zero is EXCEPTION_CONTINUE_SEARCH: the system goes on with its normal handling of the crash.
    return 0;
}

void CreateMiniDump(PEXCEPTION_POINTERS exceptionPointers, LPCWSTR path)
{
    LOG_PRINT(LOG_LEVEL_TRACE, "enter");
    // CREATE_ALWAYS replaces the previous dump, so only the latest is kept. The folder must
    // already exist, because CreateFileW does not create it.
    HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        LOG_PRINT(LOG_LEVEL_ERROR, "%s failed, error: %d", "CreateFile", static_cast<int>(GetLastError()));
        return;
    }
    MINIDUMP_EXCEPTION_INFORMATION information;
    // An unhandled-exception filter runs on the thread that faulted, so the current thread id is
    // the right one for the dump.
    information.ThreadId = GetCurrentThreadId();
    information.ExceptionPointers = exceptionPointers;
    // FALSE because the exception pointers belong to this process, which is also the one being
    // dumped.
    information.ClientPointers = FALSE;
    if (!MiniDumpWriteDump(GetCurrentProcess(), GetCurrentProcessId(), file, MiniDumpNormal, &information,
                           nullptr, nullptr))
        LOG_PRINT(LOG_LEVEL_ERROR, "%s failed, error: %d", "MiniDumpWriteDump",
                  static_cast<int>(GetLastError()));
    CloseHandle(file);
    LOG_PRINT(LOG_LEVEL_TRACE, "exit");
}
