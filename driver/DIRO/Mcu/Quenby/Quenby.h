// The Quenby MCU back end: a USB MCU that carries the sensor and runs the matcher itself.
//
// Its messages are QuenbyFrames carried in the framed link layer, whose adapter owns the send,
// receive and notification threads:
//   u8 command high byte, u8 command low byte, u8 index (0 for the frame that ends a message,
//   0x80 + k for frame k of one that continues), u8 0, u32 payload length + 4, payload,
//   u32 McuCrc32 of everything before it.
// All multi-byte fields are little-endian but the command. The high byte of a received command
// selects how it is dispatched: 0x80, 0x90 and 0xAA answer a command, 0xA0 to 0xA4 carry matcher
// results, 0xB0 finger-detect events. 0x8000, 0x8001 and 0x8002 start, carry and end a firmware
// update from the file "Narvex\firmware.bin" in the program-data folder.
#pragma once

#include <cstddef>

#include "driver/DIRO/Mcu/McuImpl.h"
#include "driver/DIRO/tcp/TcpAdapter.h"
#include "platform/types.h"
#include "platform/wdf/wdf.h"

#define QUENBY_TIMEOUT_MS 6000u // acknowledgement, data-in and link send time-outs
#define QUENBY_FRAME_HEADER 8u
#define QUENBY_FRAME_OVERHEAD 12u
#define QUENBY_FRAME_PAYLOAD 3072u // the payload of one frame of MakeFrame
// Frame k of a message that continues has the index 0x80 + k: 128 such frames and the last.
#define QUENBY_FRAME_MAX_COUNT 129u
#define QUENBY_INDEX_MORE 0x80u
#define QUENBY_REPLY_SIZE 188u // the answer and result records
#define QUENBY_STATUS_FAILED 100u

#define QUENBY_CMD_FIRMWARE 0x80u // high byte of the firmware commands
#define QUENBY_CMD_FW_START 0x8000u
#define QUENBY_CMD_FW_DATA 0x8001u
#define QUENBY_CMD_FW_END 0x8002u
#define QUENBY_CHIP_ID 0xFFFFFFu // the MCU-only virtual chip

#define QUENBY_FIRMWARE_FILE u"Narvex\\firmware.bin"
// The size and McuCrc32 of the image last sent to the MCU in full (two u32, little-endian): an
// update runs only for a file that differs from it.
#define QUENBY_FIRMWARE_RECORD u"Narvex\\firmware.sent"

// The MCU context of this series.
struct QuenbyMcuContext {
    McuContext mcu;
    LinkOwner link;   // link.adapter: the link adapter created with the context
    BYTE* reassembly; // payload of the frames of the message being received; NULL between messages
    UINT32 reassemblyLength;
};
static_assert(offsetof(QuenbyMcuContext, mcu) == 0);

struct QuenbyFrameHeader {
    BYTE cmdHigh;
    BYTE cmdLow;
    BYTE index;
    BYTE reserved;
    UINT32 payloadLength;
};

extern const McuIo QuenbyMcuIo;
extern const McuParser QuenbyMcuParser;
extern const McuInterf QuenbyMcuInterf;
extern const McuDescriptor QuenbyMcuDescriptor;

// The bulk-out write of IoSend: UsbPipeWrite. A test harness without the framework's USB target
// puts its simulated pipe here.
extern NTSTATUS (*gQuenbyPipeWrite)(WDFIOTARGET pipe, PVOID buffer, UINT32 length, UINT32* written,
                                    UINT32 timeoutMs);

// Zeroes the 8 bytes, then command high byte, command low byte, index, 0, u32 payload length + 4.
void MakeFrameHeader(BYTE* header, UINT32 payloadLength, UINT16 cmd, UINT8 index);
// Reads the command bytes, the index and the payload length (the length field minus 4). FALSE
// for NULL arguments or a length field below 4.
BOOL ParseFrameHeader(const BYTE* frame, QuenbyFrameHeader* header);
// The frame sequence of a whole payload in one new buffer (a previous *frames is released):
// frames of at most 3,072 payload bytes, the last one with index 0; an empty payload gives one
// empty frame. FALSE for NULL outputs or a payload of more than QUENBY_FRAME_MAX_COUNT frames.
BOOL MakeFrame(BYTE** frames, UINT32* length, UINT16 cmd, const BYTE* payload, UINT32 payloadLength);
// One frame (index 0) of the whole payload in a new buffer.
BOOL APPPackpackage(BYTE** frame, UINT32* length, UINT16 cmd, const BYTE* payload, UINT32 payloadLength);

// The link adapter's receive callback: one received link message, taken as one QuenbyFrame. A
// message completed by it is parsed on the context's thread pool.
BOOL EvtPackageReceive(PVOID context, const BYTE* message, UINT32 length);
// The link adapter's pipe write: the status of the USB bulk-out write (0 without a write on any
// other bus; 0xC0000001 for a NULL context).
NTSTATUS IoSend(PVOID context, const BYTE* bytes, UINT32 length, UINT32* written, UINT32 timeoutMs);
