// The MCU layer's enclave call sites on both branches: the secure channel (set-up, handshake,
// records, release) and the key check at start-up run once with the in-process twins and once
// through the stand-in run-time and enclave, against the simulated MCU, and end the same way; so
// do the TLS and key operations no call site reaches yet.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <set>
#include <vector>

#include "driver/Common/Crc.h"
#include "driver/Common/Log.h"
#include "driver/Common/Sgx/DiroEnclave_u.h"
#include "driver/Common/Sgx/LoadSgxLibrary.h"
#include "driver/DIRO/Mcu/Realtek/Realtek.h"
#include "fake_sgx/fake_enclave.h"
#include "mcu/mcu_sim_run.h"
#include "mcu/tls_twin_pipe.h"
#include "platform/registry.h"
#include "sim/sim_key_store.h"
#include "sim/sim_test_settings.h"
#include "support/temp_root.h"

namespace {

using Bytes = std::vector<BYTE>;
using diro::test::SimMcuRun;
using fake_enclave::SeenCall;

// The bytes step by 7 modulo 256, so keys of equal length with seeds 1 and 2 differ in each byte.
Bytes Key(size_t length, BYTE seed = 0x40)
{
    Bytes key(length);
    for (size_t i = 0; i < length; ++i)
        key[i] = static_cast<BYTE>(seed + 7 * i);
    return key;
}

size_t Count(const std::vector<uint32_t>& indices, uint32_t index)
{
    return static_cast<size_t>(std::count(indices.begin(), indices.end(), index));
}

// The out-call slots the calls of one index went through, all together.
std::set<uint32_t> OcallsOf(const std::vector<SeenCall>& calls, uint32_t index)
{
    // A union over the calls: a slot shows up if a single call used it, so this cannot tell
    // whether each of them did.
    std::set<uint32_t> slots;
    for (const SeenCall& call : calls)
        if (call.index == index) slots.insert(call.ocalls.begin(), call.ocalls.end());
    return slots;
}

class McuEnclaveBranch : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The log context is a process-wide pointer, so it is saved here and put back in TearDown
        // for the tests that follow.
        savedLog_ = gLogContext;
        gLogContext = &gDefaultLogContext;
    }
    void TearDown() override { gLogContext = savedLog_; }

    diro::test::TempRoot root_;

private:
    LogContext* savedLog_ = nullptr;
};

// --- the secure channel ----------------------------------------------------------------------------

struct ChannelOutcome {
    BOOL started = FALSE;
    bool simEstablished = false;
    bool registersRead = false;
    Bytes registers;
    bool imageRead = false;
    UINT32 imageLength = 0;
    bool imageCrcOk = false;
    UINT64 records = 0; // sealed messages the MCU sent after the handshake
    UINT32 refused = 0;
    BOOL stopped = FALSE;
    // Compares each field, so a field added here automatically becomes part of the comparison
    // between the two branches.
    bool operator==(const ChannelOutcome&) const = default;
};

