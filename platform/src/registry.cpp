#include "platform/registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/debug.h"
#include "platform/endian.h"
#include "platform/handle.h"
#include "platform/path.h"
#include "platform/utf.h"

namespace {

#ifndef ERROR_WRITE_FAULT
#define ERROR_WRITE_FAULT 29u
#endif

constexpr char16_t kRegistryHeader[] = u"Windows Registry Editor Version 5.00";

struct RegValue {
    std::u16string name; // as created; empty for the default value
    DWORD type = REG_NONE;
    std::vector<BYTE> data;
    std::vector<std::u16string> before; // lines of the file this layer does not interpret, kept above it
};

struct RegKeyData {
    std::u16string path;                                   // "HKEY_LOCAL_MACHINE\Software\..." as created
    std::vector<RegValue> values;                          // in the order written
    std::unordered_map<std::u16string, std::size_t> index; // folded name -> place in values
    std::vector<std::u16string> after;                     // kept lines below the last value
};

using RegKeys = std::map<std::u16string, RegKeyData>; // by folded path: parents sort before children

// The parsed file: the keys, and the kept lines that stood above the first key or under a key
// header that could not be read.
struct RegHiveData {
    RegKeys keys;
    std::vector<std::u16string> top;
    std::string unwritable; // what of the file a written hive could not keep as it stands (or empty)
};

// What the loaded copy was read from, to see whether the file changed since.
struct RegStamp {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    long long mtimeNs = 0;
    bool operator==(const RegStamp&) const = default;
};

struct Hive {
    std::recursive_mutex lock;
    bool loaded = false;
    std::string file;
    RegStamp stamp;
    RegHiveData data;
    std::string unreadable; // why the existing file could not be read; changes are refused then
    std::string lossy;      // what of the file its text does not hold; changes are refused then
    std::function<ssize_t(int, const void*, std::size_t)> write = ::write;
};

Hive& RegHive()
{
    static Hive* hive = new Hive; // outlives static destructors of other units
    return *hive;
}

// An opened key: a path into the hive and the access it was opened with.
class RegKeyObject : public platform::KernelObject {
public:
    RegKeyObject(std::u16string path, REGSAM access) : path(std::move(path)), access(access) {}
    std::u16string path;
    REGSAM access;
};

std::u16string RegFold(std::u16string_view text)
{
    std::u16string out(text);
    for (char16_t& c : out)
        if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
    return out;
}

const char16_t* RegRootName(HKEY key)
{
    if (key == HKEY_CLASSES_ROOT) return u"HKEY_CLASSES_ROOT";
    if (key == HKEY_CURRENT_USER) return u"HKEY_CURRENT_USER";
    if (key == HKEY_LOCAL_MACHINE) return u"HKEY_LOCAL_MACHINE";
    if (key == HKEY_USERS) return u"HKEY_USERS";
    return nullptr;
}

// Canonical form of a key path: a known root's name, then the non-empty names below it.
std::optional<std::u16string> RegNormalize(std::u16string_view path)
{
    static const char16_t* const roots[] = {u"HKEY_CLASSES_ROOT", u"HKEY_CURRENT_USER", u"HKEY_LOCAL_MACHINE",
                                            u"HKEY_USERS"};
    std::u16string out;
    std::size_t pos = 0;
    bool first = true;
    while (pos <= path.size()) {
        std::size_t end = path.find(u'\\', pos);
        if (end == std::u16string_view::npos) end = path.size();
        std::u16string_view name = path.substr(pos, end - pos);
        pos = end + 1;
        if (name.empty()) {
            if (first) return std::nullopt;
            continue;
        }
        if (first) {
            const char16_t* root = nullptr;
            for (const char16_t* r : roots)
                if (RegFold(r) == RegFold(name)) root = r;
            if (root == nullptr) return std::nullopt;
            out = root;
            first = false;
        } else {
            out.push_back(u'\\');
            out += name;
        }
    }
    if (first) return std::nullopt;
    return out;
}

std::u16string RegJoin(const std::u16string& base, const WCHAR* subKey)
{
    std::u16string out = base;
    if (subKey != nullptr && *subKey != u'\0') {
        out.push_back(u'\\');
        out += std::u16string_view(subKey, platform::U16Len(subKey));
    }
    return out;
}

void RegDebug(const std::string& text)
{
    OutputDebugStringA(("registry: " + text + "\n").c_str());
}

RegStamp RegStat(const std::string& file)
{
    RegStamp stamp;
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return stamp;
    stamp.exists = true;
    stamp.device = st.st_dev;
    stamp.inode = st.st_ino;
    stamp.size = st.st_size;
    stamp.mtimeNs = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    return stamp;
}

// --- Reading the export format ----------------------------------------------------------------

int RegHexDigit(char16_t c)
{
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    return -1;
}

std::u16string_view RegTrim(std::u16string_view s)
{
    while (!s.empty() && (s.front() == u' ' || s.front() == u'\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == u' ' || s.back() == u'\t' || s.back() == u'\r'))
        s.remove_suffix(1);
    return s;
}

// Reads a quoted text with \\ and \" escapes from the start of s; returns the rest after the quote.
std::optional<std::u16string> RegParseQuoted(std::u16string_view& s)
{
    if (s.empty() || s.front() != u'"') return std::nullopt;
    std::u16string out;
    for (std::size_t i = 1; i < s.size(); ++i) {
        if (s[i] == u'\\' && i + 1 < s.size()) {
            out.push_back(s[++i]);
        } else if (s[i] == u'"') {
            s.remove_prefix(i + 1);
            return out;
        } else {
            out.push_back(s[i]);
        }
    }
    return std::nullopt;
}

std::optional<std::vector<BYTE>> RegParseHexList(std::u16string_view s)
{
    std::vector<BYTE> out;
    s = RegTrim(s);
    if (s.empty()) return out;
    std::size_t pos = 0;
    for (;;) {
        std::size_t end = s.find(u',', pos);
        std::u16string_view item = RegTrim(s.substr(pos, end == std::u16string_view::npos ? end : end - pos));
        if (item.size() != 2 || RegHexDigit(item[0]) < 0 || RegHexDigit(item[1]) < 0) return std::nullopt;
        out.push_back(static_cast<BYTE>(RegHexDigit(item[0]) * 16 + RegHexDigit(item[1])));
        if (end == std::u16string_view::npos) break;
        pos = end + 1;
    }
    return out;
}

std::vector<BYTE> RegTextBytes(std::u16string_view text)
{
    std::vector<BYTE> out((text.size() + 1) * sizeof(char16_t), 0);
    std::memcpy(out.data(), text.data(), text.size() * sizeof(char16_t));
    return out;
}

// Parses the data part of a value line ("...", dword:..., hex:..., hex(N):...).
std::optional<RegValue> RegParseData(std::u16string_view s)
{
    RegValue value;
    s = RegTrim(s);
    if (!s.empty() && s.front() == u'"') {
        std::optional<std::u16string> text = RegParseQuoted(s);
        if (!text || !RegTrim(s).empty()) return std::nullopt;
        value.type = REG_SZ;
        value.data = RegTextBytes(*text);
        return value;
    }
    if (s.substr(0, 6) == u"dword:") {
        std::u16string_view digits = s.substr(6);
        if (digits.empty() || digits.size() > 8) return std::nullopt;
        DWORD number = 0;
        for (char16_t c : digits) {
            if (RegHexDigit(c) < 0) return std::nullopt;
            number = number * 16 + static_cast<DWORD>(RegHexDigit(c));
        }
        value.type = REG_DWORD;
        value.data.assign(4, 0);
        platform::StoreLe32(value.data.data(), number);
        return value;
    }
    if (s.substr(0, 4) == u"hex:") {
        value.type = REG_BINARY;
        s.remove_prefix(4);
    } else if (s.substr(0, 4) == u"hex(") {
        std::size_t close = s.find(u')');
        if (close == std::u16string_view::npos || close == 4 || close > 12 || s.substr(close, 2) != u"):")
            return std::nullopt;
        DWORD type = 0;
        for (char16_t c : s.substr(4, close - 4)) {
            if (RegHexDigit(c) < 0) return std::nullopt;
            type = type * 16 + static_cast<DWORD>(RegHexDigit(c));
        }
        value.type = type;
        s.remove_prefix(close + 2);
    } else {
        return std::nullopt;
    }
    std::optional<std::vector<BYTE>> bytes = RegParseHexList(s);
    if (!bytes) return std::nullopt;
    value.data = std::move(*bytes);
    return value;
}

// The file's text. *lossy names what of the bytes the text does not hold (a byte of UTF-8 that is
// not valid, an odd last byte of UTF-16), so that such a file is never written over; empty when
// the text holds them all.
std::u16string RegDecodeFile(const std::string& bytes, std::string* lossy)
{
    const bool littleEndian = bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
                              static_cast<unsigned char>(bytes[1]) == 0xFE;
    const bool bigEndian = bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFE &&
                           static_cast<unsigned char>(bytes[1]) == 0xFF;
    if (littleEndian || bigEndian) {
        const int low = littleEndian ? 0 : 1;
        std::u16string text;
        std::size_t count = (bytes.size() - 2) / 2;
        if ((bytes.size() - 2) % 2 != 0) *lossy = "an odd last byte of UTF-16";
        text.resize(count);
        for (std::size_t i = 0; i < count; ++i)
            text[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 + 2 * i + low]) |
                                            (static_cast<unsigned char>(bytes[3 + 2 * i - low]) << 8));
        return text;
    }
    std::string_view utf8(bytes);
    if (utf8.size() >= 3 && utf8.substr(0, 3) == "\xEF\xBB\xBF") utf8.remove_prefix(3);
    std::u16string text;
    if (platform::Utf8ToUtf16(utf8, text)) return text;
    *lossy = "bytes that are not valid UTF-8";
    return platform::ToUtf16(utf8);
}

// The value of that name in the key, or nullptr.
RegValue* RegFindValue(RegKeyData& key, std::u16string_view name)
{
    auto it = key.index.find(RegFold(name));
    return it == key.index.end() ? nullptr : &key.values[it->second];
}

// Stores a value, replacing the type and data of one of the same name.
void RegPutValue(RegKeyData& key, RegValue value)
{
    auto [it, added] = key.index.try_emplace(RegFold(value.name), key.values.size());
    if (!added) {
        RegValue& existing = key.values[it->second];
        existing.type = value.type;
        existing.data = std::move(value.data);
        return;
    }
    key.values.push_back(std::move(value));
}

// Removes a value; the lines kept above it move to what follows it.
bool RegRemoveValue(RegKeyData& key, std::u16string_view name)
{
    auto it = key.index.find(RegFold(name));
    if (it == key.index.end()) return false;
    const std::size_t place = it->second;
    key.index.erase(it);
    std::vector<std::u16string>& next =
        place + 1 < key.values.size() ? key.values[place + 1].before : key.after;
    std::vector<std::u16string>& kept = key.values[place].before;
    next.insert(next.begin(), std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end()));
    key.values.erase(key.values.begin() + static_cast<std::ptrdiff_t>(place));
    for (auto& [folded, at] : key.index)
        if (at > place) --at;
    return true;
}

