// The MCU's side of the secure channel: a TLS 1.2 client with a pre-shared key
// (TLS-PSK-WITH-AES-128-CBC-SHA256), driven by the records the host sends. It never waits: each
// call takes what arrived, runs the handshake as far as that allows and leaves the records it
// wrote for the caller to send, one complete record each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace diro::sim {

// The largest plaintext one record carries.
inline constexpr std::size_t kSimTlsMaxPlaintext = 32768;
// A message inside a record: its first five bytes travel in the clear, in a 9-byte head that
// also holds the command (head byte 1), in front of the record.
inline constexpr std::size_t kSimTlsClearHead = 9;
inline constexpr std::size_t kSimTlsClearBytes = 5;

// A TLS package of one record (flags 0: a handshake record).
std::vector<std::uint8_t> SimPackageTlsRecord(std::span<const std::uint8_t> record);
// A TLS package of a message's record behind its clear head (flags 2).
std::vector<std::uint8_t> SimPackageSecureMessage(std::uint8_t cmd, std::span<const std::uint8_t> clear,
                                                  std::span<const std::uint8_t> record);

class SimTlsClient {
public:
    SimTlsClient();
    ~SimTlsClient();
    SimTlsClient(const SimTlsClient&) = delete;
    SimTlsClient& operator=(const SimTlsClient&) = delete;

    // Drops any session and starts a handshake with the key and identity: the first record
    // (the client hello) is then waiting. False when the key or identity is refused.
    bool Start(std::span<const std::uint8_t> key, const std::string& identity);
    // Forgets the session.
    void Reset();
    bool Active() const;
    bool Established() const;

    // Takes bytes of the host's records and goes on with the handshake. False when the host's
    // records end the session (an alert, a bad record): the client is then reset.
    bool Receive(std::span<const std::uint8_t> bytes);
    // Encrypts the plaintext (at most kSimTlsMaxPlaintext bytes) as one record; false when the
    // channel is not established or the library refuses.
    bool Seal(std::span<const std::uint8_t> plaintext);
    // The complete records written since the last call, in order.
    std::vector<std::vector<std::uint8_t>> TakeRecords();
    // The library's code of the last failure (0 when none).
    int LastError() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace diro::sim
