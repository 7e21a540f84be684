// The TLS endpoint's transport on the running MCU context: records out through the hub as TLS
// writes, records in from the TLS ring with the handshake event.
#include <gtest/gtest.h>

#include <vector>

#include "driver/Common/Fifo.h"
#include "driver/Contract/LoaderTable.h"
#include "mcu/mcu_fixture.h"
#include "platform/sync.h"
#include "support/debug_capture.h"

namespace {

using diro::test::DebugCapture;
using diro::test::McuContextTest;

// Sends and receives are driven through the global DevLoaderContext, which the fixture points at
// its own MCU context. A send ends in CaptureWriteTls, put in the hub's writeTls slot, which keeps
// the bytes and answers with a result the test chooses. A receive draws on a real ring that the
// test fills by hand, paired with an event that tells whether bytes are waiting. The stub is a
// plain function, so what it records lives in globals that SetUp resets.
std::vector<BYTE> gWritten;
UINT32 gWrites = 0;
BOOL gWriteResult = TRUE;

BOOL CaptureWriteTls(PVOID, WDFIOTARGET, const BYTE* buffer, UINT32 length)
{
    // Counted before the result is returned, so a write that reports failure counts too.
    ++gWrites;
    gWritten.assign(buffer, buffer + length);
    return gWriteResult;
}

// The running stack holds this test's MCU context, with a ring and a handshake event as the
// channel start makes them.
class TlsTransport : public McuContextTest {
protected:
    void SetUp() override
    {
        McuContextTest::SetUp();
        // Copied before the next line changes it, so TearDown can put the whole record back.
        saved_ = DevLoaderContext;
        DevLoaderContext.mcuContext = context;
        // Manual reset and not signalled at first: a wait that succeeds leaves it set, so EventSet
        // can look without disturbing what the test checks.
        context->tlsEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        context->tlsRingMemory = static_cast<BYTE*>(galloc0(MCU_TLS_RING_SIZE));
        context->tlsRing = FifoCreate(context->tlsRingMemory, MCU_TLS_RING_SIZE);
        ASSERT_NE(context->tlsRing, nullptr);
        GetIoHub(context)->io.writeTls = CaptureWriteTls;
        gWritten.clear();
        gWrites = 0;
        gWriteResult = TRUE;
    }
    void TearDown() override
    {
        // Restored before the base class tears down, so the global no longer points at this test's
        // context by then.
        DevLoaderContext = saved_;
        McuContextTest::TearDown();
    }
    bool EventSet() { return WaitForSingleObject(context->tlsEvent, 0) == WAIT_OBJECT_0; }

private:
    DevLoaderContextRecord saved_{};
};

TEST_F(TlsTransport, SendWritesTheRecordThroughTheHub)
{
    // A five-byte TLS record head (handshake, version 3.3, length 2) and its two bytes of body.
    const BYTE record[] = {0x16, 0x03, 0x03, 0x00, 0x02, 0xAB, 0xCD};
    EXPECT_EQ(SendTlsPackage(record, sizeof(record)), sizeof(record));
    EXPECT_EQ(gWrites, 1u);
    EXPECT_EQ(gWritten, std::vector<BYTE>(record, record + sizeof(record)));

    EXPECT_EQ(SendTlsPackage(record, 0), 0u); // nothing to write: no transfer
    EXPECT_EQ(gWrites, 1u);

    DebugCapture log;
    gWriteResult = FALSE;
    // A failed write is reported as 0 bytes sent, not as a negative code.
    EXPECT_EQ(SendTlsPackage(record, sizeof(record)), 0u);
    EXPECT_TRUE(log.Contains(" -->failed"));
}

TEST_F(TlsTransport, ReceiveTakesFromTheRingAndResetsTheEventWhenDrained)
{
    const BYTE record[] = {1, 2, 3, 4, 5, 6};
    ASSERT_EQ(FifoPut(context->tlsRing, record, sizeof(record)), sizeof(record));
    SetEvent(context->tlsEvent);

    BYTE out[4] = {};
    ASSERT_EQ(RecvTlsPackage(out, sizeof(out)), 4u);
    EXPECT_EQ(std::vector<BYTE>(out, out + 4), std::vector<BYTE>(record, record + 4));
    EXPECT_TRUE(EventSet()); // two bytes are still waiting

    DebugCapture log;
    // Asks for four bytes with two left: the read gives what is there, and emptying the ring is
    // what clears the event.
    ASSERT_EQ(RecvTlsPackage(out, sizeof(out)), 2u);
    EXPECT_EQ(out[0], 5);
    EXPECT_EQ(out[1], 6);
    EXPECT_FALSE(EventSet());
    EXPECT_TRUE(log.Contains("ring_buffer is 0,need reset TlsHandshakeEvent"));
    EXPECT_EQ(RecvTlsPackage(out, 0), 0u);
}

TEST_F(TlsTransport, AnEmptyRingWaitsForHandshakeBytesOnlyBeforeTheChannelIsUp)
{
    BYTE out[8] = {};
    {
        DebugCapture log;
        EXPECT_EQ(RecvTlsPackage(out, sizeof(out)), 0u);
        EXPECT_TRUE(log.Contains("wait tls connect data."));
    }
    // With the channel up, an empty ring still gives 0, but no longer logs the wait for connection
    // data.
    context->tlsEstablished = 1;
    {
        DebugCapture log;
        EXPECT_EQ(RecvTlsPackage(out, sizeof(out)), 0u);
        EXPECT_FALSE(log.Contains("wait tls connect data."));
    }
}

TEST(TlsTransportWithoutMcu, NothingIsReadOrWritten)
{
    const DevLoaderContextRecord saved = DevLoaderContext;
    // No fixture here, so the test saves and restores the record itself. The cleared record has a
    // null mcuContext.
    DevLoaderContext = {};
    BYTE buffer[4] = {1, 2, 3, 4};
    EXPECT_EQ(SendTlsPackage(buffer, sizeof(buffer)), 0u);
    EXPECT_EQ(RecvTlsPackage(buffer, sizeof(buffer)), 0u);
    DevLoaderContext = saved;
}

} // namespace
