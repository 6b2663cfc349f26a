// The system's reversible byte cipher and the text encodings built on it.
//
// Every byte is substituted through a table set (cipher_tables.h) at a position given by two
// running counters: the first advances by one per byte and wraps from 255 to 0, the second
// advances by one at each wrap of the first. The same routine enciphers and deciphers, and the
// output is as long as the input (it may hold zero bytes anywhere). Both counters start at 0 for
// every call, so each buffer is enciphered on its own.
//
// The settings files keep passwords as Base64 of the whole cipher output (the current form,
// KVLIBCryptSzEncrypt), in the credential table set.
#pragma once

#include <cstdint>
#include <span>

#include "corelib/cipher_tables.h"

// Enciphers (or deciphers) cbInput bytes into the output, whose capacity is iLen, with the
// credential tables. Returns cbInput, or -1: a missing buffer or a negative length
// (ERR_BAD_PARAMETERS), a capacity below the input length (ERR_NOT_ENOUGH_MEMORY; nothing is
// written).
int KIVOBufCrypt(const void* pInput, int cbInput, void* pOutput, int iLen);
// Enciphers a zero-terminated text: its bytes up to the terminating zero go through
// KIVOBufCrypt and a zero follows them. The text's length must be below the capacity. Returns
// the length, or -1 as KIVOBufCrypt.
int KIVOStrCrypt(const char* szInput, char* szOutput, int iLen);
// The current stored form of a text: its bytes enciphered in full and Base64-encoded. The
// capacity must hold (length + 2) / 3 * 4 + 1 bytes. Returns the output, or none:
// ERR_BAD_PARAMETERS for a missing argument, ERR_NOT_ENOUGH_MEMORY when the capacity is short
// (nothing is written).
char* KVLIBCryptSzEncrypt(const char* szPlainText, char* szOutput, int cbOutput);

namespace kivo {

// The routine with any table set. The output must be at least as long as the input; the two
// may be the same buffer.
void BufCrypt(const CipherTables& tables, std::span<const std::uint8_t> input,
              std::span<std::uint8_t> output);

}  // namespace kivo