RegKeyData& RegEnsureKey(RegKeys& keys, const std::u16string& path)
{
    // Parents exist whenever a child does, as in the system's registry.
    for (std::size_t i = path.find(u'\\'); i != std::u16string::npos; i = path.find(u'\\', i + 1)) {
        std::u16string parent = path.substr(0, i);
        auto [it, added] = keys.try_emplace(RegFold(parent));
        if (added) it->second.path = parent;
    }
    auto [it, added] = keys.try_emplace(RegFold(path));
    if (added) it->second.path = path;
    return it->second;
}

// Splits text into lines ended by LF, CR LF or a lone CR.
class RegLines {
public:
    explicit RegLines(std::u16string_view text) : text_(text) {}
    bool Next(std::u16string_view& line)
    {
        if (pos_ >= text_.size()) return false;
        std::size_t end = text_.find_first_of(u"\r\n", pos_);
        if (end == std::u16string_view::npos) end = text_.size();
        line = text_.substr(pos_, end - pos_);
        pos_ = end + (text_.substr(end, 2) == u"\r\n" ? 2 : 1);
        ++number_;
        return true;
    }
    int Number() const { return number_; }

private:
    std::u16string_view text_;
    std::size_t pos_ = 0;
    int number_ = 0;
};

RegHiveData RegParse(const std::u16string& text)
{
    RegHiveData hive;
    RegKeyData* current = nullptr;
    std::vector<std::u16string> pending; // kept lines waiting for the next value of the current key
    bool headerSeen = false;
    RegLines lines(text);
    std::u16string_view raw;
    auto malformed = [&](int line) {
        RegDebug("registry.reg:" + std::to_string(line) + ": malformed line skipped");
    };
    auto flushPending = [&] {
        if (current != nullptr)
            current->after.insert(current->after.end(), std::make_move_iterator(pending.begin()),
                                  std::make_move_iterator(pending.end()));
        pending.clear();
    };
    while (lines.Next(raw)) {
        std::u16string line(RegTrim(raw));
        const int first = lines.Number();
        // Long hex data continues on the next lines after a final backslash.
        std::vector<std::u16string_view> parts{raw};
        auto continues = [&line] {
            return !line.empty() && line.back() == u'\\' && line.find(u"=hex") != std::u16string::npos;
        };
        while (continues() && lines.Next(raw)) {
            parts.push_back(raw);
            line.pop_back();
            line += RegTrim(raw);
        }
        // Lines this layer does not interpret are kept as written (each line a continuation took
        // with them, empty ones too), under the current key or on top. One that still continues
        // ends the file, and would continue into whatever a write put after it.
        auto keep = [&] {
            std::vector<std::u16string>& sink = current != nullptr ? pending : hive.top;
            sink.insert(sink.end(), parts.begin(), parts.end());
            if (continues()) hive.unwritable = "a last line that ends in a backslash";
        };
        if (line.empty()) continue;
        if (line.front() == u';') {
            keep();
            continue;
        }
        if (!headerSeen) {
            headerSeen = true;
            if (line == kRegistryHeader) continue;
            RegDebug("registry.reg: no header line, reading on");
        }
        if (line.front() == u'[') {
            flushPending();
            current = nullptr;
            std::optional<std::u16string> path;
            if (line.back() == u']' && line.size() >= 3 && line[1] != u'-')
                path = RegNormalize(std::u16string_view(line).substr(1, line.size() - 2));
            if (!path) {
                malformed(first);
                keep();
                continue;
            }
            current = &RegEnsureKey(hive.keys, *path);
            continue;
        }
        auto skip = [&] {
            malformed(first);
            keep();
        };
        if (current == nullptr) {
            skip();
            continue;
        }
        std::u16string_view rest(line);
        std::u16string name;
        if (rest.front() == u'@') {
            rest.remove_prefix(1);
        } else {
            std::optional<std::u16string> quoted = RegParseQuoted(rest);
            if (!quoted) {
                skip();
                continue;
            }
            name = std::move(*quoted);
        }
        rest = RegTrim(rest);
        if (rest.empty() || rest.front() != u'=') {
            skip();
            continue;
        }
        std::optional<RegValue> value = RegParseData(rest.substr(1));
        if (!value) {
            skip();
            continue;
        }
        value->name = std::move(name);
        // A second value of the same name replaces the first; lines above it wait for the next one.
        if (RegFindValue(*current, value->name) == nullptr) {
            value->before = std::move(pending);
            pending.clear();
        }
        RegPutValue(*current, std::move(*value));
    }
    flushPending();
    return hive;
}

