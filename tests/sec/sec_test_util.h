// Helpers of the security library's tests: hex text, the reference scripts beside this file, the
// key settings and a capture of what the library prints.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/debug.h"
#include "platform/registry.h"
#include "platform/types.h"
#include "seclibs/sourceall/sourcecode/seccommon.h"

namespace sectest {

inline constexpr std::u16string_view kSecretsKey = u"HKEY_LOCAL_MACHINE\\Software\\Narvex\\FP\\Secrets";

inline std::string Hex(const BYTE* data, size_t size)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < size; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}
inline std::string Hex(const std::vector<BYTE>& data)
{
    return Hex(data.data(), data.size());
}

inline std::vector<BYTE> Unhex(std::string_view text)
{
    std::vector<BYTE> out;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<BYTE>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    return out;
}

// Why a reference script cannot run here, or nothing when python3 and openssl are present.
inline std::optional<std::string> MissingReferenceTools()
{
    for (const char* tool : {"python3", "openssl"}) {
        std::string probe = std::string("command -v ") + tool + " >/dev/null 2>&1";
        if (std::system(probe.c_str()) != 0)
            return std::string("the independent reference needs '") + tool + "', which is not installed";
    }
    return std::nullopt;
}

// Runs a script of this folder with the given arguments (and standard input); its first output
// line, or nothing when it failed (its error output then goes to the test log).
inline std::optional<std::string>
RunReference(const std::string& script, const std::vector<std::string>& args, const std::string& input = {})
{
    namespace fs = std::filesystem;
    const fs::path folder = fs::path(__FILE__).parent_path();
    std::string command = "python3 '" + (folder / script).string() + "'";
    for (const std::string& arg : args)
        command += " '" + arg + "'";
    std::optional<fs::path> inputFile;
    if (!input.empty()) {
        const char* tmp = std::getenv("DIRO_ROOT");
        inputFile = fs::path(tmp != nullptr ? tmp : "/tmp") / "reference-input.txt";
        std::ofstream(*inputFile) << input;
        command += " < '" + inputFile->string() + "'";
    }
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return std::nullopt;
    char buffer[4096];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0)
        output.append(buffer, got);
    const int status = ::pclose(pipe);
    if (inputFile) fs::remove(*inputFile);
    if (status != 0) return std::nullopt;
    if (size_t end = output.find('\n'); end != std::string::npos) output.resize(end);
    return output;
}

inline void SetBinary(std::u16string_view name, const std::vector<BYTE>& value)
{
    ASSERT_TRUE(platform::RegistrySetForTest(kSecretsKey, name, REG_BINARY, value));
}
inline void SetText(std::u16string_view name, std::u16string_view value)
{
    ASSERT_TRUE(platform::RegistrySetStringForTest(kSecretsKey, name, value));
}
inline void SetDword(std::u16string_view name, DWORD value)
{
    ASSERT_TRUE(platform::RegistrySetDwordForTest(kSecretsKey, name, value));
}

// Collects, while it lives, what the library prints through its print callback and
// the debugger output.
class OutputCapture {
public:
    OutputCapture()
    {
        previous_ = platform::DebugSinkSet([this](std::string_view text) { Append(text); });
        previousPrint_ = sec_f_print;
        Active() = this;
        sec_f_print = [](UINT32, const char*, const char*, UINT32, const char* text) {
            if (Active() != nullptr) Active()->Append(std::string(text) + "\n");
        };
    }
    ~OutputCapture()
    {
        sec_f_print = previousPrint_;
        Active() = nullptr;
        platform::DebugSinkSet(previous_);
    }
    OutputCapture(const OutputCapture&) = delete;
    OutputCapture& operator=(const OutputCapture&) = delete;
    std::string Text()
    {
        std::lock_guard<std::mutex> guard(lock_);
        return text_;
    }

private:
    static OutputCapture*& Active()
    {
        static OutputCapture* active = nullptr;
        return active;
    }
    void Append(std::string_view text)
    {
        std::lock_guard<std::mutex> guard(lock_);
        text_.append(text);
    }

    std::mutex lock_;
    std::string text_;
    platform::DebugSink previous_;
    SecPrintFunc previousPrint_ = nullptr;
};

} // namespace sectest