TEST_F(McuEnclaveBranch, SecureChannelStartAndRecordsOnBothBranches)
{
    const struct {
        const char* name;
        Bytes simKey, hostKey;
        BOOL started;
    } cases[] = {
        {"same 32-byte key", Key(32), Key(32), TRUE},
        {"same 48-byte key", Key(48), Key(48), TRUE},
        {"different keys", Key(32, 1), Key(32, 2), FALSE},
    };
    // Each key pair runs with the twins first and then with the enclave, filling outcomes[0] and
    // outcomes[1], which have to be equal at the end.
    for (const auto& c : cases) {
        ChannelOutcome outcomes[2];
        for (bool enclave : {false, true}) {
            SCOPED_TRACE(::testing::Message() << c.name << (enclave ? ", enclave" : ", twins"));
            // Declared outside the inner block, so the chosen branch stays in force until the run
            // is torn down and its calls have been read.
            const auto scoped = fake_enclave::ForBranch(enclave, root_.path());
            ASSERT_TRUE(!enclave || scoped->ok());
            diro::sim::SimMcuConfig config;
            config.tlsKey = c.simKey;
            ChannelOutcome& o = outcomes[enclave ? 1 : 0];
            {
                diro::test::FakeChip chip; // outlives the reader thread
                SimMcuRun run(config);
                ASSERT_NE(run.context, nullptr);
                ASSERT_TRUE(McuSetFp(run.context, &chip.fingerPrint, chip.context()));
                // The host's key must be in place before McuStartTls, whose handshake succeeds
                // only if the MCU was configured with the same one.
                ASSERT_EQ(PresetPskPskSet(c.hostKey.data(), static_cast<UINT32>(c.hostKey.size())), 0);
                o.started = McuStartTls(run.context);
                o.simEstablished = run.sim->TlsEstablished();
                // Taken after the handshake, so the difference below counts only the records of
                // the register read and the image.
                const UINT64 before = run.sim->Counters().tlsRecordsSent;
                if (o.started) {
                    o.registersRead = run.ReadRegisters(16, &o.registers);
                    Bytes frame(0x8000);
                    // Goes in as the size of the buffer and comes back as the number of bytes
                    // received, which the CRC check then uses.
                    UINT32 length = static_cast<UINT32>(frame.size());
                    const BYTE request[2] = {1, 0}; // one image, no DAC header
                    o.imageRead = IoHubMcuSendCmd(GetIoHub(run.context), kMcuCmdImage, request,
                                                  sizeof(request), frame.data(), &length,
                                                  GetAckTimeout(run.context), GetDataInTimeout(run.context));
                    o.imageLength = length;
                    o.imageCrcOk = Crc32CheckFrame(frame.data(), static_cast<UINT16>(length));
                }
                o.records = run.sim->Counters().tlsRecordsSent - before;
                o.refused = run.context->refusedPackages;
                // Called after a failed start too: the checks below want exactly one exit call, as
                // the last one, whether or not the channel came up.
                o.stopped = McuStopTls(run.context);
            }
            EXPECT_EQ(o.started, c.started);
            // The twins make no enclave calls, so the rest applies to the enclave branch alone.
            if (!enclave) continue;

            // Set-up first, release last; handshake steps, a state query for each package that came
            // in while the endpoint was free and a read for each of the two records.
            const std::vector<SeenCall> calls = fake_enclave::Calls();
            const std::vector<uint32_t> indices = fake_enclave::Indices(calls);
            EXPECT_TRUE(fake_enclave::AllWellFormed(calls));
            // Has to stop the test, since front() and back() of an empty vector are undefined.
            ASSERT_FALSE(indices.empty());
            EXPECT_EQ(indices.front(), kEcallNvTlsInitUnify);
            EXPECT_EQ(indices.back(), kEcallNvTlsExitUnify);
            EXPECT_EQ(Count(indices, kEcallNvTlsExitUnify), 1u);
            // Only a lower bound, as is the one for the state queries: how many steps and queries
            // there are depends on how the packages arrive. The reads are exact, one for the
            // registers and one for the image, and none without a channel.
            EXPECT_GE(Count(indices, kEcallNvTlsHandshakeUnify), 1u);
            EXPECT_GE(Count(indices, kEcallNvTlsGetStateUnify), c.started ? 2u : 0u);
            EXPECT_EQ(Count(indices, kEcallNvTlsReadUnify), c.started ? 2u : 0u);
            for (uint32_t index : indices)
                EXPECT_TRUE(index >= kEcallNvTlsInitUnify && index <= kEcallNvTlsExitUnify) << index;
            // The key came out through the preset-key hand-over, the handshake went both ways over
            // the transport, each read took its record in.
            EXPECT_EQ(OcallsOf(calls, kEcallNvTlsInitUnify), (std::set<uint32_t>{9}));
            EXPECT_EQ(OcallsOf(calls, kEcallNvTlsHandshakeUnify), (std::set<uint32_t>{2, 3}));
            // A slot set of 2 alone marks the receiving direction; the handshake also needed 3 for
            // sending. Without a channel there is no read and the set is empty.
            EXPECT_EQ(OcallsOf(calls, kEcallNvTlsReadUnify),
                      c.started ? std::set<uint32_t>{2} : std::set<uint32_t>{});
        }
        EXPECT_EQ(outcomes[1], outcomes[0]) << c.name;
    }
}

