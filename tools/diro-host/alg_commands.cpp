// diro-host enrol and identify: the algorithm exports of the driver module over image files
// (8-bit grey BMP or TIFF; colour BMP is turned grey). Each image is cut to the sensor's size
// around its centre and handed to the matcher as a capture is: as the raw frame of a finger on
// the sensor (print_frame.h), taken through the module's own calibration (a flat base frame) and
// preprocessing, with the defect mask and liveness record the preprocessing gives.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "include/diro/algorithm.h"
#include "platform/endian.h"
#include "tools/diro-host/image_file.h"
#include "tools/diro-host/print_frame.h"

int RunAlgCommand(int argc, char** argv);
extern const char kAlgHelp[];

// The help of the algorithm commands, also part of the host's whole help text.
const char kAlgHelp[] =
    "  enrol [--module PATH] [--preset N] [--out FILE] IMAGE...\n"
    "        enrol one finger from the images (8 are needed) and write its packed template\n"
    "        (default FILE: template.bin, replaced only by a complete write)\n"
    "  identify [--module PATH] [--preset N] [--template FILE]... IMAGE\n"
    "        identify the image against the packed templates (default: template.bin)\n"
    "        --preset N  sensor preset of the preprocessing (default 0: 108 x 88)\n"
    "        images (up to 64 MiB) and templates (up to 16 MiB) must be regular files\n";

namespace {

constexpr int kExitSuccess = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// Largest files read: an image (a 4096 x 4096 BMP of 24 bits fits) and a packed template.
constexpr uint64_t kImageLimit = uint64_t{64} << 20;
constexpr uint64_t kTemplateLimit = uint64_t{16} << 20;

// Reads a regular file of at most `limit` bytes. Anything else (a directory, a FIFO, a device, a
// larger file) is refused with the reason in *why; O_NONBLOCK keeps open() from waiting for the
// writer of a FIFO.
bool readFile(const std::string& path, uint64_t limit, std::vector<uint8_t>* out, std::string* why)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return *why = std::string("cannot open: ") + std::strerror(errno), false;
    const std::string tooLarge = "larger than the limit of " + std::to_string(limit >> 20) + " MiB";
    struct stat st;
    bool ok = false;
    if (::fstat(fd, &st) != 0) {
        *why = std::string("cannot read: ") + std::strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
        *why = S_ISDIR(st.st_mode) ? "is a directory, not a file" : "is not a regular file";
    } else if (static_cast<uint64_t>(st.st_size) > limit) {
        *why = tooLarge;
    } else {
        out->clear();
        out->reserve(static_cast<size_t>(st.st_size));
        uint8_t chunk[65536];
        ok = true;
        // Read to the end, not to the size stat gave: the file may be growing.
        for (;;) {
            const ssize_t n = ::read(fd, chunk, sizeof(chunk));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                *why = std::string("cannot read: ") + std::strerror(errno);
                ok = false;
                break;
            }
            if (n == 0) break;
            out->insert(out->end(), chunk, chunk + n);
            if (out->size() > limit) {
                *why = tooLarge;
                ok = false;
                break;
            }
        }
    }
    ::close(fd);
    return ok;
}

// Writes `data` to a new file beside `path` and renames it over `path` only after the whole
// write and an fsync succeeded, so that a failure (a full disk, a size limit) leaves an old file
// as it was. False with the reason in *why.
bool replaceFile(const std::string& path, const std::vector<uint8_t>& data, std::string* why)
{
    const std::string temp = path + ".tmp-" + std::to_string(::getpid());
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return *why = "cannot create " + temp + ": " + std::strerror(errno), false;
    // The new file keeps the permissions of the one it replaces.
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::fchmod(fd, st.st_mode & 07777);
    // Past a file-size limit the write is to fail with EFBIG, not to end the process.
    struct sigaction ignore = {}, previous = {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &previous);
    int error = 0;
    for (size_t done = 0; done < data.size() && error == 0;) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n > 0)
            done += static_cast<size_t>(n);
        else if (n == 0)
            error = ENOSPC;
        else if (errno != EINTR)
            error = errno;
    }
    if (error == 0 && ::fsync(fd) != 0) error = errno;
    if (::close(fd) != 0 && error == 0) error = errno;
    ::sigaction(SIGXFSZ, &previous, nullptr);
    if (error == 0 && ::rename(temp.c_str(), path.c_str()) != 0) error = errno;
    if (error != 0) {
        ::unlink(temp.c_str());
        return *why = std::strerror(error), false;
    }
    // The rename itself reaches the disk with the folder; the new file is in place either way.
    std::string folder = std::filesystem::path(path).parent_path().string();
    const int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

