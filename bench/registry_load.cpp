// Loading a hive file whose one key holds many values, as a new process does on its first query.
// Each size is reported beside a reference measured in the same run, the time to read the same
// file's bytes: with a load linear in the values, load_per_read and ns_per_value stay flat as the
// key grows from 1k to 40k values.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "platform/registry.h"
#include "platform/utf.h"

namespace {

constexpr char16_t kKey[] = u"Software\\Narvex\\Bench";

// A temporary DIRO_ROOT for one benchmark, removed with everything in it afterwards.
class BenchRoot {
public:
    BenchRoot()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "diro-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
        if (const char* old = std::getenv("DIRO_ROOT")) previous_ = old;
        ::setenv("DIRO_ROOT", path_.c_str(), 1);
    }
    ~BenchRoot()
    {
        if (previous_)
            ::setenv("DIRO_ROOT", previous_->c_str(), 1);
        else
            ::unsetenv("DIRO_ROOT");
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    BenchRoot(const BenchRoot&) = delete;
    BenchRoot& operator=(const BenchRoot&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
    std::optional<std::string> previous_;
};

std::string WriteHive(const std::string& root, int values)
{
    const std::string file = root + "/registry.reg";
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\Software\\Narvex\\Bench]\n";
    char line[64];
    for (int i = 0; i < values; ++i) {
        std::snprintf(line, sizeof line, "\"Value%06d\"=dword:%08x\n", i, static_cast<unsigned>(i));
        out << line;
    }
    return file;
}

// Nanoseconds to read the file's bytes once, averaged over at least 50 ms of reads.
double ReadBytesNs(const std::string& file)
{
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    long reads = 0;
    std::size_t total = 0;
    while (Clock::now() - start < std::chrono::milliseconds(50)) {
        std::FILE* stream = std::fopen(file.c_str(), "rb");
        if (stream == nullptr) return 0;
        char chunk[8192];
        std::size_t n;
        while ((n = std::fread(chunk, 1, sizeof chunk, stream)) > 0)
            total += n;
        std::fclose(stream);
        ++reads;
    }
    benchmark::DoNotOptimize(total);
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count() /
           static_cast<double>(reads);
}

void BM_LoadHiveWithOneLargeKey(benchmark::State& state)
{
    const int values = static_cast<int>(state.range(0));
    BenchRoot root;
    const std::string file = WriteHive(root.path(), values);
    const double readNs = ReadBytesNs(file);
    char last[32];
    std::snprintf(last, sizeof last, "VALUE%06d", values - 1); // names compare without regard to case
    const std::u16string lastName = platform::ToUtf16(last);

    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    for (auto _ : state) {
        platform::RegistryForgetForTest(); // the next query reads the file as a new process would
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
            state.SkipWithError("the key was not loaded");
            break;
        }
        DWORD size = 0;
        if (RegQueryValueExW(key, lastName.c_str(), nullptr, nullptr, nullptr, &size) != ERROR_SUCCESS) {
            state.SkipWithError("the last value was not loaded");
            RegCloseKey(key);
            break;
        }
        RegCloseKey(key);
    }
    const double loadNs = std::chrono::duration<double, std::nano>(Clock::now() - start).count() /
                          static_cast<double>(state.iterations() == 0 ? 1 : state.iterations());
    platform::RegistryForgetForTest();
    state.counters["read_ms"] = readNs / 1e6;
    state.counters["load_per_read"] = readNs > 0 ? loadNs / readNs : 0;
    state.counters["ns_per_value"] = loadNs / values;
}
BENCHMARK(BM_LoadHiveWithOneLargeKey)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(20000)
    ->Arg(40000)
    ->Unit(benchmark::kMillisecond);

} // namespace