// --- Writing the export format ----------------------------------------------------------------

std::u16string RegQuote(std::u16string_view text)
{
    std::u16string out = u"\"";
    for (char16_t c : text) {
        if (c == u'\\' || c == u'"') out.push_back(u'\\');
        out.push_back(c);
    }
    out.push_back(u'"');
    return out;
}

// False when the text holds an unpaired surrogate, which UTF-8 cannot hold.
bool RegUtf8CanHold(std::u16string_view text)
{
    char32_t cp;
    for (std::size_t i = 0; i < text.size();)
        if (!platform::DecodeUtf16(text, i, cp)) return false;
    return true;
}

// A text value is written as "..." only when that reads back to the same bytes (an unpaired
// surrogate would not: UTF-8 cannot hold it).
bool RegIsPlainText(const RegValue& value, std::u16string& text)
{
    if (value.type != REG_SZ || value.data.size() < 2 || value.data.size() % 2 != 0) return false;
    std::size_t count = value.data.size() / 2;
    text.resize(count - 1);
    for (std::size_t i = 0; i < count; ++i) {
        char16_t c = platform::LoadLe16(value.data.data() + 2 * i);
        if (i + 1 == count) return c == u'\0' && RegUtf8CanHold(text);
        if (c == u'\0' || c == u'\r' || c == u'\n') return false;
        text[i] = c;
    }
    return false;
}

