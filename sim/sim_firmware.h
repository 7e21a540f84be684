// The simulated MCU's flash and loader. The MCU runs its application, its loader (IAP) or, with
// no loader in its flash, the boot ROM's USB download device. The parts:
//
// - the application area (57,344 bytes, of which the loader writes the first 57,328): the loader
//   takes the host's 256-byte chunks (command 0xF0: u32 offset, u32 length, bytes), a chunk at
//   offset 0 erasing the area first, and checks the result (command 0xF4: u32 0, u32 length,
//   CRC-32 and HMAC-SHA-256 of the bytes written, the HMAC keyed with the firmware-check key that
//   the key the MCU holds gives); an accepted application runs at the next MCU reset;
// - the loader's flash as the download device sees it (0x18000 bytes of NOR flash: an erase sets
//   a 4,096-byte block to 0xFF and a write can only clear bits): the loader at 0x0000 to 0x6FFF
//   with the tag 55 AA at 0x0FFE, and the flag block at 0x17000 (the loader's name and the
//   CRC-32 of the name), which command 0xF6 reads back;
// - the download device's vendor requests: erase 0x40/0x33, write 0x40/0x2F, read 0xC0/0x2E and
//   finish 0x40/0x22 (value = address bits 16 to 23 in the high byte, index = bits 0 to 15).
//
// What an MCU runs follows from its flash: without a loader whose tag and flag block check out,
// the download device; else an accepted application; else the loader. Erasing the application (0xA4) or the
// loader (0xF8), the reset after an accepted application and the finish of a download restart the MCU.
//
// The simulated MCU holds no real firmware: a body is taken as the simulator's placeholder body
// (tools/fwimage), whose first 64 bytes name it, so the version text after an update is the name
// the new body carries. The object outlives a device when a test hands it to the next one (a
// power cycle). Every member is safe to call from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "platform/types.h"
#include "platform/virtual_bus.h"

namespace diro::sim {

enum class SimMcuRun { App, Loader, Download };
const char* SimMcuRunName(SimMcuRun run);

// The firmware-check key: HMAC-SHA-256, keyed with the SHA-256 of the key's premaster secret
// (0x00, 32, 32 zero bytes, 0x00, 32, the key of at most 32 bytes), of the firmware's 64-byte
// message. Empty for a key longer than 32 bytes or an empty one.
std::vector<std::uint8_t> SimFirmwareCheckKey(std::span<const std::uint8_t> key,
                                              std::span<const std::uint8_t, 64> message);
std::array<std::uint8_t, 32> SimHmacSha256(std::span<const std::uint8_t> key,
                                           std::span<const std::uint8_t> data);
// The name a placeholder body carries in its first 64 bytes; empty when it carries none.
std::string BodyName(std::span<const std::uint8_t> body);

// What the firmware reports as an update goes on (for a progress display).
struct SimFirmwareProgress {
    enum class Kind { Chunk, Check, Restart, DownloadBlock };
    Kind kind;
    std::uint32_t done;  // chunks written of this image, or loader blocks written
    std::uint32_t total; // chunks of a whole application, or blocks of a whole loader
    bool ok;             // Check: accepted
    SimMcuRun run;       // what the MCU runs (after a restart)
};

// One vendor request as the download device received it.
struct SimControlRequest {
    std::uint8_t requestType;
    std::uint8_t request;
    std::uint16_t value;
    std::uint16_t index;
    std::uint16_t length;
    bool operator==(const SimControlRequest&) const = default;
};

class SimFirmware {
public:
    static constexpr std::uint32_t kAppSize = 0xE000;
    static constexpr std::uint32_t kAppWritable = 0xDFF0;
    static constexpr std::uint32_t kChunkMax = 256;
    static constexpr std::uint32_t kAppChunks = (kAppWritable + kChunkMax - 1) / kChunkMax; // 224
    static constexpr std::uint32_t kCheckRecordSize = 44;
    static constexpr std::uint32_t kFlashSize = 0x18000;
    static constexpr std::uint32_t kBlockSize = 0x1000;
    static constexpr std::uint32_t kLoaderSize = 0x7000;
    static constexpr std::uint32_t kFlagAddress = 0x17000;
    static constexpr std::uint32_t kTagAddress = 0x0FFE;
    static constexpr std::size_t kNameHead = 64; // the placeholder body's name area

    // An MCU whose version text is `version`: it runs its loader when the text's mode (third "_"
    // field) is IAP or TESTIAP, otherwise an application of that name; its flash holds a loader
    // whose flag block names `loaderName`.
    SimFirmware(std::string version, std::string loaderName);

    // Where the firmware-check key comes from: the key the MCU holds, through its firmware's
    // message (SimFirmwareCheckKey). Without a source, or an empty key, every check is refused.
    void SetCheckKey(std::function<std::vector<std::uint8_t>()> source);
    void SetObserver(std::function<void(const SimFirmwareProgress&)> observer);

    SimMcuRun Run() const;
    std::string VersionText() const; // what command 0xA8 answers

    // Commands (0xF0, 0xF4, 0xF6, 0xF8, 0xA4). The chunk answers 1 when written, 0 when refused;
    // the check a u32, 1 accepted, 0 refused; the flag-block read `count` bytes (empty for a
    // count of 0 or above 64).
    std::uint8_t WriteChunk(std::span<const std::uint8_t> record);
    std::uint32_t Check(std::span<const std::uint8_t> record);
    std::vector<std::uint8_t> ReadFlagBlock(std::size_t count) const;
    void EraseLoader();
    void EraseApp();
    // The MCU's reset (command 0xA2 02 64) or power-up: it runs what its flash holds.
    void Boot();

    // The download device's vendor requests; STATUS_NOT_SUPPORTED unless it runs.
    NTSTATUS Control(const platform::UsbSetupPacket& setup, std::span<BYTE> data, ULONG* transferred);

    // True once after each restart.
    bool TakeRestart();

    // Scenarios: the next `count` reads of the loader's first block (one in each download) come
    // back with their first byte changed.
    void DamageReadBack(int count);

    // Observation.
    std::vector<std::uint8_t> AppArea() const; // the application area as the flash holds it
    std::vector<std::uint8_t> Flash() const;   // the loader's flash
    bool AppAccepted() const;
    std::uint32_t ChunksWritten() const; // since the last chunk at offset 0
    std::uint32_t ChunksRefused() const;
    std::vector<SimControlRequest> ControlRequests() const;

private:
    void Restart(); // under lock_
    void Notify(SimFirmwareProgress::Kind kind, std::uint32_t done, std::uint32_t total,
                bool ok);         // under lock_
    bool LoaderValid() const;     // under lock_
    std::string FlagName() const; // under lock_; empty: damaged

    mutable std::mutex lock_;
    std::function<std::vector<std::uint8_t>()> checkKey_;
    std::function<void(const SimFirmwareProgress&)> observer_;
    SimMcuRun run_ = SimMcuRun::App;
    std::string appName_;    // the accepted application's version text
    std::string loaderText_; // the loader's version text
    std::vector<std::uint8_t> app_;
    std::vector<std::uint8_t> flash_;
    bool appAccepted_ = false;
    bool restarted_ = false;
    std::uint32_t chunks_ = 0;
    std::uint32_t chunksRefused_ = 0;
    std::uint32_t blocksWritten_ = 0;
    int damageReads_ = 0;
    std::vector<SimControlRequest> requests_;
};

} // namespace diro::sim
