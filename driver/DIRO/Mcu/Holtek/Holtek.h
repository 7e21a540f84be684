// The Holtek MCU back end: a USB MCU whose firmware reports the platform "HT". It has no secure
// channel, no pre-shared key, no SPI path and no firmware update.
//
// Every USB transfer in either direction is one 64-byte report, zero-filled behind its content:
//   first report         command (bit 0 clear), u16 n = payload length + 1 (little-endian), then
//                        up to 61 payload bytes; a payload of at most 60 bytes is followed by its
//                        checksum byte
//   continuation report  command with bit 0 set, up to 63 further payload bytes; the last report of
//                        a message holds the remaining payload bytes (0 to 62) and the checksum byte
// A message thus carries n bytes behind its 3-byte head: the payload and the checksum byte (the
// common package checksum over the command, both bytes of n and the payload; 0x88 marks a message
// without one). Unlike the package framings, image messages are checksum-tested too.
#pragma once

#include "driver/DIRO/Mcu/McuImpl.h"
#include "platform/types.h"

#define HOLTEK_PLATFORM "HT"
#define HOLTEK_REPORT_SIZE 64u
#define HOLTEK_FIRST_HEAD 3u  // command, u16 n
#define HOLTEK_FIRST_ROOM 61u // payload bytes of a first report
#define HOLTEK_CONT_ROOM 63u  // payload bytes of a continuation report
#define HOLTEK_CONTINUATION 0x01u

extern const McuIo HoltekMcuIo;
extern const McuParser HoltekMcuParser;
extern const McuInterf HoltekMcuInterf;
extern const McuDescriptor HoltekMcuDescriptor;