// --- the key check ---------------------------------------------------------------------------------

struct KeyOutcome {
    BOOL first = FALSE;  // the key step of the first start-up
    BOOL second = FALSE; // and of the next, after a power cycle
    std::vector<BYTE> firstCommands, secondCommands;
    bool keyHeld = false; // the key the MCU layer holds is the one the MCU stores
    bool erased = false;
    bool operator==(const KeyOutcome&) const = default;
};

std::vector<BYTE> Commands(const diro::sim::SimMcu& sim)
{
    std::vector<BYTE> commands;
    for (const auto& c : sim.ReceivedCommands())
        commands.push_back(c.command);
    return commands;
}

TEST_F(McuEnclaveBranch, KeyCheckAtStartUpOnBothBranches)
{
    // The registry state outlives a test. It is dropped here as well as at the end because a
    // failed ASSERT leaves the test before the last line.
    platform::RegistryForgetForTest();
    ASSERT_EQ(diro::sim::SimWriteTestSettings(), diro::sim::SimSettingsWrite::Written);
    const UINT32 sealedLength = fake_enclave::InProcessSealGrowth() + PSK_KEY_SIZE;
    const struct {
        const char* name;
        bool refuseWrites;
        BOOL provisioned;
    } cases[] = {
        {"fresh MCU", false, TRUE},
        {"MCU refusing the key", true, FALSE},
    };
    for (const auto& c : cases) {
        KeyOutcome outcomes[2];
        for (bool enclave : {false, true}) {
            SCOPED_TRACE(::testing::Message() << c.name << (enclave ? ", enclave" : ", twins"));
            fake_enclave::Settings settings;
            settings.sealGrowth = fake_enclave::InProcessSealGrowth();
            const auto scoped = fake_enclave::ForBranch(enclave, root_.path(), settings);
            ASSERT_TRUE(!enclave || scoped->ok());
            // The store is shared by both start-ups of a branch and outlives each simulated MCU,
            // so a key written in the first is still there after the power cycle. Each branch gets
            // a new store and starts without a key.
            auto store = std::make_shared<diro::sim::SimKeyStore>();
            store->RefuseWrites(c.refuseWrites);
            KeyOutcome& o = outcomes[enclave ? 1 : 0];
            diro::sim::SimMcuConfig config;
            config.keyStore = store;
            // The cache belongs to the process, not to the run. It is emptied before each start-up
            // and after the last, so that no start-up can live on the key of an earlier one.
            CleanPskCache();
            {
                SimMcuRun run(config);
                ASSERT_NE(run.context, nullptr);
                o.first = RealtekMcuInterf.ProcessPsk(run.context);
                o.firstCommands = Commands(*run.sim);
                o.erased = run.sim->AppEraseRequested();
            }
            CleanPskCache();
            // After a failed first start-up there is no second. second and keyHeld then keep their
            // FALSE defaults, which is what the refusing case expects.
            if (o.first) {
                SimMcuRun run(config);
                ASSERT_NE(run.context, nullptr);
                o.second = RealtekMcuInterf.ProcessPsk(run.context);
                o.secondCommands = Commands(*run.sim);
                // HasKey is asked first, so the held key is compared only with a key that was
                // really stored.
                o.keyHeld = store->HasKey() &&
                            Bytes(run.context->presetKey,
                                  run.context->presetKey + run.context->presetKeyLength) == store->Key();
            }
            CleanPskCache();
            EXPECT_EQ(o.first, c.provisioned);
            EXPECT_EQ(o.second, c.provisioned);
            EXPECT_EQ(o.keyHeld, c.provisioned == TRUE);
            EXPECT_EQ(o.erased, c.provisioned == FALSE) << "a key the MCU refuses erases its application";
            if (!enclave) continue;

            // The sealed length, then the checks and writes with the length of the key sealed here
            // (and the platform field of the MCU's version).
            const std::vector<SeenCall> calls = fake_enclave::Calls();
            EXPECT_TRUE(fake_enclave::AllWellFormed(calls));
            // The fresh MCU takes six calls at the first start-up: the length, three checks that
            // find no valid key, one write and the check that confirms it. The next start-up needs
            // only the length and one check. The refusing MCU gets the same first four calls, then
            // three writes, and no second start-up.
            const std::vector<uint32_t> expected =
                c.provisioned ? std::vector<uint32_t>{kEcallGetSealEncryptLen, kEcallPresetPskIsValidR,
                                                      kEcallPresetPskIsValidR, kEcallPresetPskIsValidR,
                                                      kEcallPresetPskWriteKey, kEcallPresetPskIsValidR,
                                                      kEcallGetSealEncryptLen, kEcallPresetPskIsValidR}
                              : std::vector<uint32_t>{kEcallGetSealEncryptLen, kEcallPresetPskIsValidR,
                                                      kEcallPresetPskIsValidR, kEcallPresetPskIsValidR,
                                                      kEcallPresetPskWriteKey, kEcallPresetPskWriteKey,
                                                      kEcallPresetPskWriteKey};
            // The whole sequence is compared, so a change in the number of retries or in the order
            // of the key step fails here and needs the lists above changed with it.
            EXPECT_EQ(fake_enclave::Indices(calls), expected);
            for (const SeenCall& call : calls) {
                if (call.index == kEcallPresetPskIsValidR) {
                    EXPECT_EQ(call.arguments[0], sealedLength);
                }
                // The other indices have no arguments to check beyond this point; the three below
                // belong to the key write.
                if (call.index != kEcallPresetPskWriteKey) continue;
                EXPECT_NE(call.arguments[0], 0u);
                EXPECT_EQ(call.arguments[1], MCU_VERSION_FIELD_SIZE);
                EXPECT_EQ(call.arguments[2], sealedLength);
            }
            // The items were read and written, and the valid key handed on, through out-calls.
            const std::set<uint32_t> checkOcalls =
                c.provisioned ? std::set<uint32_t>{6, 8} : std::set<uint32_t>{6};
            // Slot 8 appears only when a valid key was found, so it is the hand-over; the refusing
            // MCU never gets beyond reading items through slot 6.
            EXPECT_EQ(OcallsOf(calls, kEcallPresetPskIsValidR), checkOcalls);
            EXPECT_EQ(OcallsOf(calls, kEcallPresetPskWriteKey), (std::set<uint32_t>{7}));
        }
        EXPECT_EQ(outcomes[1], outcomes[0]) << c.name;
    }
    platform::RegistryForgetForTest();
}

