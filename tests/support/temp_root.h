// A fresh temporary DIRO_ROOT for the life of the object: made on construction, DIRO_ROOT pointed
// at it, and on destruction the previous DIRO_ROOT restored and the folder removed with everything
// in it. Not for use from several threads at once (it changes the environment).
#pragma once

#include <optional>
#include <string>

namespace diro::test {

class TempRoot {
public:
    TempRoot();
    ~TempRoot();
    TempRoot(const TempRoot&) = delete;
    TempRoot& operator=(const TempRoot&) = delete;

    // The folder DIRO_ROOT points at while this object lives.
    const std::string& path() const { return path_; }

private:
    std::string path_;
    std::optional<std::string> previous_;
};

} // namespace diro::test
