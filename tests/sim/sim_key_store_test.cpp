// The simulated MCU's key items: a written key is opened with the firmware's base key and its
// check items are worked out; the expected bytes below were computed independently (Python's
// hashlib and hmac, and tests/sec/white_record.py for the record) from the test set.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/endian.h"
#include "sim/sim_key_store.h"

namespace {

using diro::sim::SimKeyStore;
using Bytes = std::vector<std::uint8_t>;

Bytes Hex(const std::string& text)
{
    Bytes out;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return out;
}

// The record of the key 00..1F under the test set's buffer-encryption material.
const Bytes kRecord = Hex("a3a864d15e3221baa13a11de8bc2cb8058951389e3d01e7f7eacae1d2e880053"
                          "7bbade96a649209fbcff37d98756fdb85f5f278ce9e748c0683fe028bc55bd19"
                          "f880c1f5dc1ac4c8615489102516fb9e52022bc4ac5d2d865988a319117c0e4a");
// SHA-256 of the key, and HMAC-SHA-256 under its PMK of the test set's validation message.
const Bytes kKeyHash = Hex("630dcd2966c4336691125448bbb25b4ff412a49c732db2c8abc1b8581bd710dd");
const Bytes kPmkHmac = Hex("bb526712ebc2d6f6e4385c14af197c1b958631ad6b3f3440555c57eddee6adc3");

Bytes Item(std::uint32_t type, const Bytes& body)
{
    Bytes item(8);
    platform::StoreLe32(item.data(), type);
    platform::StoreLe32(item.data() + 4, static_cast<std::uint32_t>(body.size()));
    item.insert(item.end(), body.begin(), body.end());
    return item;
}

Bytes Concat(const Bytes& a, const Bytes& b)
{
    Bytes all = a;
    all.insert(all.end(), b.begin(), b.end());
    return all;
}

Bytes KeyOf()
{
    Bytes key(32);
    for (int i = 0; i < 32; ++i)
        key[i] = static_cast<std::uint8_t>(i);
    return key;
}

const Bytes kSealed = Bytes(166, 0x5C); // opaque to the MCU
const Bytes kWrite = Concat(Item(SimKeyStore::kPskSgx, kSealed), Item(SimKeyStore::kPskWb, kRecord));

Bytes ReadHead(std::uint32_t type)
{
    return Item(type, {});
}

TEST(SimKeyStore, WrittenKeyIsOpenedAndItsCheckItemsAreKept)
{
    SimKeyStore store;
    EXPECT_FALSE(store.HasKey());
    ASSERT_EQ(store.Write(kWrite), SimKeyStore::kOk);
    EXPECT_EQ(store.Key(), KeyOf());
    EXPECT_EQ(store.Item(SimKeyStore::kPskSgx), Item(SimKeyStore::kPskSgx, kSealed));
    EXPECT_EQ(store.Item(SimKeyStore::kPskHash), Item(SimKeyStore::kPskHash, kKeyHash));
    EXPECT_EQ(store.Item(SimKeyStore::kPmkHmac), Item(SimKeyStore::kPmkHmac, kPmkHmac));
    EXPECT_TRUE(store.Item(SimKeyStore::kPskWb).empty()); // the record itself is not kept
    // A read answers the status, then the item with its head.
    EXPECT_EQ(store.Read(ReadHead(SimKeyStore::kPskHash)),
              Concat({0}, Item(SimKeyStore::kPskHash, kKeyHash)));
    EXPECT_EQ(store.WritesAccepted(), 1u);
}

TEST(SimKeyStore, RefusedWritesKeepWhatTheStoreHeld)
{
    Bytes damagedRecord = kRecord;
    damagedRecord[40] ^= 0x01;
    Bytes damagedMac = kRecord;
    damagedMac.back() ^= 0x80;
    const Bytes shortKey = Concat(Item(SimKeyStore::kPskSgx, kSealed),
                                  Item(SimKeyStore::kPskWb, Bytes(kRecord.begin(), kRecord.end() - 16)));
    Bytes longerLength = kWrite;
    longerLength[4] += 1; // the sealed item claims one byte more than it has
    struct Case {
        const char* name;
        Bytes write;
        std::uint8_t status;
    } const cases[] = {
        {"damaged ciphertext",
         Concat(Item(SimKeyStore::kPskSgx, kSealed), Item(SimKeyStore::kPskWb, damagedRecord)),
         SimKeyStore::kBadKey},
        {"damaged mac", Concat(Item(SimKeyStore::kPskSgx, kSealed), Item(SimKeyStore::kPskWb, damagedMac)),
         SimKeyStore::kBadKey},
        {"a record a block short", shortKey, SimKeyStore::kBadKey},
        {"items in the other order",
         Concat(Item(SimKeyStore::kPskWb, kRecord), Item(SimKeyStore::kPskSgx, kSealed)),
         SimKeyStore::kBadItems},
        {"the record alone", Item(SimKeyStore::kPskWb, kRecord), SimKeyStore::kBadItems},
        {"an empty sealed item", Concat(Item(SimKeyStore::kPskSgx, {}), Item(SimKeyStore::kPskWb, kRecord)),
         SimKeyStore::kBadItems},
        {"trailing bytes", Concat(kWrite, {0}), SimKeyStore::kBadItems},
        {"a length past the end", longerLength, SimKeyStore::kBadItems},
        {"nothing", {}, SimKeyStore::kBadItems},
    };
    SimKeyStore store;
    ASSERT_EQ(store.Write(kWrite), SimKeyStore::kOk);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(store.Write(c.write), c.status);
        EXPECT_EQ(store.Key(), KeyOf());
        EXPECT_EQ(store.Item(SimKeyStore::kPmkHmac), Item(SimKeyStore::kPmkHmac, kPmkHmac));
    }
    store.RefuseWrites(true);
    EXPECT_EQ(store.Write(kWrite), SimKeyStore::kRefused);
    EXPECT_EQ(store.WritesRefused(), std::size(cases) + 1);
    EXPECT_EQ(store.WritesAccepted(), 1u);
}

TEST(SimKeyStore, ReadsOfWhatIsNotHeld)
{
    SimKeyStore store;
    EXPECT_EQ(store.Read(ReadHead(SimKeyStore::kPskSgx)), Bytes{SimKeyStore::kNoItem});
    ASSERT_EQ(store.Write(kWrite), SimKeyStore::kOk);
    EXPECT_EQ(store.Read(ReadHead(0x12345678)), Bytes{SimKeyStore::kNoItem});
    EXPECT_EQ(store.Read(Bytes(7, 0)), Bytes{SimKeyStore::kBadItems});
    EXPECT_EQ(store.Read(Item(SimKeyStore::kPskHash, {1})), Bytes{SimKeyStore::kBadItems}); // not a read head
    store.DamageItem(SimKeyStore::kPskHash);
    Bytes damaged = kKeyHash;
    damaged.back() ^= 0x01;
    EXPECT_EQ(store.Item(SimKeyStore::kPskHash), Item(SimKeyStore::kPskHash, damaged));
    store.Clear();
    EXPECT_FALSE(store.HasKey());
    EXPECT_EQ(store.Read(ReadHead(SimKeyStore::kPskHash)), Bytes{SimKeyStore::kNoItem});
}

} // namespace
