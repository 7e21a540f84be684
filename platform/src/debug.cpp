/*
 * Passes debug text, converted to UTF-8 by the wide call, to an installed sink, or else to stderr
 * when DIRO_DEBUG_OUTPUT is exactly 1.
 */
#include "platform/debug.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/utf.h"

namespace {

std::mutex gDebugLock;
platform::DebugSink gDebugSink;

void DebugDefaultSink(std::string_view text)
{
    const char* echo = std::getenv("DIRO_DEBUG_OUTPUT");
    if (echo == nullptr || std::strcmp(echo, "1") != 0) return;
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

void DebugEmit(std::string_view text)
{
    // Held while the sink runs, so calls from several threads reach it one at a time and
    // DebugSinkSet waits for a running one. A sink must not call back into these functions, since
    // the mutex is not recursive.
    std::lock_guard<std::mutex> lock(gDebugLock);
    if (gDebugSink)
        gDebugSink(text);
    else
        DebugDefaultSink(text);
}

} // namespace

void OutputDebugStringA(LPCSTR text)
{
    if (text == nullptr) return;
    DebugEmit(text);
}

void OutputDebugStringW(LPCWSTR text)
{
    if (text == nullptr) return;
    DebugEmit(platform::ToUtf8(std::u16string_view(text, platform::U16Len(text))));
}

namespace platform {

DebugSink DebugSinkSet(DebugSink sink)
{
    std::lock_guard<std::mutex> lock(gDebugLock);
    DebugSink previous = std::move(gDebugSink);
    gDebugSink = std::move(sink);
    return previous;
}

} // namespace platform
