/*
 * Expands printf-style formats, in 8-bit or UTF-16 units, into a growing string and serves it to
 * the Windows-named and platform entry points. They reach Render, most through Count, Counted or
 * Whole; it copies the argument list and runs an Engine over the format. The engine parses a
 * Directive, then a converter chosen by the conversion letter pulls its value from the one shared
 * list, so reads must follow format order: star width, star precision, value. A failure can leave
 * partial text in the string, which the wrappers discard. Caller buffers are filled after the full
 * length is known.
 */
#include "platform/format.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "platform/utf.h"

namespace {

// Copies a va_list for the length of one scope, so callers' lists are never consumed.
class ArgsCopy {
public:
    // As a parameter, a va_list may have decayed from an array to a pointer. The member keeps the
    // real va_list type, which lets get() hand out a va_list& that Engine can bind to.
    explicit ArgsCopy(va_list args) { va_copy(args_, args); }
    ~ArgsCopy() { va_end(args_); }
    ArgsCopy(const ArgsCopy&) = delete;
    ArgsCopy& operator=(const ArgsCopy&) = delete;
    va_list& get() { return args_; }

private:
    va_list args_;
};

// Names the argument size a directive asks for, not a C type. L is the 32-bit Windows long, so the
// integer converters let it fall into their int case. L and Wide make a difference just for
// characters and strings.
enum class Length { None, Hh, H, L, Ll, Size, LongDouble, Wide };

struct Directive {
    bool left = false;
    bool plus = false;
    bool space = false;
    bool alt = false;
    bool zero = false;
    // Stays non-negative: a negative star width is turned into the left flag plus its magnitude
    // before being stored, so the casts to size_t are sound.
    int width = 0;
    int precision = -1; // -1: none
    Length length = Length::None;
};

// Upper bound on a single expansion and on the whole output, so a bad width cannot exhaust memory
// and every length fits the int results.
constexpr std::size_t kMaxOutput = INT_MAX;

template <class C> class Engine {
public:
    // Both references must outlive the engine. Holding the list by reference makes the converters
    // advance one common position.
    Engine(std::basic_string<C>& out, va_list& args) : out_(out), args_(args) {}

    // Copies literal runs in one append and gives directives to Conversion, which moves p past
    // what it parsed. Returns false at the first bad directive or when the output limit is hit,
    // leaving earlier text in out_.
    bool Run(const C* fmt)
    {
        for (const C* p = fmt; *p;) {
            if (*p != C('%')) {
                const C* q = p;
                while (*q && *q != C('%'))
                    ++q;
                if (!Append(p, static_cast<std::size_t>(q - p))) return false;
                p = q;
                continue;
            }
            ++p;
            // Just an immediately following percent sign is a literal, and it is appended from the
            // format itself. A lone % at the end goes on to Conversion, which meets the terminator
            // and refuses it.
            if (*p == C('%')) {
                if (!Append(p, 1)) return false;
                ++p;
                continue;
            }
            if (!Conversion(p)) return false;
        }
        return true;
    }

private:
    static bool IsDigit(C c) { return c >= C('0') && c <= C('9'); }

    bool Append(const C* s, std::size_t n)
    {
        // Since out_ never grows past kMaxOutput, the subtraction cannot wrap; writing the test as
        // a sum could.
        if (n > kMaxOutput - out_.size()) return false;
        out_.append(s, n);
        return true;
    }

    bool Pad(std::size_t n, C c)
    {
        // Checked before appending, so a directive such as %2147483647d fails here, without
        // allocating, if the text before it leaves too little room.
        if (n > kMaxOutput - out_.size()) return false;
        out_.append(n, c);
        return true;
    }

    // Reads a decimal number; false when it overflows an int.
    static bool Number(const C*& p, int& value)
    {
        // The wider type holds one step beyond INT_MAX, so the check can come after the
        // multiplication: 2147483648 is computed exactly and then refused. With no digits the
        // value becomes 0 and the call succeeds, which gives %d width 0 and "%.f" precision 0.
        long long v = 0;
        while (IsDigit(*p)) {
            v = v * 10 + (*p - C('0'));
            if (v > INT_MAX) return false;
            ++p;
        }
        value = static_cast<int>(v);
        return true;
    }

    // Parses flags, width, precision, length and conversion letter in that order, then dispatches.
    // On success p stands just after the letter, where Run resumes.
    bool Conversion(const C*& p)
    {
        Directive directive;
        // Flags may come in any order and repeat. A leading 0 is taken here as a flag, so %05d
        // yields zero plus width 5, while in %10d the 1 ends the loop and Number reads 10.
        for (;; ++p) {
            if (*p == C('-'))
                directive.left = true;
            else if (*p == C('+'))
                directive.plus = true;
            else if (*p == C(' '))
                directive.space = true;
            else if (*p == C('#'))
                directive.alt = true;
            else if (*p == C('0'))
                directive.zero = true;
            else
                break;
        }
        if (*p == C('*')) {
            ++p;
            int w = va_arg(args_, int);
            // A negative star width means left alignment: -8 becomes left with width 8. INT_MIN is
            // refused first because its magnitude does not fit an int and negating it would
            // overflow.
            if (w < 0) {
                if (w == INT_MIN) return false;
                directive.left = true;
                w = -w;
            }
            directive.width = w;
        } else if (!Number(p, directive.width)) {
            return false;
        }
        if (*p == C('.')) {
            ++p;
            if (*p == C('*')) {
                ++p;
                const int prec = va_arg(args_, int);
                // A negative star precision counts as none given, which differs from 0: for the
                // integer value 0, none prints "0" and 0 prints no digits.
                directive.precision = prec < 0 ? -1 : prec;
            } else if (!Number(p, directive.precision)) {
                return false;
            }
        }
        switch (*p) {
        case C('h'):
            ++p;
            directive.length = Length::H;
            if (*p == C('h')) {
                ++p;
                directive.length = Length::Hh;
            }
            break;
        case C('l'):
            ++p;
            directive.length = Length::L;
            if (*p == C('l')) {
                ++p;
                directive.length = Length::Ll;
            }
            break;
        case C('w'):
            ++p;
            directive.length = Length::Wide;
            break;
        case C('L'):
            ++p;
            directive.length = Length::LongDouble;
            break;
        case C('z'):
        case C('j'):
        case C('t'):
            ++p;
            directive.length = Length::Size;
            break;
        case C('I'):
            ++p;
            if (p[0] == C('6') && p[1] == C('4')) {
                p += 2;
                directive.length = Length::Ll;
            } else if (p[0] == C('3') && p[1] == C('2')) {
                p += 2;
                directive.length = Length::None;
            } else {
                directive.length = Length::Size;
            }
            break;
        default:
            break;
        }
        const C conv = *p;
        // The terminator must be caught before p advances, or Run would go on reading beyond the
        // end of the format.
        if (!conv) return false;
        ++p;
        switch (conv) {
        case C('d'):
        case C('i'):
            return Signed(directive);
        case C('u'):
            return Unsigned(directive, 10, false);
        case C('x'):
            return Unsigned(directive, 16, false);
        case C('X'):
            return Unsigned(directive, 16, true);
        case C('o'):
            return Unsigned(directive, 8, false);
        case C('p'):
            return Pointer(directive);
        case C('c'):
        case C('C'):
            // For c and s, the width of the argument depends on the length prefix, the letter's
            // case and the format's own unit, so it is settled here before the argument is read.
            return Char(directive, WideArgument(directive, conv == C('C')));
        case C('s'):
        case C('S'):
            return String(directive, WideArgument(directive, conv == C('S')));
        case C('f'):
        case C('F'):
        case C('e'):
        case C('E'):
        case C('g'):
        case C('G'):
        case C('a'):
        case C('A'):
            return Float(directive, static_cast<char>(conv));
        default:
            return false; // %n and unknown conversions are refused
        }
    }

    // Whether a %s/%c argument is wide: h forces narrow, l/w wide; otherwise the lower-case
    // conversion has the format's own width and the upper-case one the other.
    static bool WideArgument(const Directive& directive, bool upper)
    {
        // In a UTF-16 format %s is wide and %S narrow; in an 8-bit format it is the reverse. %hs
        // and %ls mean the same in both.
        if (directive.length == Length::H) return false;
        if (directive.length == Length::L || directive.length == Length::Wide) return true;
        constexpr bool wideFormat = sizeof(C) == sizeof(char16_t);
        return upper ? !wideFormat : wideFormat;
    }

    // Writes body (already in output units) padded to the width.
    bool Field(const Directive& directive, const C* body, std::size_t n)
    {
        // Width counts output units, not visible characters, so a two-byte UTF-8 character uses up
        // two columns. For %5s and "ab" the fill is 3; a body as long as the width or longer is
        // written whole with no fill.
        const std::size_t width = static_cast<std::size_t>(directive.width);
        const std::size_t fill = width > n ? width - n : 0;
        if (directive.left) return Append(body, n) && Pad(fill, C(' '));
        return Pad(fill, directive.zero ? C('0') : C(' ')) && Append(body, n);
    }

    bool Signed(const Directive& directive)
    {
        long long v;
        switch (directive.length) {
        case Length::Hh:
            // Variadic arguments narrower than int arrive promoted, so they are read as int and
            // then cut down. With %hhd, 300 prints as 44.
            v = static_cast<signed char>(va_arg(args_, int));
            break;
        case Length::H:
            v = static_cast<short>(va_arg(args_, int));
            break;
        case Length::Ll:
            v = va_arg(args_, long long);
            break;
        case Length::Size:
            v = va_arg(args_, std::intptr_t);
            break;
        default:
            v = va_arg(args_, int);
            break;
        }
        const bool negative = v < 0;
        // Negating in unsigned arithmetic also works for the smallest long long, whose magnitude
        // 9223372036854775808 has no signed counterpart.
        const unsigned long long magnitude =
            negative ? 0ull - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
        // A minus sign wins over the plus flag, and plus wins over space. Integer treats the sign
        // as a prefix, so zero padding lands between it and the digits.
        const char* sign = negative ? "-" : directive.plus ? "+" : directive.space ? " " : "";
        return Integer(directive, magnitude, 10, false, sign);
    }

    bool Unsigned(const Directive& directive, unsigned base, bool upper)
    {
        unsigned long long v;
        switch (directive.length) {
        case Length::Hh:
            // Narrowing drops the upper bits: -1 passed to %hhu prints 255.
            v = static_cast<unsigned char>(va_arg(args_, unsigned));
            break;
        case Length::H:
            v = static_cast<unsigned short>(va_arg(args_, unsigned));
            break;
        case Length::Ll:
            v = va_arg(args_, unsigned long long);
            break;
        case Length::Size:
            v = va_arg(args_, std::uintptr_t);
            break;
        default:
            v = va_arg(args_, unsigned);
            break;
        }
        const char* prefix = "";
        // Zero gets no hex prefix. The octal form is left to Integer, because its leading 0 is a
        // digit that counts towards the precision.
        if (directive.alt && v != 0 && base == 16) prefix = upper ? "0X" : "0x";
        return Integer(directive, v, base, upper, prefix);
    }

    // Lays out spaces, prefix, zeros and digits for the integer conversions. With value 42, %+08d
    // gives "+0000042", while %+08.3d gives four spaces and "+042", since a precision turns the 0
    // flag off.
    bool Integer(const Directive& directive, unsigned long long v, unsigned base, bool upper, const char* prefix)
    {
        const char* digitSet = upper ? "0123456789ABCDEF" : "0123456789abcdef";
        // The longest case is a 64-bit value in octal: 22 digits plus the added leading 0 make 23.
        char digits[24];
        std::size_t n = 0;
        // Digits are stored lowest first and written out backwards at the end. The loop yields
        // none for zero, so the next step adds a "0" unless the precision is explicitly 0.
        for (unsigned long long x = v; x != 0; x /= base)
            digits[n++] = digitSet[x % base];
        if (v == 0 && directive.precision != 0) digits[n++] = '0';
        // Adds the octal 0 unless the leading digit already is one: 8 becomes 010 and 0 stays 0.
        // With precision 0 and value 0 there are no digits yet, so this supplies the one that is
        // printed.
        if (base == 8 && directive.alt && (n == 0 || digits[n - 1] != '0')) digits[n++] = '0';

        const std::size_t precision = directive.precision < 0 ? 0 : static_cast<std::size_t>(directive.precision);
        // A precision is a minimum digit count: 42 with precision 5 needs 3 zeros. These are
        // separate from the width fill, which is measured after they are added.
        const std::size_t zeros = precision > n ? precision - n : 0;
        const std::size_t prefixLength = std::strlen(prefix);
        const std::size_t body = prefixLength + zeros + n;
        const std::size_t width = static_cast<std::size_t>(directive.width);
        const std::size_t fill = width > body ? width - body : 0;
        // The 0 flag pads after the sign or prefix, and only when no precision is given.
        const bool zeroFill = directive.zero && !directive.left && directive.precision < 0;

        if (!directive.left && !zeroFill && !Pad(fill, C(' '))) return false;
        for (std::size_t i = 0; i < prefixLength; ++i)
            if (!Pad(1, C(prefix[i]))) return false;
        if (zeroFill && !Pad(fill, C('0'))) return false;
        if (!Pad(zeros, C('0'))) return false;
        while (n > 0)
            if (!Pad(1, C(digits[--n]))) return false;
        return !directive.left || Pad(fill, C(' '));
    }

    // Prints 16 uppercase hex digits with leading zeros and no prefix, whatever the precision or #
    // flag.
    bool Pointer(const Directive& directive)
    {
        const auto v = reinterpret_cast<std::uintptr_t>(va_arg(args_, void*));
        C digits[16];
        // Takes nibbles from the top: i = 0 shifts by 60 and i = 15 by 0, so the digits come out
        // in reading order.
        for (int i = 0; i < 16; ++i)
            digits[i] = C("0123456789ABCDEF"[(v >> (60 - 4 * i)) & 0xF]);
        Directive field = directive;
        // The value already has its full digit count, so extra width is filled with spaces instead
        // of more zeros.
        field.zero = false;
        return Field(field, digits, 16);
    }

    // Turns one unit of either width into output units, converting when it differs from the
    // format's. The body goes on by size, so an unconverted zero character is written and does not
    // end the text.
    bool Char(const Directive& directive, bool wide)
    {
        const int raw = va_arg(args_, int);
        std::basic_string<C> body;
        if (wide) {
            const char16_t u = static_cast<char16_t>(raw);
            if constexpr (sizeof(C) == sizeof(char16_t))
                body.push_back(u);
            else
                body = platform::ToUtf8(std::u16string_view(&u, 1));
        } else {
            const char b = static_cast<char>(raw);
            if constexpr (sizeof(C) == sizeof(char16_t))
                body = platform::ToUtf16(std::string_view(&b, 1));
            else
                body.push_back(b);
        }
        return Field(directive, body.data(), body.size());
    }

    template <class S> static std::size_t BoundedLength(const S* s, int precision)
    {
        // With a precision, the bound is tested before the unit is read, so an array without a
        // terminator is acceptable if it holds at least that many units. Without one, the
        // terminator is required.
        std::size_t n = 0;
        if (precision < 0) {
            while (s[n])
                ++n;
        } else {
            while (n < static_cast<std::size_t>(precision) && s[n])
                ++n;
        }
        return n;
    }

    // Precision limits the source units, before conversion. A wide string cut to 3 units may
    // therefore produce more than 3 bytes of UTF-8, and the width is then applied to the converted
    // size.
    bool String(const Directive& directive, bool wide)
    {
        const void* arg = va_arg(args_, const void*);
        // Declared outside the branches because body may point into it until Field has copied the
        // text. When no conversion is needed, body points straight at the caller's string.
        std::basic_string<C> converted;
        const C* body;
        std::size_t n;
        if (!arg) {
            // The precision applies to the placeholder too, so %.3s with a null pointer prints
            // "(nu".
            static constexpr C kNull[] = {C('('), C('n'), C('u'), C('l'), C('l'), C(')'), C(0)};
            n = BoundedLength(kNull, directive.precision);
            body = kNull;
        } else if (wide) {
            const auto* s = static_cast<const char16_t*>(arg);
            const std::u16string_view view(s, BoundedLength(s, directive.precision));
            if constexpr (sizeof(C) == sizeof(char16_t)) {
                body = view.data();
                n = view.size();
            } else {
                converted = platform::ToUtf8(view);
                body = converted.data();
                n = converted.size();
            }
        } else {
            const auto* s = static_cast<const char*>(arg);
            const std::string_view view(s, BoundedLength(s, directive.precision));
            if constexpr (sizeof(C) == sizeof(char16_t)) {
                converted = platform::ToUtf16(view);
                body = converted.data();
                n = converted.size();
            } else {
                body = view.data();
                n = view.size();
            }
        }
        return Field(directive, body, n);
    }

    // Digits of floating-point values come from the C library; the layout rules are the same.
    bool Float(const Directive& directive, char conv)
    {
        // Rebuilds the directive with stars for width and precision. At its longest it takes 12
        // characters: the percent, five flags, "*.*", L, the letter and the terminator.
        char f[16];
        std::size_t k = 0;
        f[k++] = '%';
        if (directive.left) f[k++] = '-';
        if (directive.plus) f[k++] = '+';
        if (directive.space) f[k++] = ' ';
        if (directive.alt) f[k++] = '#';
        if (directive.zero) f[k++] = '0';
        f[k++] = '*';
        f[k++] = '.';
        f[k++] = '*';
        if (directive.length == Length::LongDouble) f[k++] = 'L';
        f[k++] = conv;
        f[k] = '\0';

        std::string text;
        int n;
        if (directive.length == Length::LongDouble) {
            const long double v = va_arg(args_, long double);
            // The first call measures and the second writes. A precision of -1 passed through the
            // star is taken by the C library as omitted, which gives its default.
            n = std::snprintf(nullptr, 0, f, directive.width, directive.precision, v);
            if (n < 0) return false;
            text.resize(static_cast<std::size_t>(n) + 1);
            std::snprintf(text.data(), text.size(), f, directive.width, directive.precision, v);
        } else {
            const double v = va_arg(args_, double);
            n = std::snprintf(nullptr, 0, f, directive.width, directive.precision, v);
            if (n < 0) return false;
            // The extra element is room for the terminator that snprintf writes; it is trimmed off
            // before the text is appended.
            text.resize(static_cast<std::size_t>(n) + 1);
            std::snprintf(text.data(), text.size(), f, directive.width, directive.precision, v);
        }
        text.resize(static_cast<std::size_t>(n));
        if (text.size() > kMaxOutput - out_.size()) return false;
        for (const char c : text)
            out_.push_back(C(c));
        return true;
    }

    std::basic_string<C>& out_;
    va_list& args_;
};

// Formats into out (replacing its content); false for a NULL or bad format.
template <class C> bool Render(std::basic_string<C>& out, const C* fmt, va_list args)
{
    // Cleared before the format is checked, so a null format also leaves the string empty. After a
    // later failure it may hold partial text, which callers must not use.
    out.clear();
    if (!fmt) return false;
    ArgsCopy copy(args);
    return Engine<C>(out, copy.get()).Run(fmt);
}

// Builds the whole text just to measure it. The result excludes the terminator, so a caller needs
// one more unit for a buffer.
template <class C> int Count(const C* fmt, va_list args)
{
    std::basic_string<C> out;
    if (!Render(out, fmt, args)) {
        errno = EINVAL;
        return -1;
    }
    return static_cast<int>(out.size());
}

// Writes at most count units plus a terminator. A usable buffer ends up terminated on every path,
// and -1 is returned both for errors and for cut text.
template <class C> int Counted(C* buf, std::size_t size, std::size_t count, const C* fmt, va_list args)
{
    if (!buf || size == 0) {
        errno = EINVAL;
        return -1;
    }
    std::basic_string<C> out;
    if (!Render(out, fmt, args)) {
        buf[0] = C(0);
        errno = EINVAL;
        return -1;
    }
    // Truncation mode keeps what fits: "hello" in a buffer of 4 leaves "hel" and returns -1,
    // without setting errno here.
    if (count == _TRUNCATE) {
        const std::size_t n = out.size() < size ? out.size() : size - 1;
        out.copy(buf, n);
        buf[n] = C(0);
        return n < out.size() ? -1 : static_cast<int>(n);
    }
    const std::size_t n = count < out.size() ? count : out.size();
    // The terminator needs a place too. For "hello" and size 4, count 3 stores "hel" and returns
    // -1, whereas count 4 empties the buffer and sets ERANGE.
    if (n >= size) {
        buf[0] = C(0);
        errno = ERANGE;
        return -1;
    }
    out.copy(buf, n);
    buf[n] = C(0);
    return n < out.size() ? -1 : static_cast<int>(n);
}

// Stores the full text or nothing: "abc" needs size 4, and size 3 gives an empty string, ERANGE
// and -1.
template <class C> int Whole(C* buf, std::size_t size, const C* fmt, va_list args)
{
    if (!buf || size == 0) {
        errno = EINVAL;
        return -1;
    }
    std::basic_string<C> out;
    if (!Render(out, fmt, args)) {
        buf[0] = C(0);
        errno = EINVAL;
        return -1;
    }
    if (out.size() >= size) {
        buf[0] = C(0);
        errno = ERANGE;
        return -1;
    }
    out.copy(buf, out.size());
    buf[out.size()] = C(0);
    return static_cast<int>(out.size());
}

} // namespace