// --- operations without a call site yet ------------------------------------------------------------

// The STM32 back end's record read, the maker platform's key check and the firmware-check key,
// called as a call site would call them, against the in-memory TLS pipe and the default key-item
// targets (the maker platform's back end is not there: its item read fails).
class UncalledOperations : public diro::test::tls_pipe::TlsTwins {
protected:
    diro::test::TempRoot root_;
};

TEST_F(UncalledOperations, AnswerThroughTheEnclaveAsTheirTwins)
{
    platform::RegistryForgetForTest();
    ASSERT_EQ(diro::sim::SimWriteTestSettings(), diro::sim::SimSettingsWrite::Written);
    // One TLS session is set up before the table runs and serves both branches of the record read.
    Establish();
    // The GetPmkHmac entry captures this by reference, so it has to live as long as the table.
    const std::vector<BYTE> key = Key(32);
    const struct {
        const char* name;
        uint32_t index;
        std::set<uint32_t> ocalls;
        // Run twice for each operation, without and then with the enclave, so it must prepare its
        // own input each time. The first element has to be the result, because the loop compares
        // it with the expected one.
        std::function<std::vector<uint64_t>()> run; // the result and what else the call gave
        INT32 result;
    } operations[] = {
        {"NvTlsReadForStm32",
         kEcallNvTlsReadForStm32,
         {2},
         [this] {
             // A read uses up its record, so each run sends a new one of 30 bytes, the count
             // expected as the result.
             Record(Bytes(30, 7));
             BYTE buffer[64] = {};
             UINT32 state = 0;
             const UINT32 read = SGX_SELECT_TWIN(
                 "NvTlsReadForStm32", 0,
                 [&](sgx_enclave_id_t id, UINT32* out) {
                     // The enclave call returns its own status and passes the result of the
                     // operation out through out, while the twin returns that result directly.
                     return EcallNvTlsReadForStm32(id, out, buffer, sizeof(buffer), &state);
                 },
                 [&] { return NvTlsReadForStm32(buffer, sizeof(buffer), &state); });
             std::vector<uint64_t> outcome = {read, state};
             for (BYTE b : Pending())
                 outcome.push_back(b);
             return outcome;
         },
         30},
        {"PresetPskIsVaildG",
         kEcallPresetPskIsVaildG,
         {4},
         [] {
             const UINT32 sealed = fake_enclave::InProcessSealGrowth() + PSK_KEY_SIZE;
             return std::vector<uint64_t>{SGX_SELECT_TWIN(
                 "PresetPskIsVaildG", kSgxCallFailed,
                 [&](sgx_enclave_id_t id, UINT32* out) { return EcallPresetPskIsVaildG(id, out, sealed); },
                 [&] { return PresetPskIsVaildG(sealed); })};
         },
         SEC_ERR_MCU_READ},
        {"GetPmkHmac",
         kEcallGetPmkHmac,
         {},
         [&key] {
             BYTE check[32] = {};
             std::vector<uint64_t> outcome = {SGX_SELECT_TWIN(
                 "GetPmkHmac", kSgxCallFailed,
                 [&](sgx_enclave_id_t id, UINT32* out) {
                     return EcallGetPmkHmac(id, out, key.data(), static_cast<UINT32>(key.size()), check);
                 },
                 [&] { return GetPmkHmac(key.data(), static_cast<UINT32>(key.size()), check); })};
             // The 32 check bytes join the outcome, so the two branches must agree on the computed
             // value and not just on the return code of 0.
             outcome.insert(outcome.end(), std::begin(check), std::end(check));
             return outcome;
         },
         0},
    };
    for (const auto& op : operations) {
        SCOPED_TRACE(op.name);
        // No enclave is loaded at this point, so the selection inside run falls to the in-process
        // twin.
        const std::vector<uint64_t> twin = op.run();
        ASSERT_FALSE(twin.empty());
        // The outcome holds 64-bit values; the cast takes the low 32 bits back as a signed number,
        // so an error code compares equal to its INT32 form.
        EXPECT_EQ(static_cast<INT32>(twin[0]), op.result);
        std::vector<uint64_t> enclave;
        {
            // Lives only in this block, so the next operation's first run is again one without the
            // enclave.
            fake_enclave::ScopedEnclave scoped(root_.path());
            ASSERT_TRUE(scoped.ok());
            enclave = op.run();
            const std::vector<SeenCall> calls = fake_enclave::Calls();
            EXPECT_TRUE(fake_enclave::AllWellFormed(calls));
            // Exactly one call is allowed: the preparation inside run, such as sending the record,
            // must not go through the enclave.
            EXPECT_EQ(fake_enclave::Indices(calls), (std::vector<uint32_t>{op.index}));
            EXPECT_EQ(OcallsOf(calls, op.index), op.ocalls);
        }
        EXPECT_EQ(enclave, twin);
    }
    platform::RegistryForgetForTest();
}

} // namespace
