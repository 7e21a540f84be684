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

// Key items (commands 0xE4 and 0xE0): pieces of at most 256 bytes in 512-byte answers.
#define HOLLIN_PSK_PIECE 256u
#define HOLLIN_PSK_ANSWER_SIZE 512u
#define HOLLIN_PSK_READ_HEAD 8u     // u32 length asked, u32 offset, then the caller's item head
#define HOLLIN_PSK_ANSWER_HEAD 9u   // status byte, the 8-byte item head of the piece
#define HOLLIN_PSK_WRITE_HEAD 12u   // u32 whole length, u32 piece length, u32 offset
#define HOLLIN_PSK_WRITE_PREFIX 10u // the write guard and two zero bytes
#define HOLLIN_PSK_WRITE_GUARD_SIZE 8u
// The 8-byte value the MCU firmware requires in front of written items: a REG_BINARY setting
// under the security library's key, with no default.
#define HOLLIN_SETTING_WRITE_GUARD u"HollinWriteGuard"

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

// The SPI bus between the interrupt routine's reads and the senders' writes, for the life of a
// claim (the context is a HollinMcuContext). A write claim keeps the write-in-flight flag raised
// while no read runs: a sender that finds a read running lowers it, logs "wait interrupt
// process..." once and polls every 5 ms. A read claim sets interrupt-busy, waits for the write in
// flight to end and keeps the hub's writer disabled.
class HollinSpiWriteClaim {
public:
    explicit HollinSpiWriteClaim(McuContext* context);
    ~HollinSpiWriteClaim();
    HollinSpiWriteClaim(const HollinSpiWriteClaim&) = delete;
    HollinSpiWriteClaim& operator=(const HollinSpiWriteClaim&) = delete;

private:
    UINT32* writing_;
    UINT32* busy_;
};

class HollinSpiReadClaim {
public:
    explicit HollinSpiReadClaim(McuContext* context);
    ~HollinSpiReadClaim();
    HollinSpiReadClaim(const HollinSpiReadClaim&) = delete;
    HollinSpiReadClaim& operator=(const HollinSpiReadClaim&) = delete;

private:
    UINT32* writing_;
    UINT32* busy_;
    IoHub* hub_;
};

// A pulse of the MCU reset line of the context's GPIO target: `level`, 10 ms, the other level,
// 100 ms. FALSE ("gpio target not set", or " -->failed" for a failed write) when it cannot be given.
BOOL HollinHardResetMcu(McuContext* context, UINT32 level);

extern const McuIo HollinMcuIo;
extern const McuParser HollinMcuParser;
extern const McuInterf HollinMcuInterf;
extern const McuDescriptor HollinMcuDescriptor;

// The CPU version at 0x00A8 (SPI), with the hub's writer disabled around the read.
BOOL McuGetCpuVersion(McuContext* context, UINT16* version);

// Key items of the running MCU context of the device loader (security-library codes). A read
// asks for N bytes (N = item head 8 + body + 1 spare) in pieces; the item, its head holding the
// body length, lands at the start of the output and *length is N - 1. Every piece answered must
// be of the item type asked for and no longer than asked, and the pieces must add up to the
// body: otherwise -0x200002. A write sends the write guard, two zero bytes and the items in
// pieces. Each piece is sent once more after a failed transfer; a nonzero status byte fails at
// once (-0x200003 read, -0x200004 write), and so does a call while no MCU is loaded.
INT32 PresetPskReadG(const BYTE* head, UINT32 headLength, BYTE* output, UINT32 outputSize,
                     UINT32* outputLength);
INT32 PresetPskWriteG(const BYTE* items, UINT32 length);
