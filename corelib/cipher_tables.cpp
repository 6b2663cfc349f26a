#include "corelib/cipher_tables.h"

#include <numeric>
#include <utility>

namespace {

using kivo::ByteTable;
using kivo::CipherTables;

// A small deterministic generator (64-bit state, add and mix): the tables must come out the
// same on every host and in every release, so nothing of the C++ library's engines is used.
class Mixer {
  public:
    explicit Mixer(std::uint64_t seed) : state_(seed) {}
    std::uint64_t Next() {
        state_ += 0x9E3779B97F4A7C15ULL;
        std::uint64_t z = state_;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    // An index below bound.
    unsigned Below(unsigned bound) { return static_cast<unsigned>(Next() % bound); }

  private:
    std::uint64_t state_;
};

ByteTable Identity() {
    ByteTable table{};
    std::iota(table.begin(), table.end(), std::uint8_t{0});
    return table;
}

ByteTable Shuffled(Mixer& mixer) {
    ByteTable table = Identity();
    for (unsigned i = 255; i > 0; --i) std::swap(table[i], table[mixer.Below(i + 1)]);
    return table;
}

// Pairs the bytes of a shuffled order two by two: each maps to its partner.
ByteTable Reflector(Mixer& mixer) {
    const ByteTable order = Shuffled(mixer);
    ByteTable table{};
    for (unsigned i = 0; i < 256; i += 2) {
        table[order[i]] = order[i + 1];
        table[order[i + 1]] = order[i];
    }
    return table;
}

bool IsPermutation(const ByteTable& table) {
    std::array<bool, 256> seen{};
    for (const std::uint8_t value : table) {
        if (seen[value]) return false;
        seen[value] = true;
    }
    return true;
}

bool IsFixedPointFreeInvolution(const ByteTable& table) {
    for (unsigned i = 0; i < 256; ++i) {
        if (table[i] == i || table[table[i]] != i) return false;
    }
    return true;
}

ByteTable Inverse(const ByteTable& table) {
    ByteTable inverse{};
    for (unsigned i = 0; i < 256; ++i) inverse[table[i]] = static_cast<std::uint8_t>(i);
    return inverse;
}

CipherTables Assemble(const ByteTable& first, const ByteTable& second, const ByteTable& reflector) {
    CipherTables tables{first, second, reflector, Inverse(first), Inverse(second), {}};
    for (unsigned position = 0; position < 256; ++position) {
        for (unsigned value = 0; value < 256; ++value) {
            tables.firstBlock[position][value] = kivo::CipherByte(
                tables, static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(position), 0);
        }
    }
    return tables;
}

// The key material of a set: bytes drawn from the generator started at the set's seed. It is
// built when the set is first needed; the binary holds no table.
std::array<std::uint8_t, 32> KeyMaterial(std::uint64_t seed) {
    Mixer mixer(seed);
    std::array<std::uint8_t, 32> material{};
    for (std::uint8_t& byte : material) byte = static_cast<std::uint8_t>(mixer.Next() >> 56);
    return material;
}

constexpr std::uint64_t kCredentialSeed = 0x4B49564F43524544ULL;
constexpr std::uint64_t kCacheSeed = 0x4B49564F43414348ULL;

}  // namespace

namespace kivo {

std::optional<CipherTables> CipherTables::FromTables(const ByteTable& first,
                                                     const ByteTable& second,
                                                     const ByteTable& reflector) {
    if (!IsPermutation(first) || !IsPermutation(second) || !IsFixedPointFreeInvolution(reflector)) {
        return std::nullopt;
    }
    return Assemble(first, second, reflector);
}

CipherTables CipherTables::FromKeyMaterial(std::span<const std::uint8_t> material) {
    // The material is folded into the generator's seed (FNV-1a), so any length works.
    std::uint64_t seed = 0xCBF29CE484222325ULL;
    for (const std::uint8_t byte : material) seed = (seed ^ byte) * 0x100000001B3ULL;
    Mixer mixer(seed);
    const ByteTable first = Shuffled(mixer);
    const ByteTable second = Shuffled(mixer);
    const ByteTable reflector = Reflector(mixer);
    return Assemble(first, second, reflector);
}

const CipherTables& CredentialCipherTables() {
    static const CipherTables tables = CipherTables::FromKeyMaterial(KeyMaterial(kCredentialSeed));
    return tables;
}

const CipherTables& CacheCipherTables() {
    static const CipherTables tables = CipherTables::FromKeyMaterial(KeyMaterial(kCacheSeed));
    return tables;
}

}  // namespace kivo
