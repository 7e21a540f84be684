// The tests' stand-in for the enclave behind the stand-in run-time: it answers every enclave call
// in the enclave's place, reading the record by a description of its own (the offsets written out
// here, independent of the bridge), so a record packed at a wrong offset shows as a wrong argument.
//
// In twin mode each call runs what the in-process twin would (or, for the operations without a
// twin, a small key exchange of the stand-in's own); twins that are not built yet answer as their
// default forms do ("not implemented", 0xE0000001). In answer mode every call only records what
// it saw and answers with a chosen status and result.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/types.h"

namespace fake_enclave {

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
    std::vector<BYTE> bytes; // the record as it arrived, by the layout's size
};

enum class Mode { Twins, Answer };
struct Settings {
    Mode mode = Mode::Twins;
    uint32_t status = 0; // answer mode: the status of every call
    uint32_t result = 0; // answer mode: the result written into every record
};

// Places the stand-in run-time's two modules in the system directory under the root (DIRO_ROOT)
// and loads them with the driver's loader: the untrusted module's handle, or NULL.
HMODULE LoadRunTime(const std::string& root);

// Installs the stand-in behind the loaded stand-in run-time (its module handle), with a fresh
// record of calls and a fresh key exchange; Uninstall takes it away again.
void Install(HMODULE urts, const Settings& settings = {});
void Uninstall(HMODULE urts);
std::vector<SeenCall> Calls();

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