std::u16string RegFormatValue(const RegValue& value)
{
    std::u16string line = value.name.empty() ? std::u16string(u"@") : RegQuote(value.name);
    line.push_back(u'=');
    std::u16string text;
    if (RegIsPlainText(value, text)) return line + RegQuote(text);
    char buffer[32];
    if (value.type == REG_DWORD && value.data.size() == 4) {
        DWORD number = platform::LoadLe32(value.data.data());
        std::snprintf(buffer, sizeof buffer, "dword:%08x", number);
        return line + platform::ToUtf16(buffer);
    }
    if (value.type == REG_BINARY)
        line += u"hex:";
    else {
        std::snprintf(buffer, sizeof buffer, "hex(%x):", value.type);
        line += platform::ToUtf16(buffer);
    }
    std::size_t lineStart = 0;
    for (std::size_t i = 0; i < value.data.size(); ++i) {
        std::snprintf(buffer, sizeof buffer, "%02x", value.data[i]);
        line += platform::ToUtf16(buffer);
        if (i + 1 < value.data.size()) {
            line.push_back(u',');
            if (line.size() - lineStart > 76) {
                line += u"\\\n  ";
                lineStart = line.size() - 2;
            }
        }
    }
    return line;
}

// The file's bytes; nullopt when a key, a value name or a kept line holds text that UTF-8
// cannot hold.
std::optional<std::string> RegFormat(const RegHiveData& hive)
{
    std::u16string text = kRegistryHeader;
    text += u"\n";
    auto kept = [&text](const std::vector<std::u16string>& lines) {
        for (const std::u16string& line : lines)
            text += line + u"\n";
    };
    if (!hive.top.empty()) {
        text += u"\n";
        kept(hive.top);
    }
    for (const auto& [folded, key] : hive.keys) {
        text += u"\n[" + key.path + u"]\n";
        for (const RegValue& value : key.values) {
            kept(value.before);
            text += RegFormatValue(value) + u"\n";
        }
        kept(key.after);
    }
    std::string bytes;
    if (!platform::Utf16ToUtf8(text, bytes)) return std::nullopt;
    return bytes;
}

