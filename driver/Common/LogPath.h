// The rules a log file's path must meet before a log context writes to it. A path that breaks one
// would lose the log without a word: cut to fit its buffer, it names another file or a folder; a
// network path, or one that climbs above its drive, names no file of a local drive.
#pragma once

#include "platform/types.h"

// Why the log cannot be written at the path, as a phrase ("it is longer than 259 characters"), or
// NULL when the path is a full path of a file on a drive that fits LOG_PATH_LEN.
const char* LogPathProblem(LPCWSTR path);