bool loadImage(const std::string& path, Grey* g, std::string* why)
{
    std::vector<uint8_t> b;
    return readFile(path, kImageLimit, &b, why) && decodeImage(b, g, why);
}

// The sensor window (cols x rows) around the image centre.
bool cutWindow(const Grey& g, uint32_t cols, uint32_t rows, std::vector<uint8_t>* out)
{
    if (g.cols < cols || g.rows < rows) return false;
    const uint32_t x0 = (g.cols - cols) / 2, y0 = (g.rows - rows) / 2;
    out->resize(size_t{cols} * rows);
    for (uint32_t y = 0; y < rows; ++y)
        std::memcpy(out->data() + size_t{y} * cols, g.px.data() + size_t{y0 + y} * g.cols + x0, cols);
    return true;
}

// The module's preprocessing exports, which its public header leaves out: the 44-byte base-frame
// record of preprocessor_init (pixels at bytes 24-31, rows at 36-39, columns at 40-43) and the
// frame pipeline with the image records of the header.
struct __attribute__((packed, aligned(4))) BaseFrameRecord {
    uint8_t reserved0[24];
    const uint16_t* data;
    uint8_t reserved32[4];
    uint32_t rows;
    uint32_t cols;
};
static_assert(sizeof(BaseFrameRecord) == 44 && offsetof(BaseFrameRecord, data) == 24 &&
              offsetof(BaseFrameRecord, rows) == 36 && offsetof(BaseFrameRecord, cols) == 40);
using PreprocessorInitFn = uint32_t (*)(const BaseFrameRecord*);
using PreprocessorFn = uint32_t (*)(const AlgImageData*, const uint32_t*, DefectMask*, LivenessInfo*,
                                    AlgImageData*, QualityResult*, int8_t);
using InitCalidataFn = uint32_t (*)(void);

// Results of the frame pipeline that still deliver the image.
constexpr uint32_t kPreprocessWarnings[] = {50001, 10666, 30001};

// Sensor sizes of the presets that the matcher serves.
bool presetSize(int32_t preset, uint32_t* cols, uint32_t* rows)
{
    struct Size {
        int32_t preset;
        uint32_t cols, rows;
    };
    static const Size sizes[] = {{0, 108, 88}, {1, 176, 64}, {2, 176, 54}, {3, 132, 112}, {7, 118, 68},
                                 {8, 96, 96},  {9, 108, 88}, {10, 80, 64}, {11, 108, 88}};
    for (const Size& s : sizes)
        if (s.preset == preset) return *cols = s.cols, *rows = s.rows, true;
    return false;
}