int _vscprintf(const char* fmt, va_list args)
{
    return Count(fmt, args);
}

int _vscwprintf(const WCHAR* fmt, va_list args)
{
    return Count(fmt, args);
}

int vsnprintf_s(char* buf, std::size_t size, std::size_t count, const char* fmt, va_list args)
{
    return Counted(buf, size, count, fmt, args);
}

int _vsnprintf_s(char* buf, std::size_t size, std::size_t count, const char* fmt, va_list args)
{
    return Counted(buf, size, count, fmt, args);
}

int _snwprintf_s(WCHAR* buf, std::size_t size, std::size_t count, const WCHAR* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    const int n = Counted(buf, size, count, fmt, args);
    va_end(args);
    return n;
}

int vswprintf_s(WCHAR* buf, std::size_t size, const WCHAR* fmt, va_list args)
{
    return Whole(buf, size, fmt, args);
}

int swprintf_s(WCHAR* buf, std::size_t size, const WCHAR* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    const int n = Whole(buf, size, fmt, args);
    va_end(args);
    return n;
}

// Output goes to stdout as UTF-8, but the result counts UTF-16 units, so it can be smaller than
// the number of bytes written.
int vwprintf(const WCHAR* fmt, va_list args)
{
    std::u16string out;
    if (!Render(out, fmt, args)) return -1;
    const std::string text = platform::ToUtf8(out);
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) return -1;
    return static_cast<int>(out.size());
}

int wprintf(const WCHAR* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    const int n = vwprintf(fmt, args);
    va_end(args);
    return n;
}

namespace platform {

std::string FormatV(const char* fmt, va_list args)
{
    std::string out;
    // A failed format yields an empty string, which callers cannot tell from a format that expands
    // to nothing.
    if (!Render(out, fmt, args)) out.clear();
    return out;
}

std::string Format(const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    std::string out = FormatV(fmt, args);
    va_end(args);
    return out;
}

} // namespace platform
