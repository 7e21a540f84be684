// A private folder for the files a fuzz target reads back, made once per run, on a memory file
// system where there is one (every input writes a file).
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

inline std::string fuzzScratchFolder(const char* name)
{
    struct stat st {};
    const std::string base = ::stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) ? "/dev/shm" : "/tmp";
    std::string folder = base + "/" + name + "-XXXXXX";
    if (::mkdtemp(folder.data()) == nullptr) std::abort();
    return folder;
}
