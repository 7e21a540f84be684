// Debugger output. Text sent to the debugger goes to one process-wide sink: tests install their
// own to capture it; by default it is written to stderr only when DIRO_DEBUG_OUTPUT=1 is set
// (the host's verbosity switch) and dropped otherwise. Safe to call from any thread.
#pragma once

#include <functional>
#include <string_view>

#include "platform/types.h"

// Sends a narrow text (UTF-8, the "ANSI code page" of this layer). NULL is ignored.
void OutputDebugStringA(LPCSTR text);
// Sends a wide text (UTF-16); the sink receives it converted to UTF-8. NULL is ignored.
void OutputDebugStringW(LPCWSTR text);

namespace platform {

using DebugSink = std::function<void(std::string_view utf8)>;

// Installs the sink that receives every debugger text (exactly as sent: no line end is added).
// An empty function restores the default sink. Returns the sink that was installed before, so a
// test can put it back. The sink is called under the layer's lock, one text at a time; it must not
// send debugger output itself.
DebugSink DebugSinkSet(DebugSink sink);

} // namespace platform
