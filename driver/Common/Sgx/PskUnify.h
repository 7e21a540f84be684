// Pre-shared key provisioning in process: the twins of the enclave's key operations and what
// they share (key generation, sealing to this machine, the PMK, single item reads).
//
// The secure channel to the MCU runs on a 32-byte key generated on this machine and stored in the
// MCU twice: sealed to this machine (so that only this machine reads it back) and as a record of
// the buffer encryption, for the MCU firmware. The MCU answers for it with check items: the
// SHA-256 of the key, or the HMAC-SHA-256 under the key's PMK of a validation message. A key that
// checks out is handed to the MCU layer, where the TLS endpoint takes it.
//
// Results are security-library codes: 0, -0xFFFFFF (values not equal, or no random bytes), -1 (a
// seal that cannot be made or opened), -0x100001, -0x100004 (a setting missing or malformed),
// -0x100005 (no memory) or the code of the item read or write. Every buffer that held the key, its
// sealed form, the PMK or a message is wiped before it is released.
#pragma once

#include "platform/types.h"

// Items exchanged with the MCU: u32 type, u32 body length, body (little-endian).
#define PRODUCTION_PSK_SGX 0xBB010002u  // the key sealed to this machine
#define PRODUCTION_PSK_WB 0xBB010003u   // the key as a record of the buffer encryption
#define PRODUCTION_PSK_HASH 0xBB020001u // SHA-256 of the key, as the MCU holds it
#define PRODUCTION_PMK_HMAC 0xBB020007u // HMAC-SHA-256 under the PMK of the validation message
#define PSK_ITEM_HEAD_SIZE 8u
#define PSK_KEY_SIZE 32u

// The two 64-byte messages shared with the MCU firmware (REG_BINARY settings under the security
// library's key, no defaults): the one whose HMAC under the PMK the MCU holds, and the one from
// which GetPmkHmac derives the firmware-check key.
#define PSK_SETTING_PMK_HMAC_MESSAGE u"PmkHmacMessage"
#define PSK_SETTING_FIRMWARE_KEY_MESSAGE u"FirmwareKeyMessage"
#define PSK_MESSAGE_SIZE 64u

// Twins of the enclave operations (same signatures). The checks read the sealed key of the given
// length from the MCU, open it, compare its SHA-256 (maker platform, "G") or its PMK's HMAC
// (Realtek, "R") with the MCU's item and, when equal, hand the key to the MCU layer.
INT32 PresetPskIsVaildG(UINT32 sealedLength);
INT32 PresetPskIsValidR(UINT32 sealedLength);
// Generates a key, seals and encrypts it and writes both items to the MCU whose platform the tag
// names ("QP540", "QP540SEC": maker platform; "RTSEC": Realtek), a tag matching a name when it is
// the whole name or a leading part of it, letters in either case. Another tag is refused
// (-0x100001) with nothing written. The tag length and the sealed length are not used in process.
INT32 PresetPskWriteKey(const void* tag, UINT32 tagLength, UINT32 sealedLength);
// The firmware-check key: HMAC-SHA-256 under the PMK (length fields 32) of the second message.
INT32 GetPmkHmac(const void* key, UINT32 length, void* output);

// SHA-256 of the 68-byte premaster 0x00, n, 32 zero bytes, 0x00, n, the key (n its length, at
// most 32; a shorter key leaves zeros behind it).
INT32 CalculatePmk(const BYTE* key, UINT32 length, BYTE* output);
// Random bytes; 0 or -0xFFFFFF.
INT32 GeneratePsk(BYTE* output, UINT32 length);
// Seal and open with the machine's data protection. *outputLength is the capacity on entry and the
// size of the result on return, also when it did not fit (then -1).
INT32 NvSealData(const BYTE* input, UINT32 length, BYTE* output, UINT32* outputLength);
INT32 NvUnsealData(const BYTE* input, UINT32 length, BYTE* output, UINT32* outputLength);
// The body (length bytes) of one item read from the MCU. An answer whose item is not of that type
// and length is refused (-0x200002). The R form's last argument is not used.
INT32 PresetPskReadSpecDataG(UINT32 type, BYTE* output, UINT32 length);
INT32 PresetPskReadSpecDataR(UINT32 type, BYTE* output, UINT32 length, UINT32 unused);
