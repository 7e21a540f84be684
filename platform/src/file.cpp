/*
 * Implements Windows file calls on top of POSIX ones, in a run-time style that returns -1 or null
 * with errno set and a Win32 style that returns FALSE or an invalid handle with the last error
 * set. Functions that take a path first turn it into a local one with FileMap, and failed system
 * calls on it are translated by FileWin32Error. CreateFileW wraps its descriptor in a FileObject
 * and puts it in the handle table, where ReadFile and WriteFile look it up on each call. The
 * stream helpers work on a FILE and do not touch that table.
 */
#include "platform/file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/handle.h"
#include "platform/path.h"
#include "platform/utf.h"

namespace {

// A file opened by CreateFileW: the descriptor lives as long as the handle.
class FileObject : public platform::KernelObject {
public:
    explicit FileObject(int fd) : fd_(fd) {}
    ~FileObject() override { ::close(fd_); }
    // Not copyable, because each copy would close the same descriptor number again, perhaps after
    // it had been reused for another file.
    FileObject(const FileObject&) = delete;
    FileObject& operator=(const FileObject&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

bool FileIsFolder(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Uses lstat, so a symbolic link counts as existing even when its target does not; MoveFileExW can
// therefore move such a link.
bool FileExists(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Lets FileWin32Error tell a missing file from a missing folder. "/a/b.txt" tests "/a", "/b" tests
// "/", and a bare "b" lies in the current folder, which is taken to exist.
bool FileParentExists(const std::string& path)
{
    std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return true;
    return FileIsFolder(slash == 0 ? std::string("/") : path.substr(0, slash));
}

// The Win32 error a failed system call on `path` stands for.
DWORD FileWin32Error(int err, const std::string& path)
{
    switch (err) {
    case 0:
        return ERROR_SUCCESS;
    case ENOENT:
        // ENOENT covers two Windows errors, so the parent folder is looked up to choose between
        // them. That lookup is a system call and may itself change errno.
        return FileParentExists(path) ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
    case ENOTDIR:
        return ERROR_PATH_NOT_FOUND;
    case EEXIST:
        return ERROR_FILE_EXISTS;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS:
        return ERROR_ACCESS_DENIED;
    case ENOSPC:
    case EDQUOT:
        return ERROR_DISK_FULL;
    case ENAMETOOLONG:
        return ERROR_FILENAME_EXCED_RANGE;
    case ENOTEMPTY:
        return ERROR_DIR_NOT_EMPTY;
    case EINVAL:
        return ERROR_INVALID_PARAMETER;
    case EBADF:
        return ERROR_INVALID_HANDLE;
    case ENOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    case EIO:
        return ERROR_GEN_FAILURE;
    default:
        return ERROR_GEN_FAILURE;
    }
}

// The errno the Windows run-time reports for a failed system call.
int FileCrtErrno(int err)
{
    switch (err) {
    case EISDIR:
    case EPERM:
        return EACCES;
    case ENOTDIR:
        return ENOENT;
    default:
        return err;
    }
}

// Records a failure of a CRT-style call: errno and the last error.
int FileCrtFail(int err, const std::string& path)
{
    SetLastError(FileWin32Error(err, path));
    // Set after FileWin32Error has run, since its look at the parent folder may overwrite errno.
    errno = FileCrtErrno(err);
    return -1;
}

// Records a failure of a Win32 call: the last error (and errno, as the run-time leaves it).
BOOL FileWin32Fail(DWORD error, int err = 0)
{
    SetLastError(error);
    if (err != 0) errno = err;
    return FALSE;
}

// Maps a path for a call; on refusal sets errno and the last error.
std::optional<std::string> FileMap(const WCHAR* path)
{
    if (path == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        errno = EINVAL;
        return std::nullopt;
    }
    // The code reported for a refusal if MapPath leaves it untouched.
    DWORD error = ERROR_PATH_NOT_FOUND;
    std::optional<std::string> mapped =
        platform::MapPath(std::u16string_view(path, platform::U16Len(path)), &error);
    if (!mapped) {
        SetLastError(error);
        errno = error == ERROR_INVALID_NAME ? EINVAL : ENOENT;
    }
    return mapped;
}

// Translates a run-time open mode into the C library's, or nullopt when it is not valid.
std::optional<std::string> FileStreamMode(const WCHAR* mode)
{
    if (mode == nullptr) return std::nullopt;
    std::string out;
    bool plus = false, exclusive = false, binary = false, text = false;
    for (const WCHAR* m = mode; *m != u'\0'; ++m) {
        const char16_t c = *m;
        if (m == mode) {
            if (c != u'r' && c != u'w' && c != u'a') return std::nullopt;
            out.push_back(static_cast<char>(c));
            continue;
        }
        switch (c) {
        case u'+':
            if (plus) return std::nullopt;
            plus = true;
            break;
        case u'b':
            // b and t exclude each other and neither may be repeated. Both are then dropped from
            // the result, as the C library here does no line-end translation.
            if (binary || text) return std::nullopt;
            binary = true;
            break;
        case u't':
            if (binary || text) return std::nullopt;
            text = true;
            break;
        case u'x':
            // Exclusive creation makes sense only for a mode that creates afresh, so "rx" and "ax"
            // are refused.
            if (out[0] != 'w') return std::nullopt;
            exclusive = true;
            break;
        case u'c':
        case u'n':
        case u'N':
        case u'S':
        case u'R':
        case u'T':
        case u'D':
            // Accepted so that Windows mode strings still open, but without effect here.
            break;
        default:
            return std::nullopt; // "ccs=..." encodings and unknown flags
        }
    }
    // Only an empty mode gets here with nothing in out, as a wrong first letter has already
    // returned.
    if (out.empty()) return std::nullopt;
    if (plus) out.push_back('+');
    if (exclusive) out.push_back('x');
    out.push_back('e'); // not inherited by child processes
    return out;
}

// Repeats short writes until all the bytes are out. On failure errno tells why, and written still
// receives the count that got through, which WriteFile passes on to its caller.
bool FileWriteAll(int fd, const void* data, std::size_t size, std::size_t* written)
{
    const auto* bytes = static_cast<const unsigned char*>(data);
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = ::write(fd, bytes + done, size - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (n == 0) {
            // A write that makes no progress sets no errno and would loop forever, so it is
            // reported as a full disk.
            errno = ENOSPC;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    if (written != nullptr) *written = done;
    return done == size;
}

// Copies from the current position of one descriptor to that of the other until end of file. On
// false, errno is from the read or write that failed, and part of the data may already be written.
bool FileCopyData(int from, int to)
{
    std::vector<unsigned char> buffer(64 * 1024);
    for (;;) {
        ssize_t n = ::read(from, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return true;
        if (!FileWriteAll(to, buffer.data(), static_cast<std::size_t>(n), nullptr)) return false;
    }
}

// The returned pointer shares ownership, so the descriptor stays open for the length of a call
// even if the handle is removed meanwhile.
std::shared_ptr<FileObject> FileFromHandle(HANDLE handle)
{
    std::shared_ptr<FileObject> file = platform::HandleGetAs<FileObject>(handle);
    if (!file) SetLastError(ERROR_INVALID_HANDLE);
    return file;
}

} // namespace

// --- C run-time style -------------------------------------------------------------------------

FILE* _wfsopen(const WCHAR* filename, const WCHAR* mode, int shflag)
{
    (void)shflag; // no mandatory sharing modes on this system
    // The mode is checked before the file is opened, so a bad one can neither create nor truncate
    // anything.
    std::optional<std::string> streamMode = FileStreamMode(mode);
    if (!streamMode) {
        SetLastError(ERROR_INVALID_PARAMETER);
        errno = EINVAL;
        return nullptr;
    }
    std::optional<std::string> path = FileMap(filename);
    if (!path) return nullptr;
    FILE* stream = std::fopen(path->c_str(), streamMode->c_str());
    if (stream == nullptr) {
        FileCrtFail(errno, *path);
        return nullptr;
    }
    // The C library opens a folder for reading; the Windows run-time refuses it.
    struct stat st {};
    if (::fstat(::fileno(stream), &st) == 0 && S_ISDIR(st.st_mode)) {
        std::fclose(stream);
        FileCrtFail(EACCES, *path);
        return nullptr;
    }
    return stream;
}

// Waits until the lock is free. The lock is advisory and belongs to the open file, so it holds
// back only others who also call flock, including a second stream opened on the same file in this
// process.
BOOL StreamLockExclusive(FILE* stream)
{
    if (stream == nullptr) return FALSE;
    int result;
    do {
        result = ::flock(::fileno(stream), LOCK_EX);
    } while (result != 0 && errno == EINTR);
    return result == 0 ? TRUE : FALSE;
}

// Does not flush the stream: text still in its buffer reaches the file after the lock is gone, so
// callers should flush first.
void StreamUnlock(FILE* stream)
{
    if (stream != nullptr) ::flock(::fileno(stream), LOCK_UN);
}

// Cuts or extends the file through its descriptor. The stream's own buffer and position are not
// touched, so pending output should be flushed before and the position set again after.
BOOL StreamTruncate(FILE* stream, LONGLONG size)
{
    if (stream == nullptr || size < 0) {
        errno = EINVAL;
        return FALSE;
    }
    int result;
    do {
        result = ::ftruncate(::fileno(stream), static_cast<off_t>(size));
    } while (result != 0 && errno == EINTR);
    return result == 0 ? TRUE : FALSE;
}

// Tells whether the path still names the file the stream has open, which stops being true once the
// file is renamed or replaced. Any failure, such as nothing being at the path, counts as no.
BOOL StreamIsAtPath(FILE* stream, const WCHAR* path)
{
    if (stream == nullptr) return FALSE;
    std::optional<std::string> mapped = FileMap(path);
    if (!mapped) return FALSE;
    struct stat open {
    }, named{};
    if (::fstat(::fileno(stream), &open) != 0 || ::stat(mapped->c_str(), &named) != 0) return FALSE;
    // An inode number is unique only within its device, so both must match.
    return open.st_dev == named.st_dev && open.st_ino == named.st_ino ? TRUE : FALSE;
}

int _fseeki64(FILE* stream, LONGLONG offset, int origin)
{
    if (stream == nullptr) {
        errno = EINVAL;
        return -1;
    }
    return ::fseeko(stream, static_cast<off_t>(offset), origin) == 0 ? 0 : -1;
}

LONGLONG _ftelli64(FILE* stream)
{
    if (stream == nullptr) {
        errno = EINVAL;
        return -1;
    }
    return static_cast<LONGLONG>(::ftello(stream));
}

int _wmkdir(const WCHAR* dirname)
{
    std::optional<std::string> path = FileMap(dirname);
    if (!path) return -1;
    if (::mkdir(path->c_str(), 0755) != 0) return FileCrtFail(errno, *path);
    return 0;
}

int _waccess(const WCHAR* path, int mode)
{
    // Only 0 (exists), 2 (write), 4 (read) and their sum 6 are valid; 1, for instance, is refused.
    if ((mode & ~6) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        errno = EINVAL;
        return -1;
    }
    std::optional<std::string> mapped = FileMap(path);
    if (!mapped) return -1;
    int how = F_OK;
    if (mode & 2) how |= W_OK;
    if (mode & 4) how |= R_OK;
    if (::access(mapped->c_str(), how) != 0) return FileCrtFail(errno, *mapped);
    return 0;
}

int _wremove(const WCHAR* path)
{
    std::optional<std::string> mapped = FileMap(path);
    if (!mapped) return -1;
    // FileIsFolder follows links, so a link to a folder is refused like the folder itself.
    if (FileIsFolder(*mapped)) return FileCrtFail(EACCES, *mapped);
    if (::unlink(mapped->c_str()) != 0) return FileCrtFail(errno, *mapped);
    return 0;
}

// --- Win32 style ------------------------------------------------------------------------------

BOOL CreateDirectoryW(LPCWSTR path, LPSECURITY_ATTRIBUTES attributes)
{
    (void)attributes;
    std::optional<std::string> mapped = FileMap(path);
    if (!mapped) return FALSE;
    if (::mkdir(mapped->c_str(), 0755) != 0) {
        int err = errno;
        // The general table gives ERROR_FILE_EXISTS for EEXIST, but this call reports
        // ERROR_ALREADY_EXISTS.
        if (err == EEXIST) return FileWin32Fail(ERROR_ALREADY_EXISTS, err);
        // For mkdir, ENOENT means that a folder on the way is missing, so no look at the parent is
        // needed.
        if (err == ENOENT) return FileWin32Fail(ERROR_PATH_NOT_FOUND, err);
        return FileWin32Fail(FileWin32Error(err, *mapped), err);
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL CopyFileW(LPCWSTR existingFileName, LPCWSTR newFileName, BOOL failIfExists)
{
    std::optional<std::string> from = FileMap(existingFileName);
    if (!from) return FALSE;
    std::optional<std::string> to = FileMap(newFileName);
    if (!to) return FALSE;

    int source = ::open(from->c_str(), O_RDONLY | O_CLOEXEC);
    if (source < 0) return FileWin32Fail(FileWin32Error(errno, *from), errno);
    struct stat sourceStat {};
    // Opening a folder read-only succeeds here, so it has to be turned away by its type.
    if (::fstat(source, &sourceStat) != 0 || S_ISDIR(sourceStat.st_mode)) {
        ::close(source);
        return FileWin32Fail(ERROR_ACCESS_DENIED, EACCES);
    }
    struct stat targetStat {};
    if (::stat(to->c_str(), &targetStat) == 0) {
        if (S_ISDIR(targetStat.st_mode)) {
            ::close(source);
            return FileWin32Fail(ERROR_ACCESS_DENIED, EACCES);
        }
        // Same device and inode means source and target are one file, perhaps under two names or
        // through a link; it is refused before anything is written.
        if (targetStat.st_dev == sourceStat.st_dev && targetStat.st_ino == sourceStat.st_ino) {
            ::close(source);
            return FileWin32Fail(ERROR_SHARING_VIOLATION, EACCES);
        }
    }

    const mode_t mode = sourceStat.st_mode & 0777;
    if (failIfExists) {
        // O_EXCL makes the test for an existing target and its creation one step, so a file that
        // appears after the stat above is not overwritten.
        int target = ::open(to->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (target < 0) {
            // Saved at once, because the close below and FileWin32Error may change errno.
            int err = errno;
            ::close(source);
            return FileWin32Fail(FileWin32Error(err, *to), err);
        }
        bool copied = FileCopyData(source, target);
        int err = errno;
        ::close(source);
        // A delayed write error may show up only at close, so a failed close makes the copy fail.
        // An earlier error is kept, being the cause.
        if (::close(target) != 0 && copied) {
            copied = false;
            err = errno;
        }
        if (!copied) {
            ::unlink(to->c_str());
            return FileWin32Fail(FileWin32Error(err, *to), err);
        }
        SetLastError(ERROR_SUCCESS);
        return TRUE;
    }

    // Replace through a temporary file in the same folder, so the destination is never half
    // written (the log rotation keeps its older backup when a copy fails).
    std::size_t slash = to->find_last_of('/');
    // "/logs/a.txt" gives "/logs/.a.txt.XXXXXX". Without a slash, npos + 1 wraps to 0, so "a.txt"
    // gives ".a.txt.XXXXXX". Staying in one folder keeps the rename within one file system, where
    // it is atomic.
    std::string temporary = to->substr(0, slash + 1) + "." + to->substr(slash + 1) + ".XXXXXX";
    int target = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (target < 0) {
        int err = errno;
        ::close(source);
        return FileWin32Fail(FileWin32Error(err, *to), err);
    }
    bool copied = FileCopyData(source, target);
    int err = errno;
    ::close(source);
    // mkostemp creates the file with mode 0600; the source's permissions are set before the
    // rename, so the destination does not appear with the narrower ones.
    if (copied) ::fchmod(target, mode);
    if (::close(target) != 0 && copied) {
        copied = false;
        err = errno;
    }
    // Renamed only after a successful close, when write errors have had their chance to show.
    if (copied && ::rename(temporary.c_str(), to->c_str()) != 0) {
        copied = false;
        err = errno;
    }
    if (!copied) {
        ::unlink(temporary.c_str());
        return FileWin32Fail(FileWin32Error(err, *to), err);
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL DeleteFileW(LPCWSTR fileName)
{
    std::optional<std::string> mapped = FileMap(fileName);
    if (!mapped) return FALSE;
    if (FileIsFolder(*mapped)) return FileWin32Fail(ERROR_ACCESS_DENIED, EACCES);
    if (::unlink(mapped->c_str()) != 0) return FileWin32Fail(FileWin32Error(errno, *mapped), errno);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL MoveFileExW(LPCWSTR existingFileName, LPCWSTR newFileName, DWORD flags)
{
    std::optional<std::string> from = FileMap(existingFileName);
    if (!from) return FALSE;
    std::optional<std::string> to = FileMap(newFileName);
    if (!to) return FALSE;
    // Checked first so that a missing source is reported against its own path; a later ENOENT is
    // then judged by the destination.
    if (!FileExists(*from)) return FileWin32Fail(FileWin32Error(ENOENT, *from), ENOENT);
    int result;
    if (flags & MOVEFILE_REPLACE_EXISTING) {
        if (FileIsFolder(*to)) return FileWin32Fail(ERROR_ACCESS_DENIED, EACCES);
        result = ::rename(from->c_str(), to->c_str());
    } else {
        // rename alone would silently replace the target. With RENAME_NOREPLACE the kernel refuses
        // with EEXIST in the same step.
        result = ::renameat2(AT_FDCWD, from->c_str(), AT_FDCWD, to->c_str(), RENAME_NOREPLACE);
        // The kernel or file system may not support the flag; then the target is looked up
        // separately before a plain rename.
        if (result != 0 && (errno == EINVAL || errno == ENOSYS)) {
            if (FileExists(*to)) return FileWin32Fail(ERROR_ALREADY_EXISTS, EEXIST);
            result = ::rename(from->c_str(), to->c_str());
        }
    }
    if (result != 0) {
        int err = errno;
        if (err == EEXIST) return FileWin32Fail(ERROR_ALREADY_EXISTS, err);
        return FileWin32Fail(FileWin32Error(err, *to), err);
    }
    // sync covers all file systems, not just this file, so the flag can make a move slow.
    if (flags & MOVEFILE_WRITE_THROUGH) ::sync();
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

HANDLE CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode, LPSECURITY_ATTRIBUTES attributes,
                   DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE templateFile)
{
    (void)shareMode;
    (void)attributes;
    (void)flagsAndAttributes;
    (void)templateFile;
    std::optional<std::string> path = FileMap(fileName);
    if (!path) return INVALID_HANDLE_VALUE;

    // GENERIC_ALL sets both read and write. A request with none of these bits opens the file
    // read-only.
    const bool read = (desiredAccess & (GENERIC_READ | GENERIC_ALL)) != 0;
    const bool write = (desiredAccess & (GENERIC_WRITE | GENERIC_ALL)) != 0;
    int flags = O_CLOEXEC | (read && write ? O_RDWR : write ? O_WRONLY : O_RDONLY);

    // Each disposition: a first open, and for the "always" ones a second when the file existed.
    int first = 0, existing = 0;
    bool reportExisting = false;
    switch (creationDisposition) {
    case CREATE_NEW:
        first = O_CREAT | O_EXCL;
        break;
    case CREATE_ALWAYS:
        // Trying an exclusive create first shows whether the file was already there, which the
        // caller learns from the last error; a plain O_CREAT would not tell.
        first = O_CREAT | O_EXCL;
        existing = O_TRUNC;
        reportExisting = true;
        break;
    case OPEN_EXISTING:
        first = 0;
        break;
    case OPEN_ALWAYS:
        first = O_CREAT | O_EXCL;
        existing = 0;
        reportExisting = true;
        break;
    case TRUNCATE_EXISTING:
        // Truncation needs write access, so the call is refused before the file is touched.
        if (!write) {
            FileWin32Fail(ERROR_INVALID_PARAMETER, EINVAL);
            return INVALID_HANDLE_VALUE;
        }
        first = O_TRUNC;
        break;
    default:
        FileWin32Fail(ERROR_INVALID_PARAMETER, EINVAL);
        return INVALID_HANDLE_VALUE;
    }
    // Also fixes the error: without this, CREATE_NEW on a folder would report that the file exists
    // instead of access denied.
    if (FileIsFolder(*path)) {
        FileWin32Fail(ERROR_ACCESS_DENIED, EISDIR);
        return INVALID_HANDLE_VALUE;
    }

    bool existed = false;
    int fd = -1;
    // Another process may create or remove the file between the two opens, so they are repeated.
    // The limit matters for a link whose target is missing: the exclusive create says EEXIST and
    // the plain open ENOENT every time, and after 8 rounds the call fails with ENOENT.
    for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
        fd = ::open(path->c_str(), flags | first, 0644);
        if (fd >= 0 || errno != EEXIST || !reportExisting) break;
        fd = ::open(path->c_str(), flags | existing);
        if (fd >= 0)
            existed = true;
        else if (errno != ENOENT)
            break; // ENOENT: removed in between, create it again
    }
    if (fd < 0) {
        int err = errno;
        FileWin32Fail(FileWin32Error(err, *path), err);
        return INVALID_HANDLE_VALUE;
    }
    struct stat st {};
    // Tested again on the open descriptor, because the path may have become a folder since the
    // first test.
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        ::close(fd);
        FileWin32Fail(ERROR_ACCESS_DENIED, EISDIR);
        return INVALID_HANDLE_VALUE;
    }
    // From here the FileObject owns fd and closes it, so no path below may close it directly.
    HANDLE handle = platform::HandleInsert(std::make_shared<FileObject>(fd));
    // ERROR_ALREADY_EXISTS goes with a valid handle here; callers must judge success by the
    // handle, not by the last error.
    SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return handle;
}

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead, LPOVERLAPPED overlapped)
{
    if (bytesRead != nullptr) *bytesRead = 0;
    std::shared_ptr<FileObject> object = FileFromHandle(file);
    if (!object) return FALSE;
    if (overlapped != nullptr || (buffer == nullptr && bytesToRead != 0))
        return FileWin32Fail(ERROR_INVALID_PARAMETER, EINVAL);
    auto* bytes = static_cast<unsigned char*>(buffer);
    DWORD done = 0;
    // Reads on until the buffer is full or the file ends. With 40 bytes left, a request for 100
    // returns TRUE with a count of 40, and the next one TRUE with 0, which is how callers see the
    // end.
    while (done < bytesToRead) {
        ssize_t n = ::read(object->fd(), bytes + done, bytesToRead - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            if (bytesRead != nullptr) *bytesRead = done;
            // The object keeps its descriptor open, so EBADF means it was opened without read
            // access, not that the handle is bad.
            return FileWin32Fail(err == EBADF ? ERROR_ACCESS_DENIED : FileWin32Error(err, ""), err);
        }
        if (n == 0) break;
        done += static_cast<DWORD>(n);
    }
    if (bytesRead != nullptr) *bytesRead = done;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten, LPOVERLAPPED overlapped)
{
    if (bytesWritten != nullptr) *bytesWritten = 0;
    std::shared_ptr<FileObject> object = FileFromHandle(file);
    if (!object) return FALSE;
    if (overlapped != nullptr || (buffer == nullptr && bytesToWrite != 0))
        return FileWin32Fail(ERROR_INVALID_PARAMETER, EINVAL);
    std::size_t done = 0;
    bool ok = FileWriteAll(object->fd(), buffer, bytesToWrite, &done);
    // Stored before the result is looked at, so the caller learns how much was written even when
    // the call fails.
    if (bytesWritten != nullptr) *bytesWritten = static_cast<DWORD>(done);
    if (!ok) {
        int err = errno;
        return FileWin32Fail(err == EBADF ? ERROR_ACCESS_DENIED : FileWin32Error(err, ""), err);
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}
