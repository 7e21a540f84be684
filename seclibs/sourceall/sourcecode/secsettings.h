// Key material of the security library, read from its own registry key (kept out of the code so
// that no copy of the driver carries a key). Nothing has a default: a missing or malformed value
// makes the operation that needs it fail, with a level-4 line on the main log that names the value
// (never its contents).
#pragma once

#include "platform/types.h"

// HKEY_LOCAL_MACHINE\<this key>.
#define SEC_SETTINGS_KEY u"Software\\Narvex\\FP\\Secrets"

// Buffer encryption (REG_SZ, 9 characters: three digits, then six upper-case letters).
#define SEC_SETTING_WHITE_SALT u"WhiteSalt"
// Base-key assembly: the six-character seed (REG_SZ, printable ASCII), its 24 rotation amounts
// (REG_BINARY, 24 bytes of 0 to 7), the six-digit MAC key (REG_SZ), the filler byte (REG_DWORD,
// 0 to 255) and the AES key material (REG_BINARY, 32 bytes).
#define SEC_SETTING_WHITE_SEED u"WhiteKeySeed"
#define SEC_SETTING_WHITE_ROTATIONS u"WhiteKeyRotations"
#define SEC_SETTING_WHITE_MAC_KEY u"WhiteKeyMacKey"
#define SEC_SETTING_WHITE_FILLER u"WhiteKeyFiller"
#define SEC_SETTING_WHITE_AES u"WhiteKeyAes"
// Log-line encryption: the log reader's public key (REG_BINARY, 65 bytes: an uncompressed
// secp256r1 point 0x04 ‖ X ‖ Y) and the key-derivation label (REG_SZ, 21 printable ASCII
// characters).
#define SEC_SETTING_LOG_READER_KEY u"LogReaderPublicKey"
#define SEC_SETTING_LOG_KDF_LABEL u"LogKdfLabel"

// Exactly size bytes of a REG_BINARY value. 0, or -0x100004 when the value is missing or of
// another type or size (output then untouched).
INT32 SecSettingReadBinary(LPCWSTR name, BYTE* output, UINT32 size);
// A REG_SZ value of exactly chars printable ASCII characters (one terminator may follow in the
// registry), written to output without terminator. 0 or -0x100004.
INT32 SecSettingReadText(LPCWSTR name, char* output, UINT32 chars);
// A REG_DWORD value. 0 or -0x100004.
INT32 SecSettingReadDword(LPCWSTR name, DWORD* output);
// Logs (level 4) that a value exists but does not have the stated form; returns -0x100004.
INT32 SecSettingReject(LPCWSTR name, const char* expected);
