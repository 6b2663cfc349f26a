// The substitution tables of the byte cipher (byte_cipher.h), and where they come from.
//
// A table set is three 256-entry tables: two permutations of the byte values (the first and
// second stage) and a reflector, a permutation that is its own inverse and maps no byte to
// itself. The cipher looks a byte up through both stages, reflects it and goes back through the
// inverses of the stages, so the same routine enciphers and deciphers.
//
// The system keeps two sets: one for the enciphered passwords of the settings files and one for
// the values of the lookup-cache database files. Each is prepared once per process, at first
// use, from key material built at run time. This module is the only place that knows the
// material: a value stored by another system can be read only with that system's tables, which
// replace a set here (FromTables) without touching the cipher or its callers.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace kivo {

using ByteTable = std::array<std::uint8_t, 256>;

struct CipherTables {
    ByteTable first;
    ByteTable second;
    ByteTable reflector;
    // Derived from the two stages, so going back costs one lookup each.
    ByteTable firstInverse;
    ByteTable secondInverse;
    // The whole substitution of each of the first 256 positions (the second counter still 0),
    // where most values end: one lookup per byte.
    std::array<ByteTable, 256> firstBlock;

    // A set from three given tables; none unless the stages are permutations and the reflector
    // is a permutation that is its own inverse without a fixed point.
    static std::optional<CipherTables> FromTables(const ByteTable& first, const ByteTable& second,
                                                  const ByteTable& reflector);
    // A set prepared from key material (the same material always gives the same tables).
    static CipherTables FromKeyMaterial(std::span<const std::uint8_t> material);
};

// The set of the enciphered passwords in the settings files.
const CipherTables& CredentialCipherTables();
// The set of the values stored in the lookup-cache database files.
const CipherTables& CacheCipherTables();

// One byte at the position given by the two counters: through both stages, across the
// reflector and back, so the same steps undo themselves.
inline std::uint8_t CipherByte(const CipherTables& tables, std::uint8_t byte, std::uint8_t first,
                               std::uint8_t second) {
    const std::uint8_t a = tables.first[static_cast<std::uint8_t>(byte + first)];
    const std::uint8_t b = tables.second[static_cast<std::uint8_t>(a + second)];
    const std::uint8_t r = tables.reflector[b];
    const auto back = static_cast<std::uint8_t>(tables.secondInverse[r] - second);
    return static_cast<std::uint8_t>(tables.firstInverse[back] - first);
}

}  // namespace kivo