struct Api {
    void* module = nullptr;
    decltype(&ppp_param_init) paramInit = nullptr;
    decltype(&enrolStartEx) startEx = nullptr;
    decltype(&enrolAddImage) addImage = nullptr;
    decltype(&enrolGetTemplate) getTemplate = nullptr;
    decltype(&enrolFinish) finish = nullptr;
    decltype(&identifyImage) identify = nullptr;
    decltype(&templateGetPackedSize) packedSize = nullptr;
    decltype(&templatePack) pack = nullptr;
    decltype(&templateUnPack) unpack = nullptr;
    decltype(&templateDelete) del = nullptr;
    PreprocessorInitFn preprocessorInit = nullptr;
    PreprocessorFn preprocessor = nullptr;
    InitCalidataFn initCalidata = nullptr;
    ~Api()
    {
        if (module != nullptr) dlclose(module);
    }
    bool load(const std::string& path)
    {
        module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (module == nullptr) {
            std::fprintf(stderr, "diro-host: cannot load %s: %s\n", path.c_str(), dlerror());
            return false;
        }
        bool ok = true;
        auto bind = [&](auto& fn, const char* name) {
            fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(module, name));
            if (fn == nullptr) {
                std::fprintf(stderr, "diro-host: %s does not export %s\n", path.c_str(), name);
                ok = false;
            }
        };
        bind(paramInit, "ppp_param_init");
        bind(startEx, "enrolStartEx");
        bind(addImage, "enrolAddImage");
        bind(getTemplate, "enrolGetTemplate");
        bind(finish, "enrolFinish");
        bind(identify, "identifyImage");
        bind(packedSize, "templateGetPackedSize");
        bind(pack, "templatePack");
        bind(unpack, "templateUnPack");
        bind(del, "templateDelete");
        bind(preprocessorInit, "preprocessor_init");
        bind(preprocessor, "preprocessor");
        bind(initCalidata, "preprocess_init_calidata");
        return ok;
    }
};

// Why the packed-template reader refused a file.
const char* refusalReason(uint32_t rc)
{
    switch (rc) {
    case DIRO_TPL_E_FORMAT:
        return ": damaged or not a packed template";
    case DIRO_TPL_E_VERSION:
        return ": unsupported template format version";
    case DIRO_TPL_E_NO_MEMORY:
        return ": out of memory";
    default:
        return "";
    }
}

AlgImageData imageRecord(std::vector<uint8_t>& px, uint32_t cols, uint32_t rows)
{
    AlgImageData d;
    std::memset(&d, 0, sizeof(d));
    d.data = px.data();
    d.cols = static_cast<int16_t>(cols);
    d.rows = static_cast<int16_t>(rows);
    d.bits = 8;
    d.channels = 1;
    d.frame_count = 1;
    d.length = static_cast<uint32_t>(px.size());
    return d;
}

struct Options {
    std::string module;
    int32_t preset = 0;
    std::string out = "template.bin";
    std::vector<std::string> templates;
    std::vector<std::string> images;
};

int usage(const std::string& problem)
{
    std::fprintf(stderr, "diro-host: %s\n%s", problem.c_str(), kAlgHelp);
    return kExitUsage;
}

bool parse(const std::string_view command, int argc, char** argv, Options* o, int* exitCode)
{
    for (int i = 2; i < argc; ++i) {
        const std::string_view a = argv[i];
        const bool hasValue = i + 1 < argc;
        if (a == "--module" || a == "--preset" || a == "--out" || a == "--template") {
            if (!hasValue) return *exitCode = usage(std::string(a) + " needs a value"), false;
            const std::string v = argv[++i];
            if (a == "--module") o->module = v;
            if (a == "--out" && command == "enrol") o->out = v;
            if (a == "--template" && command == "identify") o->templates.push_back(v);
            if ((a == "--out" && command != "enrol") || (a == "--template" && command != "identify"))
                return *exitCode = usage(std::string(a) + " is not an option of " + std::string(command)),
                       false;
            if (a == "--preset") {
                char* end = nullptr;
                const long p = std::strtol(v.c_str(), &end, 10);
                if (end == v.c_str() || *end != '\0' || p < 0 || p > 11)
                    return *exitCode = usage("bad --preset " + v), false;
                o->preset = static_cast<int32_t>(p);
            }
        } else if (a.size() > 1 && a[0] == '-') {
            return *exitCode = usage("unknown option " + std::string(a)), false;
        } else {
            o->images.emplace_back(a);
        }
    }
    if (o->images.empty()) return *exitCode = usage(std::string(command) + " needs an image"), false;
    if (command == "identify" && o->images.size() != 1)
        return *exitCode = usage("identify takes one image"), false;
    if (o->templates.empty()) o->templates.push_back("template.bin");
    return true;
}

// The matcher's image of one file, as the preprocessing made it.
struct Capture {
    std::vector<uint8_t> px;
    DefectMask mask;
    LivenessInfo liveness;
    AlgImageData image;
};

