// The fuzz bodies: one function per parser that reads its input whole and checks what it can,
// trapping on a violated property. Each fuzz target (fuzz/<name>_fuzz.cc) calls one of them; the
// unit tests (tests/cpp/fuzz_regressions_test.cc) call them all over the corpora. The input is
// borrowed for the call; every function returns 0.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quenrith::fuzz {

int fuzz_blob(const std::uint8_t* data, std::size_t size);
// Decrypts with the AEAD it is linked with: blob_decode_fuzz links one that passes every tag.
int fuzz_blob_decode(const std::uint8_t* data, std::size_t size);
int fuzz_bmatrix(const std::uint8_t* data, std::size_t size);
int fuzz_ipc_reader(const std::uint8_t* data, std::size_t size);
int fuzz_masterkey(const std::uint8_t* data, std::size_t size);
int fuzz_metadata(const std::uint8_t* data, std::size_t size);
int fuzz_mr64(const std::uint8_t* data, std::size_t size);
int fuzz_normalize_path(const std::uint8_t* data, std::size_t size);
int fuzz_ocb_pieces(const std::uint8_t* data, std::size_t size);
int fuzz_private_key(const std::uint8_t* data, std::size_t size);
int fuzz_transfer_desc(const std::uint8_t* data, std::size_t size);
int fuzz_url(const std::uint8_t* data, std::size_t size);

}  // namespace quenrith::fuzz
