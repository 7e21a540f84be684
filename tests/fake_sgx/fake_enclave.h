// The tests' stand-in for the enclave behind the stand-in run-time: it answers every enclave call
// in the enclave's place, reading the record by a description of its own (the offsets written out
// here, independent of the bridge), so a record packed at a wrong offset shows as a wrong argument.
//
// In twin mode each call runs its in-process twin with the arguments read from the record (or, for
// the operations without a twin, a small key exchange of the stand-in's own); operations whose twin
// is not built, or not linked into the test program, answer as the default forms do ("not
// implemented", 0xE0000001). While a twin runs for an enclave call, what it asks of the MCU layer
// (the TLS transport, the key items, the preset key) goes out through the out-call table the call
// brought, in records laid out by the stand-in's description, as the enclave's own code does. In
// answer mode every call only records what it saw and answers with a chosen status and result.
//
// The twins of the base layer (seal lengths, TLS, keys) are dispatched here; those built into the
// chip layer (image, finger-detect, preprocessing) by fake_enclave_chip.cpp, which only the test
// programs that link the chip layer build in.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/types.h"

namespace fake_enclave {

// The one enclave the stand-in run-time creates and enters.
inline constexpr UINT64 kEnclaveId = 77;

enum class Kind : uint8_t { U8, U16, U32, U64, Ptr };
struct Field {
    uint32_t offset;
    Kind kind;
};
// A record: its size and the fields after the result (which, where there is one, is the u32 at 0).
struct RecordLayout {
    uint32_t id; // enclave-call index or out-call slot
    const char* name;
    uint32_t size;
    bool hasResult;
    std::vector<Field> fields;
};

// Every enclave call the bridge makes, in index order, and every out-call, in slot order.
const std::vector<RecordLayout>& EcallLayouts();
const std::vector<RecordLayout>& OcallLayouts();
const RecordLayout* EcallLayout(uint32_t index);

uint64_t ReadField(const BYTE* record, Field field);
void WriteField(BYTE* record, Field field, uint64_t value);

// An enclave call as the stand-in saw it.
struct SeenCall {
    uint64_t enclaveId;
    uint32_t index;
    bool knownIndex;
    bool ocallTableOk; // the out-call table passed with the call holds 18 entries, none empty
    std::vector<uint64_t> arguments;
    std::vector<BYTE> bytes;      // the record as it arrived, by the layout's size
    std::vector<uint32_t> ocalls; // the out-call slots its twin went through, in order
};

enum class Mode { Twins, Answer };
struct Settings {
    Settings(Mode mode = Mode::Twins, uint32_t status = 0, uint32_t result = 0)
        : mode(mode), status(status), result(result)
    {
    }
    // Twin mode with the calls of one index failing.
    static Settings Failing(uint32_t index, uint32_t status)
    {
        Settings settings;
        settings.failIndex = index;
        settings.failStatus = status;
        return settings;
    }

    Mode mode;
    uint32_t status; // answer mode: the status of every call
    uint32_t result; // answer mode: the result written into every record
    // Twin mode: the calls of this index fail with failStatus, their record untouched, without
    // reaching the twin.
    std::optional<uint32_t> failIndex;
    uint32_t failStatus = 0x0001;
    // Twin mode: added to the sealing growth the seal-length query reports. The twins seal no
    // image, but the key twins seal the key in process: a test of the key path gives
    // InProcessSealGrowth(), so that the sealed length the driver asks for is the one they write.
    uint32_t sealGrowth = 0;
};

// The bytes the in-process sealing adds to a 32-byte key.
UINT32 InProcessSealGrowth();

// Places the stand-in run-time's two modules in the system directory under the root (DIRO_ROOT),
// unless they are there already, and loads them with the driver's loader: the untrusted module's
// handle, or NULL.
HMODULE LoadRunTime(const std::string& root);

// Installs the stand-in behind the loaded stand-in run-time (its module handle), with a fresh
// record of calls and a fresh key exchange; Uninstall takes it away again.
void Install(HMODULE urts, const Settings& settings = {});
void Uninstall(HMODULE urts);
std::vector<SeenCall> Calls();

// The stand-in run-time loaded under the root and the stand-in installed behind it, with
// gEnclaveId naming its enclave, for the life of the object; afterwards gEnclaveId is 0 and the
// run-time forgotten (gSgxLibrary cleared).
class ScopedEnclave {
public:
    explicit ScopedEnclave(const std::string& root, const Settings& settings = {});
    ~ScopedEnclave();
    ScopedEnclave(const ScopedEnclave&) = delete;
    ScopedEnclave& operator=(const ScopedEnclave&) = delete;

    bool ok() const { return urts_ != nullptr; }

private:
    HMODULE urts_;
};

// For a test that runs a call site on both branches: the stand-in for the enclave branch, nothing
// for the twin branch.
std::unique_ptr<ScopedEnclave> ForBranch(bool enclave, const std::string& root,
                                         const Settings& settings = {});

// The indices of the calls seen, in order, and whether every one of them came with a known index
// and the whole out-call table.
std::vector<uint32_t> Indices(const std::vector<SeenCall>& calls);
bool AllWellFormed(const std::vector<SeenCall>& calls);

// The arguments of a call as the stand-in read them, by position.
struct Args {
    const std::vector<uint64_t>& values;

    template <class T = void> T* ptr(size_t n) const { return reinterpret_cast<T*>(values[n]); }
    UINT32 u32(size_t n) const { return static_cast<UINT32>(values[n]); }
    UINT16 u16(size_t n) const { return static_cast<UINT16>(values[n]); }
    UINT8 u8(size_t n) const { return static_cast<UINT8>(values[n]); }
};

// A further part of the stand-in: runs the twin of the index into *result, or answers false for
// an index it does not dispatch. Parts register themselves when their program starts.
using TwinRunner = bool (*)(uint32_t index, const Args& args, UINT32* result);
void RegisterTwins(TwinRunner runner);

// The stand-in's key exchange: message 1 and 3 bodies it sends, the message 2 body it accepts,
// and the sealing of test messages (both ways) it applies. Its state reads 0 before message 1,
// 1 after it and 2 once message 3 went out.
std::vector<BYTE> Message1();
std::vector<BYTE> Message2();
std::vector<BYTE> Message3();
std::vector<BYTE> SealTestMessage(std::string_view text);
std::string OpenTestMessage(const BYTE* data, size_t size);
inline constexpr std::string_view kServerTestText = "Test msg from Server";
// The text the stand-in prints through out-call 0 when the enclave is initialised.
inline constexpr std::string_view kInitText = "stand-in enclave ready";

} // namespace fake_enclave