// Takes the flat base frame of the bare sensor as the calibration's base; false after a line on
// stderr.
bool takeBase(const Api& api, uint32_t cols, uint32_t rows)
{
    api.initCalidata();
    const std::vector<uint16_t> base = diro::host::printBaseFrame(cols * rows);
    BaseFrameRecord record;
    std::memset(&record, 0, sizeof(record));
    record.data = base.data();
    record.rows = rows;
    record.cols = cols;
    const uint32_t rc = api.preprocessorInit(&record);
    if (rc != 0) std::fprintf(stderr, "diro-host: the base frame was refused (status 0x%x)\n", rc);
    return rc == 0;
}

// Loads the image and preprocesses its frame (for enrolment or not); false after a line on stderr.
bool sensorImage(const Api& api, const std::string& path, uint32_t cols, uint32_t rows, bool enrol,
                 Capture* c)
{
    Grey g;
    std::string why;
    if (!loadImage(path, &g, &why)) {
        std::fprintf(stderr, "diro-host: %s: %s\n", path.c_str(), why.c_str());
        return false;
    }
    std::vector<uint8_t> grey;
    if (!cutWindow(g, cols, rows, &grey)) {
        std::fprintf(stderr, "diro-host: %s: %ux%u is smaller than the sensor (%ux%u)\n", path.c_str(),
                     g.cols, g.rows, cols, rows);
        return false;
    }
    std::vector<uint16_t> frame = diro::host::printFrame(grey.data(), cols, rows);
    AlgImageData raw = imageRecord(grey, cols, rows);
    raw.data = reinterpret_cast<uint8_t*>(frame.data());
    raw.bits = 16;
    raw.length = static_cast<uint32_t>(frame.size() * sizeof(uint16_t));
    c->px.assign(size_t{cols} * rows, 0);
    c->image = imageRecord(c->px, cols, rows);
    std::memset(&c->mask, 0, sizeof(c->mask));
    std::memset(&c->liveness, 0, sizeof(c->liveness));
    c->liveness.enable = 1;
    const uint32_t enrolFlag = enrol ? 1 : 0;
    QualityResult q = {};
    const uint32_t rc = api.preprocessor(&raw, &enrolFlag, &c->mask, &c->liveness, &c->image, &q, 0);
    if (rc != 0 && std::find(std::begin(kPreprocessWarnings), std::end(kPreprocessWarnings), rc) ==
                       std::end(kPreprocessWarnings)) {
        std::fprintf(stderr, "diro-host: %s: the preprocessing failed (status 0x%x)\n", path.c_str(), rc);
        return false;
    }
    return true;
}

int enrolCommand(const Api& api, const Options& o, uint32_t cols, uint32_t rows)
{
    uint32_t capacity = 50;
    EnrolSession* s = api.startEx(&capacity);
    if (s == nullptr) {
        std::fprintf(stderr, "diro-host: enrolStartEx failed\n");
        return kExitFailed;
    }
    for (const std::string& path : o.images) {
        auto c = std::make_unique<Capture>();
        if (!sensorImage(api, path, cols, rows, true, c.get())) {
            api.finish(s);
            return kExitFailed;
        }
        QualityResult q = {};
        const uint32_t rc = api.addImage(s, &c->image, &c->mask, &c->liveness, &q);
        std::printf("%s: status %u, quality %u, coverage %u, accepted %d of %d, progress %u%%, overlap %u%%, "
                    "covered %u%%\n",
                    path.c_str(), rc, q.quality, q.coverage, s->accepted, s->needed, s->progress, s->overlap,
                    s->covered);
    }
    int exitCode = kExitSuccess;
    if (s->progress < 100) {
        std::fprintf(stderr, "diro-host: enrolment incomplete: %d of %d images accepted\n", s->accepted,
                     s->needed);
        exitCode = kExitFailed;
    } else {
        TemplateHandle* h = nullptr;
        api.getTemplate(s, &h);
        const uint32_t size = api.packedSize(h);
        std::vector<uint8_t> blob(size);
        const uint32_t rc = size == 0 ? DIRO_NV_FAILED : api.pack(h, blob.data());
        if (rc != DIRO_NV_OK) {
            std::fprintf(
                stderr, "diro-host: the template could not be packed (status %u); nothing was written\n", rc);
            exitCode = kExitFailed;
        } else {
            std::string why;
            if (!replaceFile(o.out, blob, &why)) {
                std::fprintf(stderr, "diro-host: cannot write %s: %s; %s\n", o.out.c_str(), why.c_str(),
                             ::access(o.out.c_str(), F_OK) == 0 ? "the file there is kept as it was"
                                                                : "nothing was written");
                exitCode = kExitFailed;
            } else {
                std::printf("template written to %s (%u bytes)\n", o.out.c_str(), size);
            }
        }
    }
    api.finish(s);
    return exitCode;
}