// --- Load and save ----------------------------------------------------------------------------

std::string RegFilePath()
{
    std::optional<std::string> path = platform::MapPath(u"registry.reg"); // also creates the root
    return path ? *path : platform::DiroRoot() + "/registry.reg";
}

// Reads the whole file, refusing anything but a regular file of at most the maximum size (a FIFO
// or a device must not block or fill the memory). Returns the reason when refused.
std::optional<std::string> RegReadFile(const std::string& file, std::string& bytes)
{
    int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::string(std::strerror(errno));
    auto refuse = [fd](std::string reason) {
        ::close(fd);
        return std::optional<std::string>(std::move(reason));
    };
    struct stat st {};
    if (::fstat(fd, &st) != 0) return refuse(std::strerror(errno));
    if (!S_ISREG(st.st_mode)) return refuse("not a regular file");
    const std::string tooLarge = "larger than " + std::to_string(platform::kRegistryMaxBytes) + " bytes";
    if (static_cast<unsigned long long>(st.st_size) > platform::kRegistryMaxBytes) return refuse(tooLarge);
    char chunk[8192];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return refuse(std::strerror(errno));
        if (n == 0) break;
        if (bytes.size() + static_cast<std::size_t>(n) > platform::kRegistryMaxBytes) return refuse(tooLarge);
        bytes.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return std::nullopt;
}

