// UTF-8 <-> UTF-16 conversion used inside the platform layer (paths, registry, text APIs).
#pragma once

#include <string>
#include <string_view>

namespace platform {

// Strict conversions: return false on malformed input (invalid UTF-8 sequence, lone surrogate).
bool Utf8ToUtf16(std::string_view in, std::u16string& out);
bool Utf16ToUtf8(std::u16string_view in, std::string& out);

// Lenient forms for logging and paths: malformed units become U+FFFD.
std::u16string ToUtf16(std::string_view in);
std::string ToUtf8(std::u16string_view in);

// Single code-point steps for callers that handle malformed input themselves.
// DecodeUtf16 reads the code point at in[i] and advances i; false for a lone surrogate (i then
// stands after it). AppendUtf8 appends a valid code point.
bool DecodeUtf16(std::u16string_view in, std::size_t& i, char32_t& cp);
void AppendUtf8(std::string& out, char32_t cp);

// Length of a NUL-terminated UTF-16 string.
std::size_t U16Len(const char16_t* s);

} // namespace platform
