// Captures the layer's debugger output (where the driver's log lines go) for tests.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/debug.h"

namespace diro::test {

// Collects every debugger text while it lives (thread-safe: background threads may log too).
class DebugCapture {
public:
    DebugCapture()
    {
        previous_ = platform::DebugSinkSet([this](std::string_view text) {
            std::lock_guard<std::mutex> guard(mutex_);
            lines_.emplace_back(text);
        });
    }
    ~DebugCapture() { platform::DebugSinkSet(previous_); }
    DebugCapture(const DebugCapture&) = delete;
    DebugCapture& operator=(const DebugCapture&) = delete;

    std::vector<std::string> Lines()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return lines_;
    }
    // The lines that contain the text.
    std::vector<std::string> Matching(const std::string& text)
    {
        std::vector<std::string> found;
        for (auto& line : Lines())
            if (line.find(text) != std::string::npos) found.push_back(line);
        return found;
    }
    bool Contains(const std::string& text) { return !Matching(text).empty(); }
    // Waits (in real time, bounded) until a line contains the text.
    bool WaitFor(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(10))
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!Contains(text)) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::yield();
        }
        return true;
    }
    // Everything captured, joined in order.
    std::string Text()
    {
        std::string all;
        for (auto& line : Lines())
            all += line;
        return all;
    }
    void Clear()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        lines_.clear();
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
    platform::DebugSink previous_;
};

} // namespace diro::test