// Brings the in-memory copy up to date with the file. Caller holds the hive lock.
void RegRefresh(Hive& hive)
{
    std::string file = RegFilePath();
    RegStamp stamp = RegStat(file);
    if (hive.loaded && hive.file == file && hive.stamp == stamp) return;
    hive.loaded = true;
    hive.file = file;
    hive.stamp = stamp;
    hive.data = {};
    hive.unreadable.clear();
    hive.lossy.clear();
    if (!stamp.exists) return;
    std::string bytes;
    if (std::optional<std::string> refused = RegReadFile(file, bytes)) {
        hive.unreadable = *refused;
        RegDebug("cannot read " + file + ": " + *refused);
        return;
    }
    hive.data = RegParse(RegDecodeFile(bytes, &hive.lossy));
    if (hive.lossy.empty()) hive.lossy = hive.data.unwritable;
    if (!hive.lossy.empty()) RegDebug(file + " holds " + hive.lossy + ": it is read, and never written over");
}

// Writes the hive to the file through a temporary file and a rename, so a failure keeps the old one.
bool RegSave(Hive& hive, const RegHiveData& data)
{
    const std::optional<std::string> formatted = RegFormat(data);
    if (!formatted) {
        RegDebug("not writing " + hive.file +
                 ": a key, value name or kept line holds an unpaired surrogate, which UTF-8 cannot hold");
        return false;
    }
    const std::string& text = *formatted;
    if (text.size() > platform::kRegistryMaxBytes) {
        RegDebug("not writing " + hive.file + ": the hive would be larger than " +
                 std::to_string(platform::kRegistryMaxBytes) + " bytes");
        return false;
    }
    std::string temporary = hive.file + ".XXXXXX";
    int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        RegDebug("cannot write " + hive.file + ": " + std::strerror(errno));
        return false;
    }
    std::size_t done = 0;
    int error = 0;
    while (done < text.size()) {
        ssize_t w = hive.write(fd, text.data() + done, text.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            error = w == 0 ? EIO : errno;
            break;
        }
        done += static_cast<std::size_t>(w);
    }
    if (error == 0 && ::fchmod(fd, 0600) != 0) error = errno;
    if (error == 0 && ::fsync(fd) != 0) error = errno;
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error == 0 && ::rename(temporary.c_str(), hive.file.c_str()) != 0) error = errno;
    if (error != 0) {
        RegDebug("cannot write " + hive.file + ": " + std::strerror(error));
        ::unlink(temporary.c_str());
        return false;
    }
    hive.stamp = RegStat(hive.file);
    return true;
}

// Holds the lock file of all writers for one change (another copy of this layer may write too).
class RegWriteLock {
public:
    RegWriteLock()
    {
        std::string file = platform::DiroRoot() + "/registry.lock";
        fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ >= 0)
            while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
            }
    }
    ~RegWriteLock()
    {
        if (fd_ >= 0) ::close(fd_);
    }
    RegWriteLock(const RegWriteLock&) = delete;
    RegWriteLock& operator=(const RegWriteLock&) = delete;

