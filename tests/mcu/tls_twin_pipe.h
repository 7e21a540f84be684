// The in-process TLS twins wired to the simulator's TLS client over in-memory pipes: the out-call
// targets are the test's own, the key is a test key, and Establish() runs the handshake.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <vector>

#include "driver/Common/Sgx/SgxOcallTargets.h"
#include "driver/Common/Sgx/TlsUnify.h"
#include "seclibs/sourceall/sourcecode/seccommon.h"
#include "seclibs/sourceall/sourcecode/sectlswrap.h"
#include "sim/sim_tls.h"

namespace diro::test::tls_pipe {

using diro::sim::SimTlsClient;

// PipeRecv drains the first queue and PipeSend fills the second, while ToServer and Establish work
// the client's ends of both.
inline std::deque<BYTE> gToServer, gToClient;
inline std::vector<BYTE> gKey;
// KeyGet returns this after it has already copied the key and its length, so a test can make the
// key out-call report a failure.
inline INT32 gKeyResult = 0;
inline UINT32 gSendResult = 1; // 0: the transport writes nothing

// Hands over at most what is queued and returns 0 on an empty queue instead of waiting, so a long
// record may take several calls.
inline UINT32 PipeRecv(BYTE* buffer, UINT32 length)
{
    const UINT32 n = std::min<UINT32>(length, static_cast<UINT32>(gToServer.size()));
    std::copy_n(gToServer.begin(), n, buffer);
    gToServer.erase(gToServer.begin(), gToServer.begin() + n);
    return n;
}

inline UINT32 PipeSend(const BYTE* buffer, UINT32 length)
{
    if (gSendResult == 0) return 0;
    gToClient.insert(gToClient.end(), buffer, buffer + length);
    return length;
}

// A key longer than the caller's buffer is cut to the buffer's size.
inline INT32 KeyGet(BYTE* buffer, UINT32 size, UINT32* length)
{
    *length = std::min<UINT32>(size, static_cast<UINT32>(gKey.size()));
    std::copy_n(gKey.begin(), *length, buffer);
    return gKeyResult;
}

class TlsTwins : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved_ = gSgxOcallTargets;
        gSgxOcallTargets.recvTlsPackage = PipeRecv;
        gSgxOcallTargets.sendTlsPackage = PipeSend;
        gSgxOcallTargets.presetPskPskGet = KeyGet;
        gToServer.clear();
        gToClient.clear();
        gKey.assign(32, 0x3C);
        gKeyResult = 0;
        gSendResult = 1;
        // Plaintext left by an earlier test would otherwise turn up in this test's first
        // Pending().
        TlsPlainBuffer stale;
        TlsPlainBufferTake(&stale);
        TlsPlainBufferFree(&stale);
    }
    void TearDown() override
    {
        // The exit comes before the targets are restored, so an out-call it makes still lands in
        // the pipes.
        NvTlsExitUnify();
        TlsPlainBuffer left;
        TlsPlainBufferTake(&left);
        TlsPlainBufferFree(&left);
        gSgxOcallTargets = saved_;
    }

    void ToServer()
    {
        for (const auto& record : client.TakeRecords())
            gToServer.insert(gToServer.end(), record.begin(), record.end());
    }
    void Establish()
    {
        ASSERT_EQ(NvTlsInitUnify(4), 0);
        ASSERT_TRUE(client.Start(gKey, "Nippqz_eotoquvi"));
        // The client's opening records are queued before the loop so that the first server step
        // has something to read.
        ToServer();
        UINT32 state = 0;
        // Each pass runs one server step, carries its output to the client and queues the client's
        // answer. The limit of 10 turns a stalled handshake into a failed state check below
        // instead of an endless loop.
        for (int step = 0; step < 10 && state != SEC_TLS_STATE_HANDSHAKE_OVER; ++step) {
            const INT32 ret = NvTlsHandshakeUnify(&state);
            ASSERT_TRUE(ret == 0 || ret == SEC_ERR_TLS_NO_DATA || ret == SEC_ERR_TLS_IN_PROGRESS) << ret;
            std::vector<BYTE> bytes(gToClient.begin(), gToClient.end());
            gToClient.clear();
            ASSERT_TRUE(client.Receive(bytes));
            ToServer();
        }
        ASSERT_EQ(NvTlsGetStateUnify(), SEC_TLS_STATE_HANDSHAKE_OVER);
        ASSERT_TRUE(client.Established());
    }
    // Sends one record of `plain` to the server.
    void Record(const std::vector<BYTE>& plain)
    {
        ASSERT_TRUE(client.Seal(plain));
        ToServer();
    }
    // The values wrap at 256: length 3 with seed 0xFE gives FE, FF, 00.
    static std::vector<BYTE> Bytes(size_t length, BYTE seed)
    {
        std::vector<BYTE> bytes(length);
        for (size_t i = 0; i < length; ++i)
            bytes[i] = static_cast<BYTE>(seed + i);
        return bytes;
    }
    // Copies the waiting plaintext before the buffer is freed; the result is empty when nothing
    // could be taken.
    static std::vector<BYTE> Pending()
    {
        TlsPlainBuffer plain;
        std::vector<BYTE> bytes;
        if (TlsPlainBufferTake(&plain)) bytes.assign(plain.data, plain.data + plain.length);
        TlsPlainBufferFree(&plain);
        return bytes;
    }

    SimTlsClient client;

private:
    SgxOcallTargets saved_{};
};

} // namespace diro::test::tls_pipe
