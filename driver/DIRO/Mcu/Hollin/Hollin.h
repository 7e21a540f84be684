// The Hollin MCU back end: the maker's own MCU platform ("QP540", secure variant "QP540SEC") on
// USB or on SPI with a GPIO interrupt line and a GPIO reset line, whichever bus the device picked.
//
// Commands and TLS records travel as the common MCU packages. On USB they go out as zero-padded
// 64-byte blocks and come back one package per read. On SPI the MCU has a register window:
//   addressed write   F0, u16 address, u16 data length made even (big-endian), data, 00 pad
//                     when the length is odd; one SPB write
//   addressed read    F0, u16 address (one SPB write), then F1 written and the (even) length read
//                     in one sequence
//   wake byte         E5 written alone, before the first package after a sleep command
// Packages are written at 0x3D00. On an interrupt the MCU holds one package: its 4-byte header
// at 0x3B00, its body at 0x3B04, or at 0x4062 when bit 1 of header byte 0 is set (a record
// behind its clear head). The CPU version is the big-endian u16 at 0x00A8.
//
// The SPI bus is shared by the interrupt routine's reads and the senders' writes: a sender writes
// only while no read runs, and a read starts only once no write is in flight (see the context's
// two flags). The MCU reset line is driven through the context's GPIO target.
#pragma once

#include <cstddef>

#include "driver/DIRO/Mcu/McuImpl.h"
#include "platform/types.h"
#include "platform/wdf/wdf.h"

#define HOLLIN_PLATFORM "QP540"
#define HOLLIN_PLATFORM_SEC "QP540SEC"

#define HOLLIN_SPI_PACKAGE_ADDRESS 0x3D00u
#define HOLLIN_SPI_HEADER_ADDRESS 0x3B00u
#define HOLLIN_SPI_BODY_ADDRESS 0x3B04u
#define HOLLIN_SPI_CLEAR_BODY_ADDRESS 0x4062u
#define HOLLIN_SPI_CPU_VERSION_ADDRESS 0x00A8u
#define HOLLIN_SPI_WRITE 0xF0u
#define HOLLIN_SPI_READ 0xF1u
#define HOLLIN_SPI_WAKE 0xE5u
#define HOLLIN_SPI_FRAME_HEAD 5u
#define HOLLIN_WAKE_PAUSE_MS 50u
#define HOLLIN_BUSY_POLL_MS 5u

// The MCU context of this back end: the common one, and the flag of a write in flight on SPI.
struct HollinMcuContext {
    McuContext mcu;
    // 1 while a sender writes on the SPI bus. With the common context's interrupt-busy word it
    // keeps the interrupt routine's reads and the senders' writes apart: each side raises its own
    // flag, then looks at the other's; a sender that finds a read running lowers its flag again
    // and waits, a read waits for the write in flight to end. Both words are used atomically.
    UINT32 spiWriting;
};
static_assert(offsetof(HollinMcuContext, mcu) == 0);

extern const McuIo HollinMcuIo;
extern const McuParser HollinMcuParser;
extern const McuInterf HollinMcuInterf;
extern const McuDescriptor HollinMcuDescriptor;

// The CPU version at 0x00A8 (SPI), with the hub's writer disabled around the read.
BOOL McuGetCpuVersion(McuContext* context, UINT16* version);
