// The Hollin key items: reads and writes in pieces of at most 256 bytes, the write guard in
// front of written items, the checks of every answer, and the provisioning twins on top of them,
// against the simulated Hollin MCU on USB.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "driver/Common/Sgx/PskUnify.h"
#include "mcu/hollin_fixture.h"
#include "sec/sec_test_util.h"
#include "seclibs/sourceall/sourcecode/seccommon.h"

namespace {

using diro::sim::SimHollinConfig;
using diro::test::HollinTest;
using Bytes = std::vector<BYTE>;

// Exercises the item calls PresetPskReadG and PresetPskWriteG, then PresetPskWriteKey and
// PresetPskIsVaildG, which work through them. None of these takes a context: they reach the MCU
// through DevLoaderContext.mcuContext, which the fixture sets when it starts. The tests compare
// the results and output buffers with the payloads the simulator recorded, 0xE4 for reads and 0xE0
// for writes. One simulator serves a whole test and its record keeps growing, so table-driven
// tests note the payload count before each case and look only at what came after.
constexpr UINT32 kType = 0xBB0100F1; // an item of the test's own

// The type goes in little-endian and the length field stays zero: kType gives F1 00 01 BB 00 00 00
// 00.
Bytes Head(UINT32 type)
{
    Bytes head(8, 0);
    platform::StoreLe32(head.data(), type);
    return head;
}

// Neighbouring bytes differ by 3, so a shifted copy shows up. The cast wraps and the pattern
// repeats after 256 bytes, which is why the tests compare the piece offsets separately.
Bytes Pattern(size_t length, BYTE seed)
{
    Bytes bytes(length);
    for (size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<BYTE>(seed + 3 * i);
    return bytes;
}

// A read answer: status 0, the head {type, piece length}, the piece.
Bytes PieceAnswer(UINT32 type, UINT32 length, const Bytes& piece)
{
    Bytes answer(9, 0);
    platform::StoreLe32(answer.data() + 1, type);
    // The length is passed apart from the piece, so an answer can claim more bytes than it
    // carries, such as 10 with only 3 behind them.
    platform::StoreLe32(answer.data() + 5, length);
    answer.insert(answer.end(), piece.begin(), piece.end());
    return answer;
}

struct Request {
    UINT32 asked;
    UINT32 offset;
};

// Needed to compare whole vectors of requests with EXPECT_EQ.
bool operator==(const Request& a, const Request& b)
{
    return a.asked == b.asked && a.offset == b.offset;
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Request; without it a failed comparison would print raw bytes.
void PrintTo(const Request& r, std::ostream* os)
{
    *os << "{" << r.asked << ", " << r.offset << "}";
}

class HollinItems : public HollinTest {
protected:
    void SetUp() override
    {
        HollinTest::SetUp();
        StartUsb();
    }
    // The read requests the MCU received from the `from`th on: {length asked, offset}, each with
    // the head asked for.
    std::vector<Request> ReadRequests(UINT32 type, size_t from)
    {
        std::vector<Request> requests;
        const auto payloads = Payloads(0xE4);
        // `from` is an index among the 0xE4 payloads, not among all commands. A payload is the
        // length asked, the offset and the 8-byte head, 16 bytes together.
        for (size_t i = from; i < payloads.size(); ++i) {
            const Bytes& p = payloads[i];
            EXPECT_EQ(p.size(), 16u);
            EXPECT_EQ(Bytes(p.begin() + 8, p.end()), Head(type));
            requests.push_back({platform::LoadLe32(p.data()), platform::LoadLe32(p.data() + 4)});
        }
        return requests;
    }
};

struct ReadCase {
    const char* what;
    UINT32 body;
    std::vector<Request> requests;
};

TEST_F(HollinItems, ReadAsksForPiecesOfAtMost256Bytes)
{
    // N is the output size: 8 bytes of head, the body and one spare byte. Up to N = 256 one
    // request asks for the body, N - 9. Above that the first asks for 256 and the last for what is
    // still missing, at the offset of the bytes received so far. A body of 248 gives N = 257: the
    // first request already brings all 248, and the second asks for 0 at offset 248.
    const ReadCase cases[] = {
        {"empty body: N = 9", 0, {{0, 0}}},
        {"one piece: N = 256", 247, {{247, 0}}},
        {"N = 257: a piece that holds the body and an empty one", 248, {{256, 0}, {0, 248}}},
        {"256-byte body: N = 265", 256, {{256, 0}, {0, 256}}},
        {"two pieces", 300, {{256, 0}, {44, 256}}},
    };
    UINT32 type = kType;
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh type for each case, so no case reads the item of an earlier one; it also changes
        // the seed of the body.
        ++type;
        const Bytes body = Pattern(c.body, static_cast<BYTE>(type));
        sim->PutItem(type, body);
        const size_t before = Payloads(0xE4).size();
        const UINT32 n = c.body + 9;
        Bytes output(n, 0xCC);
        UINT32 length = 0;
        const Bytes head = Head(type);
        ASSERT_EQ(PresetPskReadG(head.data(), 8, output.data(), n, &length), SEC_OK);
        // The reported length covers the head and the body but not the spare byte: for a body of
        // 300, N is 309 and the length 308.
        EXPECT_EQ(length, n - 1);
        EXPECT_EQ(platform::LoadLe32(output.data()), type);
        EXPECT_EQ(platform::LoadLe32(output.data() + 4), c.body) << "the head of the whole item";
        EXPECT_EQ(Bytes(output.begin() + 8, output.end() - 1), body);
        EXPECT_EQ(output.back(), 0xCC) << "the spare byte";
        EXPECT_EQ(ReadRequests(type, before), c.requests);
    }
}

TEST_F(HollinItems, AnswersThatAreNotTheItemAreRefused)
{
    struct Case {
        const char* what;
        UINT32 body;
        std::vector<Bytes> answers;
        INT32 result;
        size_t wiped; // leading output bytes zeroed; the rest untouched
    };
    // The room left is checked before the length asked: 5 bytes for an empty body are "too small",
    // while 257 bytes with room for 300 break the limit of 256 asked. Refused first answers leave
    // the output alone. Once a piece was accepted, a failure wipes the head and that piece: 8 + 4
    // = 12 for the short item, 8 + 256 = 264 when the second piece is wrong.
    const Case cases[] = {
        {"piece longer than the room left",
         0,
         {PieceAnswer(kType, 5, Pattern(5, 1))},
         SEC_ERR_BUFFER_TOO_SMALL,
         0},
        {"piece longer than the answer",
         20,
         {PieceAnswer(kType, 10, Pattern(3, 1))},
         SEC_ERR_BUFFER_TOO_SMALL,
         0},
        {"another item", 4, {PieceAnswer(kType + 1, 4, Pattern(4, 1))}, SEC_ERR_MCU_DATA_FORMAT, 0},
        {"more than asked", 300, {PieceAnswer(kType, 257, Pattern(257, 1))}, SEC_ERR_MCU_DATA_FORMAT, 0},
        {"short item", 10, {PieceAnswer(kType, 4, Pattern(4, 1))}, SEC_ERR_MCU_DATA_FORMAT, 12},
        {"second piece of another item",
         300,
         {PieceAnswer(kType, 256, Pattern(256, 1)), PieceAnswer(kType + 1, 44, Pattern(44, 2))},
         SEC_ERR_MCU_DATA_FORMAT,
         264},
        {"failed status", 4, {Bytes{1}}, SEC_ERR_MCU_READ, 0},
        {"no status", 4, {Bytes{}}, SEC_ERR_MCU_READ, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each scripted answer serves one read request, in this order. The request count checked
        // below shows that a case used up its answers and left none for the next.
        for (const Bytes& answer : c.answers)
            sim->ScriptItemAnswer(answer);
        const size_t before = Payloads(0xE4).size();
        const UINT32 n = c.body + 9;
        Bytes output(n, 0xCC);
        // Not zero beforehand, so the check below proves that a failed read resets it.
        UINT32 length = 77;
        const Bytes head = Head(kType);
        EXPECT_EQ(PresetPskReadG(head.data(), 8, output.data(), n, &length), c.result);
        EXPECT_EQ(length, 0u);
        EXPECT_EQ(Bytes(output.begin(), output.begin() + static_cast<std::ptrdiff_t>(c.wiped)),
                  Bytes(c.wiped, 0));
        EXPECT_EQ(Bytes(output.begin() + static_cast<std::ptrdiff_t>(c.wiped), output.end()),
                  Bytes(n - c.wiped, 0xCC));
        // Unlike a failed transfer, which is tried twice, an answer that arrived and was refused
        // is not asked for again.
        EXPECT_EQ(Payloads(0xE4).size() - before, c.answers.size()) << "a refused answer ends the read";
    }
    EXPECT_TRUE(log.Contains("Output buffer too small. should at least 5 bytes, but only 0 bytes."));
    EXPECT_TRUE(log.Contains("MCU return execution failed error num: 1."));
}

TEST_F(HollinItems, EachTransferIsTriedTwice)
{
    int reads = 0;
    int writes = 0;
    // The pipe asks this once for each package, at its first block, and a refused package leaves
    // no blocks pending. The counters therefore count attempts, not blocks.
    diro::test::gHollinFailPackage = [&](BYTE, BYTE cmd) {
        reads += cmd == 0xE4;
        writes += cmd == 0xE0;
        return cmd == 0xE4 || cmd == 0xE0;
    };
    Bytes output(20, 0);
    UINT32 length = 0;
    const Bytes head = Head(kType);
    EXPECT_EQ(PresetPskReadG(head.data(), 8, output.data(), 20, &length), SEC_ERR_MCU_READ);
    EXPECT_EQ(reads, 2);
    EXPECT_TRUE(log.Contains("[FAILED] Read from MCU failed."));
    // With the 10 bytes in front, 300 item bytes make 310 and need two pieces. Two attempts in all
    // mean that the second piece was never tried.
    const Bytes items = Pattern(300, 9);
    EXPECT_EQ(PresetPskWriteG(items.data(), static_cast<UINT32>(items.size())), SEC_ERR_MCU_WRITE);
    EXPECT_EQ(writes, 2) << "the first piece, twice, then nothing more";
    EXPECT_TRUE(log.Contains("[FAILED] SendDataToDeviceEx excute failed."));
    // The simulator records only what passes the pipe, so the refused packages are missing here.
    EXPECT_TRUE(Payloads(0xE4).empty());
    EXPECT_TRUE(Payloads(0xE0).empty());
}

TEST_F(HollinItems, InvalidArgumentsSendNothing)
{
    Bytes output(20, 0);
    UINT32 length = 0;
    const Bytes head = Head(kType);
    EXPECT_EQ(PresetPskReadG(nullptr, 8, output.data(), 20, &length), SEC_ERR_INVALID_PARAM);
    EXPECT_EQ(PresetPskReadG(head.data(), 8, nullptr, 20, &length), SEC_ERR_INVALID_PARAM);
    EXPECT_EQ(PresetPskReadG(head.data(), 8, output.data(), 20, nullptr), SEC_ERR_INVALID_PARAM);
    EXPECT_EQ(PresetPskReadG(head.data(), 8, output.data(), 0, &length), SEC_ERR_INVALID_PARAM);
    // 8 bytes hold the head but not the spare byte; the smallest size that is accepted is 9, for
    // an empty body.
    EXPECT_EQ(PresetPskReadG(head.data(), 8, output.data(), 8, &length), SEC_ERR_INVALID_PARAM);
    EXPECT_EQ(PresetPskWriteG(nullptr, 10), SEC_ERR_INVALID_PARAM);
    EXPECT_TRUE(log.Contains("Input invalid parameters input"));
    // The out-calls find no running MCU context between two loads: no MCU to read or write.
    DevLoaderContext.mcuContext = nullptr;
    // Valid arguments now, so the result is the transfer error and not SEC_ERR_INVALID_PARAM. The
    // fixture keeps its own pointer to the context and still frees it in Stop().
    EXPECT_EQ(PresetPskReadG(head.data(), 8, output.data(), 20, &length), SEC_ERR_MCU_READ);
    EXPECT_EQ(PresetPskWriteG(head.data(), 8), SEC_ERR_MCU_WRITE);
    EXPECT_TRUE(Commands().empty());
}

struct WriteCase {
    const char* what;
    // Item bytes alone, whereas the sizes in `pieces` include the 10 bytes sent in front of them.
    size_t items;
    std::vector<UINT32> pieces;
};

TEST_F(HollinItems, WriteSendsTheGuardAndTheItemsInPieces)
{
    // The 10 bytes in front are the 8-byte guard and two zeros. So 246 items fill one piece
    // exactly, 247 spill one byte into a second, and 600 make 610 = 256 + 256 + 98.
    const WriteCase cases[] = {
        {"246 item bytes: one piece of 256", 246, {256}},
        {"247 item bytes: pieces of 256 and 1", 247, {256, 1}},
        {"600 item bytes", 600, {256, 256, 98}},
    };
    for (const WriteCase& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t before = Payloads(0xE0).size();
        const Bytes items = Pattern(c.items, 0x40);
        // Bytes that are no key: the MCU takes the pieces and refuses the items at the end.
        EXPECT_EQ(PresetPskWriteG(items.data(), static_cast<UINT32>(items.size())), SEC_ERR_MCU_WRITE);
        const auto all = Payloads(0xE0);
        ASSERT_EQ(all.size() - before, c.pieces.size());
        const UINT32 total = static_cast<UINT32>(c.items + 10);
        UINT32 offset = 0;
        for (size_t i = 0; i < c.pieces.size(); ++i) {
            const Bytes& p = all[before + i];
            // Each piece follows a 12-byte header: the total of all pieces, the length of this one
            // and its offset. For 600 item bytes the total is 610 each time and the offsets are 0,
            // 256 and 512.
            ASSERT_EQ(p.size(), 12u + c.pieces[i]);
            EXPECT_EQ(platform::LoadLe32(p.data()), total);
            EXPECT_EQ(platform::LoadLe32(p.data() + 4), c.pieces[i]);
            EXPECT_EQ(platform::LoadLe32(p.data() + 8), offset);
            offset += c.pieces[i];
        }
        // What the simulator must have put together from the pieces: guard, two zeros, items.
        Bytes buffer(diro::sim::kSimHollinTestWriteGuard.begin(), diro::sim::kSimHollinTestWriteGuard.end());
        buffer.push_back(0);
        buffer.push_back(0);
        buffer.insert(buffer.end(), items.begin(), items.end());
        EXPECT_EQ(sim->LastItemWrite(), buffer);
    }
}

TEST_F(HollinItems, WriteGuardComesFromItsSettingOnly)
{
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Narvex\\FP\\Secrets", 0, KEY_ALL_ACCESS, &key),
              0);
    // The guard is removed after SetUp wrote it and started the MCU, so the write has to notice
    // its absence when it is called, before anything is sent. The next SetUp writes it again.
    ASSERT_EQ(RegDeleteValueW(key, u"HollinWriteGuard"), 0);
    RegCloseKey(key);
    const Bytes items = Pattern(40, 1);
    EXPECT_EQ(PresetPskWriteG(items.data(), static_cast<UINT32>(items.size())), SEC_ERR_DATA_FORMAT);
    EXPECT_TRUE(log.Contains("setting \"HollinWriteGuard\""));
    EXPECT_TRUE(Commands().empty());
}

TEST_F(HollinItems, ProvisioningTwinsWriteAndCheckAKeyThroughTheItems)
{
    BYTE zeros[32] = {};
    BYTE blob[1024];
    // Goes in as the capacity of blob and is then used as the size of a sealed 32-byte key. Only
    // that size matters below; the sealed zeros are not written to the MCU by this test.
    UINT32 sealed = sizeof(blob);
    ASSERT_EQ(NvSealData(zeros, sizeof(zeros), blob, &sealed), SEC_OK);
    ASSERT_EQ(PresetPskWriteKey("QP540SEC", 32, sealed), SEC_OK);
    ASSERT_TRUE(sim->KeyStore().HasKey());
    // The sealed item, the record of the key and the prefix do not fit one piece.
    EXPECT_GE(Payloads(0xE0).size(), 2u);
    ASSERT_EQ(PresetPskIsVaildG(sealed), SEC_OK);
    const Bytes key = sim->KeyStore().Key();
    EXPECT_EQ(Bytes(context->presetKey, context->presetKey + context->presetKeyLength), key);
    // The key must not appear in the log as hex.
    EXPECT_FALSE(log.Contains(sectest::Hex(key)));

    // A damaged hash in the MCU: the key is not handed on again.
    sim->KeyStore().DamageItem(diro::sim::SimKeyStore::kPskHash);
    EXPECT_EQ(PresetPskIsVaildG(sealed), SEC_ERR_PROVISION);
}

// Built on HollinTest because HollinItems would already have started an MCU with the default
// guard. The driver still sends the guard from its setting, which differs from this one, so the
// MCU takes the pieces and refuses the items.
TEST_F(HollinTest, McuWithAnotherWriteGuardRefusesTheItems)
{
    SimHollinConfig config;
    config.writeGuard = {1, 2, 3, 4, 5, 6, 7, 8};
    StartUsb(config);
    BYTE zeros[32] = {};
    BYTE blob[1024];
    UINT32 sealed = sizeof(blob);
    ASSERT_EQ(NvSealData(zeros, sizeof(zeros), blob, &sealed), SEC_OK);
    EXPECT_EQ(PresetPskWriteKey("QP540", 32, sealed), SEC_ERR_MCU_WRITE);
    EXPECT_FALSE(sim->KeyStore().HasKey());
    EXPECT_TRUE(log.Contains("MCU return execution failed:5."));
}

} // namespace
