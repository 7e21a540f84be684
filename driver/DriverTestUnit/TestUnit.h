// The factory-test unit: answers the production-line test request (0x442140) that the logic hands
// over as a messenger post. Each command runs as a handler of the handler chain on the objects of
// the running stack and completes the request itself.
//
// The request: u32 command id, then the command's own fields. The answer (at least 712 bytes,
// zeroed first): u32 command id, u32 status word, data from byte 8.
#pragma once

#include <cstddef>

#include "platform/types.h"
#include "platform/wdf/wdf.h"

inline constexpr size_t kTestAnswerSize = 712;
inline constexpr size_t kTestStatusOffset = 4;
inline constexpr size_t kTestDataOffset = 8;
// The bytes of a request the commands read at most (the image mode of "CaptureData" ends here).
inline constexpr size_t kTestRequestMaxBytes = 16;

// Command ids.
inline constexpr UINT32 kTestFirmwareVersion = 1;
inline constexpr UINT32 kTestSensorInfo = 5;
inline constexpr UINT32 kTestReset = 20;
inline constexpr UINT32 kTestSpi = 22;
inline constexpr UINT32 kTestPixelOpenShort = 23;
inline constexpr UINT32 kTestCheckOtp = 28;
inline constexpr UINT32 kTestPerformance = 29;
inline constexpr UINT32 kTestGpio = 30;
inline constexpr UINT32 kTestBrokenCheck = 32;
inline constexpr UINT32 kTestFdtDown = 60;
inline constexpr UINT32 kTestCaptureData = 70;
// Answered by OnTest itself with the status 0x1234: tells a tool that the unit is there.
inline constexpr UINT32 kTestEcho = 0xFFFF;
inline constexpr UINT32 kTestEchoStatus = 0x1234;

// Set once the chain is built on the first request; cleared when the chain is destroyed.
extern UINT32 gTestChainBuilt;

// Runs one factory-test request. Only a handle opened with write access by an administrator may
// send it; any other is refused with STATUS_ACCESS_DENIED.
void OnTest(WDFREQUEST request);
// Adds the command handlers to the chain (whose head must exist) and registers the capture-time
// record for the finger-down message. 1.
UINT32 InitTestChain();
// The finger-down message (0x2000): records the capture start time once the performance test is
// armed.
void OnPerformanceCaptureMessage(void* message);
void RecordPerformanceCaptureTime();
// The system time as u32 seconds and microseconds since 1970 (UTC). 0; a NULL pointer writes
// nothing.
UINT32 GetTimeOfDay(UINT32 time[2]);
// Waits 500 ms, then reads the EC GPIO status byte through the MCU into the low byte of *status.
// 0; 1 for a NULL pointer or when the MCU cannot be read (the status then stays as it was).
UINT32 TestGetEcGpioStatus(UINT32* status);
// Takes an image of the chip for the production test in the image mode and hands it over as the
// answer's image (heap memory in *buffer, *length bytes). 0 on success, 1 on failure; after a
// failure *buffer may still hold memory, which the caller frees.
UINT32 ReadImageData(BYTE** buffer, UINT32* length, UINT32 imageMode);
// update: raises the chip's DACs for the pixel open/short test; else restores them. 0 on
// success, 1 on failure.
UINT32 UpdateDAC(BOOL update);