int identifyCommand(const Api& api, const Options& o, uint32_t cols, uint32_t rows)
{
    std::vector<TemplateHandle*> handles;
    int exitCode = kExitSuccess;
    for (const std::string& path : o.templates) {
        std::vector<uint8_t> blob;
        std::string why;
        if (!readFile(path, kTemplateLimit, &blob, &why) || (blob.empty() && (why = "is empty", true))) {
            std::fprintf(stderr, "diro-host: template %s: %s\n", path.c_str(), why.c_str());
            exitCode = kExitFailed;
            break;
        }
        TemplateHandle* h = nullptr;
        const uint32_t rc = api.unpack(blob.data(), static_cast<int32_t>(blob.size()), nullptr, &h);
        if (rc != DIRO_NV_OK) {
            std::fprintf(stderr, "diro-host: template %s refused (status 0x%x)%s\n", path.c_str(), rc,
                         refusalReason(rc));
            exitCode = kExitFailed;
            break;
        }
        handles.push_back(h);
    }
    if (exitCode == kExitSuccess) {
        auto c = std::make_unique<Capture>();
        if (!sensorImage(api, o.images[0], cols, rows, false, c.get())) {
            exitCode = kExitFailed;
        } else {
            int32_t index = -1, score = 0;
            QualityResult q = {};
            const uint32_t rc =
                api.identify(&c->image, &c->mask, handles.data(), static_cast<uint32_t>(handles.size()),
                             &index, &score, &q, 0, 0, &c->liveness);
            // A refusal fills none of the results.
            if (rc != DIRO_NV_OK) {
                std::printf("%s: status 0x%x (identification refused)\n", o.images[0].c_str(), rc);
                exitCode = kExitFailed;
            } else {
                std::printf("%s: status 0x%x, quality %u, coverage %u, index %d, score %d (%s)\n",
                            o.images[0].c_str(), rc, q.quality, q.coverage, index, score,
                            index >= 0 ? "match" : "no match");
            }
        }
    }
    for (TemplateHandle* h : handles)
        api.del(h);
    return exitCode;
}

} // namespace

// argv[1] is "enrol" or "identify"; returns the exit status.
int RunAlgCommand(int argc, char** argv)
{
    if (argc < 2) return usage("no command given");
    const std::string_view command = argv[1];
    if (command != "enrol" && command != "identify") return usage("unknown command " + std::string(command));
    Options o;
#ifdef DIRO_MODULE_PATH
    o.module = DIRO_MODULE_PATH;
#endif
    int exitCode = kExitSuccess;
    if (!parse(command, argc, argv, &o, &exitCode)) return exitCode;
    uint32_t cols = 0, rows = 0;
    if (!presetSize(o.preset, &cols, &rows))
        return usage("preset " + std::to_string(o.preset) + " has no matcher");
    Api api;
    if (!api.load(o.module)) return kExitFailed;
    if (api.paramInit(o.preset) != 0) {
        std::fprintf(stderr, "diro-host: ppp_param_init(%d) failed\n", o.preset);
        return kExitFailed;
    }
    if (!takeBase(api, cols, rows)) return kExitFailed;
    return command == "enrol" ? enrolCommand(api, o, cols, rows) : identifyCommand(api, o, cols, rows);
}