private:
    int fd_ = -1;
};

// Applies a change to a copy of the up-to-date hive, writes it, and keeps it when written.
template <class Change> LSTATUS RegModify(Change change)
{
    Hive& hive = RegHive();
    std::lock_guard<std::recursive_mutex> guard(hive.lock);
    RegFilePath(); // the root must exist for the lock file
    RegWriteLock fileLock;
    RegRefresh(hive);
    if (!hive.unreadable.empty()) {
        // Writing now would replace a file that was never read with a hive that lacks its contents.
        RegDebug("not writing " + hive.file + ": the file could not be read (" + hive.unreadable + ")");
        return ERROR_WRITE_FAULT;
    }
    if (!hive.lossy.empty()) {
        // Its text does not hold all of its bytes: a write would change what it does not change.
        RegDebug("not writing " + hive.file + ": the file holds " + hive.lossy);
        return ERROR_WRITE_FAULT;
    }
    RegHiveData data = hive.data;
    LSTATUS status = change(data.keys);
    if (status != ERROR_SUCCESS) return status;
    if (!RegSave(hive, data)) return ERROR_WRITE_FAULT;
    hive.data = std::move(data);
    return ERROR_SUCCESS;
}

// The key path behind a handle (a predefined root or an opened key), or nullopt.
std::optional<std::u16string> RegKeyPath(HKEY key, REGSAM* access)
{
    if (const char16_t* root = RegRootName(key)) {
        if (access != nullptr) *access = KEY_ALL_ACCESS;
        return std::u16string(root);
    }
    std::shared_ptr<RegKeyObject> object = platform::HandleGetAs<RegKeyObject>(key);
    if (!object) return std::nullopt;
    if (access != nullptr) *access = object->access;
    return object->path;
}

std::u16string_view RegName(LPCWSTR name)
{
    return name == nullptr ? std::u16string_view() : std::u16string_view(name, platform::U16Len(name));
}

LSTATUS RegOpen(HKEY key, LPCWSTR subKey, REGSAM desired, PHKEY result)
{
    if (result == nullptr) return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    std::optional<std::u16string> base = RegKeyPath(key, nullptr);
    if (!base) return ERROR_INVALID_HANDLE;
    std::optional<std::u16string> path = RegNormalize(RegJoin(*base, subKey));
    if (!path) return ERROR_FILE_NOT_FOUND;

    Hive& hive = RegHive();
    std::lock_guard<std::recursive_mutex> guard(hive.lock);
    RegRefresh(hive);
    const bool isRoot = path->find(u'\\') == std::u16string::npos; // the roots always exist
    if (!isRoot && hive.data.keys.count(RegFold(*path)) == 0) return ERROR_FILE_NOT_FOUND;
    *result = static_cast<HKEY>(platform::HandleInsert(std::make_shared<RegKeyObject>(*path, desired)));
    return ERROR_SUCCESS;
}

LSTATUS RegSet(const std::u16string& path, std::u16string_view name, DWORD type, const BYTE* data, DWORD size)
{
    return RegModify([&](RegKeys& keys) {
        RegValue value;
        value.name = std::u16string(name);
        value.type = type;
        if (size != 0) value.data.assign(data, data + size);
        RegPutValue(RegEnsureKey(keys, path), std::move(value));
        return static_cast<LSTATUS>(ERROR_SUCCESS);
    });
}

} // namespace

LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD options, REGSAM desired, PHKEY result)
{
    (void)options;
    return RegOpen(key, subKey, desired, result);
}

LSTATUS RegOpenCurrentUser(REGSAM desired, PHKEY result)
{
    return RegOpen(HKEY_CURRENT_USER, nullptr, desired, result);
}

