// Windows paths and where they live on this machine.
//
// Inside the driver paths stay Windows paths ("c:\ProgramData\Narvex\narvex.dat"); they are mapped
// only where a file is opened. `X:\a\b` lives at $DIRO_ROOT/x/a/b. Windows names are
// case-insensitive, so the whole mapped part is lower-cased (ASCII letters): "C:\ProgramData\Narvex"
// and "c:\programdata\narvex" are one folder. Both "\" and "/" separate names, repeated separators
// count as one, "." names are dropped and ".." removes the name before it; a ".." that would climb
// above the drive's root (or, for a relative path, above $DIRO_ROOT) refuses the path. A relative path
// maps under $DIRO_ROOT itself; a path that begins with one separator and no drive is taken on the
// system drive. Network paths ("\\server\share"), device paths ("\\?\", "\\.\") and names with
// characters Windows forbids (`<>:"|?*` outside the drive, control characters) are refused.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/types.h"

namespace platform {

// The folder all mapped paths live under: $DIRO_ROOT when set and not empty, else
// ${XDG_STATE_HOME:-$HOME/.local/state}/diro. Read from the environment at every call.
std::string DiroRoot();

// Maps a Windows path to the Linux path it lives at, or nullopt when the path is refused. On
// refusal *error (when given) receives the Win32 error a file call reports: ERROR_INVALID_NAME for
// forbidden characters or an invalid encoding, ERROR_PATH_NOT_FOUND for an empty path, a climb out
// of the root, or a network or device path. The root folder and, for a drive path, the drive's
// folder are created when missing (on Windows a drive's root always exists), owner-only.
std::optional<std::string> MapPath(std::u16string_view windowsPath, DWORD* error = nullptr);

// Replaces the system directory that GetSystemDirectoryW answers (for tests, e.g. a system on
// drive D:). An empty text restores the default "C:\Windows\System32".
void SystemDirectorySetForTest(std::u16string_view directory);

} // namespace platform

// Copies the system directory ("C:\Windows\System32") with its terminator and returns its length
// without the terminator. When size (in characters) is too small for text and terminator, nothing is
// copied and the size needed, terminator included, is returned.
UINT GetSystemDirectoryW(LPWSTR buffer, UINT size);
