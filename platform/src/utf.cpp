/*
 * Converts between UTF-8 and UTF-16, one code point at a time. A decoder reads a code point and
 * moves the caller's index on, and an appender writes it in the other encoding. The two loop
 * templates join them: the strict form stops at the first malformed sequence, while the lenient
 * form puts U+FFFD in its place and goes on. Both rely on the decoders advancing the index even on
 * failure, since otherwise the lenient loops would not end. The decoders need an index inside the
 * input.
 */
#include "platform/utf.h"

namespace platform {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at in[i]; advances i. Returns false on a malformed sequence.
bool DecodeUtf8(std::string_view in, std::size_t& i, char32_t& cp)
{
    const auto b0 = static_cast<unsigned char>(in[i]);
    int extra;
    char32_t min;
    if (b0 < 0x80) {
        cp = b0;
        ++i;
        return true;
    } else if ((b0 & 0xE0) == 0xC0) {
        cp = b0 & 0x1F;
        extra = 1;
        min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        cp = b0 & 0x0F;
        extra = 2;
        min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        cp = b0 & 0x07;
        extra = 3;
        min = 0x10000;
    } else {
        ++i;
        return false;
    }
    // The lead byte and its continuation bytes must all fit. With E2 82 at the end, 2 <= 2 holds,
    // so the rest of the input is consumed as one failure.
    if (in.size() - i <= static_cast<std::size_t>(extra)) {
        i = in.size();
        return false;
    }
    for (int k = 1; k <= extra; ++k) {
        const auto b = static_cast<unsigned char>(in[i + k]);
        if ((b & 0xC0) != 0x80) {
            // Decoding resumes at the byte that broke the sequence, so E2 41 gives one failure and
            // then the letter A.
            i += k;
            return false;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    i += extra + 1;
    // Rejects overlong forms, values past the Unicode range and surrogates. C0 80 decodes to 0,
    // below the two-byte minimum of 0x80; the index has already moved past it.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    return true;
}

void AppendUtf16(std::u16string& out, char32_t cp)
{
    if (cp < 0x10000) {
        out.push_back(static_cast<char16_t>(cp));
    } else {
        // U+1F600 becomes 0xF600; its upper ten bits give D83D and its lower ten give DE00.
        cp -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    }
}

template <bool Strict>
bool Utf8To16Impl(std::string_view in, std::u16string& out)
{
    out.clear();
    // One unit per input byte is enough: four bytes make at most two units, and a failure consumes
    // at least one byte for its single replacement.
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size();) {
        char32_t cp;
        if (!DecodeUtf8(in, i, cp)) {
            // A strict failure leaves the text decoded so far in out.
            if (Strict) return false;
            cp = kReplacement;
        }
        AppendUtf16(out, cp);
    }
    return true;
}

template <bool Strict>
bool Utf16To8Impl(std::u16string_view in, std::string& out)
{
    out.clear();
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size();) {
        char32_t cp;
        if (!DecodeUtf16(in, i, cp)) {
            if (Strict) return false;
            cp = kReplacement;
        }
        AppendUtf8(out, cp);
    }
    return true;
}

} // namespace

void AppendUtf8(std::string& out, char32_t cp)
{
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        // U+20AC is written as E2 82 AC: its top 4 bits, then two groups of 6.
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

bool DecodeUtf16(std::u16string_view in, std::size_t& i, char32_t& cp)
{
    const char16_t u = in[i++];
    if (u < 0xD800 || u > 0xDFFF) {
        cp = u;
        return true;
    }
    // Fails on a low surrogate without a high one before it, or a high one without a low one after
    // it. Only the first unit is consumed, so D83D 0041 still yields the letter A next.
    if (u >= 0xDC00 || i >= in.size() || in[i] < 0xDC00 || in[i] > 0xDFFF) return false;
    // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
    cp = 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (in[i++] - 0xDC00);
    return true;
}

bool Utf8ToUtf16(std::string_view in, std::u16string& out)
{
    return Utf8To16Impl<true>(in, out);
}

bool Utf16ToUtf8(std::u16string_view in, std::string& out)
{
    return Utf16To8Impl<true>(in, out);
}

std::u16string ToUtf16(std::string_view in)
{
    std::u16string out;
    Utf8To16Impl<false>(in, out);
    return out;
}

std::string ToUtf8(std::u16string_view in)
{
    std::string out;
    Utf16To8Impl<false>(in, out);
    return out;
}

std::size_t U16Len(const char16_t* s)
{
    std::size_t n = 0;
    // A null pointer counts as an empty string.
    if (s)
        while (s[n]) ++n;
    return n;
}

} // namespace platform