LSTATUS RegCloseKey(HKEY key)
{
    if (RegRootName(key) != nullptr) return ERROR_SUCCESS;
    if (!platform::HandleGetAs<RegKeyObject>(key) || !platform::HandleRemove(key))
        return ERROR_INVALID_HANDLE;
    return ERROR_SUCCESS;
}

LSTATUS RegQueryValueExW(HKEY key, LPCWSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data,
                         LPDWORD dataSize)
{
    if (reserved != nullptr) return ERROR_INVALID_PARAMETER;
    if (data != nullptr && dataSize == nullptr) return ERROR_INVALID_PARAMETER;
    REGSAM access = 0;
    std::optional<std::u16string> path = RegKeyPath(key, &access);
    if (!path) return ERROR_INVALID_HANDLE;
    if ((access & KEY_QUERY_VALUE) == 0) return ERROR_ACCESS_DENIED;

    Hive& hive = RegHive();
    std::lock_guard<std::recursive_mutex> guard(hive.lock);
    RegRefresh(hive);
    auto it = hive.data.keys.find(RegFold(*path));
    if (it == hive.data.keys.end()) return ERROR_FILE_NOT_FOUND;
    const RegValue* value = RegFindValue(it->second, RegName(valueName));
    if (value == nullptr) return ERROR_FILE_NOT_FOUND;
    if (type != nullptr) *type = value->type;
    const DWORD size = static_cast<DWORD>(value->data.size());
    if (data == nullptr) {
        if (dataSize != nullptr) *dataSize = size;
        return ERROR_SUCCESS;
    }
    if (*dataSize < size) {
        *dataSize = size;
        return ERROR_MORE_DATA;
    }
    if (size != 0) std::memcpy(data, value->data.data(), size);
    *dataSize = size;
    return ERROR_SUCCESS;
}

LSTATUS RegDeleteValueW(HKEY key, LPCWSTR valueName)
{
    REGSAM access = 0;
    std::optional<std::u16string> path = RegKeyPath(key, &access);
    if (!path) return ERROR_INVALID_HANDLE;
    if ((access & KEY_SET_VALUE) == 0) return ERROR_ACCESS_DENIED;
    return RegModify([&](RegKeys& keys) {
        auto it = keys.find(RegFold(*path));
        if (it == keys.end()) return static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND);
        return static_cast<LSTATUS>(RegRemoveValue(it->second, RegName(valueName)) ? ERROR_SUCCESS
                                                                                   : ERROR_FILE_NOT_FOUND);
    });
}

namespace platform {

bool RegistrySetForTest(std::u16string_view keyPath, std::u16string_view valueName, DWORD type,
                        std::span<const BYTE> data)
{
    std::optional<std::u16string> path = RegNormalize(keyPath);
    if (!path) return false;
    return RegSet(*path, valueName, type, data.data(), static_cast<DWORD>(data.size())) == ERROR_SUCCESS;
}

bool RegistrySetDwordForTest(std::u16string_view keyPath, std::u16string_view valueName, DWORD value)
{
    BYTE bytes[4];
    platform::StoreLe32(bytes, value);
    return RegistrySetForTest(keyPath, valueName, REG_DWORD, bytes);
}

bool RegistrySetStringForTest(std::u16string_view keyPath, std::u16string_view valueName,
                              std::u16string_view text)
{
    std::vector<BYTE> bytes = RegTextBytes(text);
    return RegistrySetForTest(keyPath, valueName, REG_SZ, bytes);
}

void RegistryForgetForTest()
{
    Hive& hive = RegHive();
    std::lock_guard<std::recursive_mutex> guard(hive.lock);
    hive.loaded = false;
    hive.data = {};
    hive.unreadable.clear();
    hive.lossy.clear();
}

void RegistrySetWriteForTest(std::function<ssize_t(int, const void*, std::size_t)> write)
{
    Hive& hive = RegHive();
    std::lock_guard<std::recursive_mutex> guard(hive.lock);
    hive.write = write ? std::move(write) : std::function<ssize_t(int, const void*, std::size_t)>(::write);
}

} // namespace platform
