// SHA-256 of files, blocks and bytes through OpenSSL's EVP interface.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace orvane::hash {

std::string sha256_hex(const void *data, size_t size);

// The *_nogil functions touch no Python object, so callers may run them with
// the GIL released; they return 0 or an errno value instead of raising.
int sha256_file_nogil(const std::string &path, size_t chunk, std::string &hex_out);
// Digest of every successive `block_size` piece (the last one shorter), and of
// the whole file in the same pass. block_size 0 yields no blocks and reads nothing.
int sha256_blocks_nogil(const std::string &path, size_t block_size,
                        std::vector<std::string> &blocks_out, std::string *whole_out);

// GIL-holding wrappers: release the GIL while reading and raise Python's OSError
// (errno and file name as open() would give them) on failure.
std::string sha256_file(const std::string &path, size_t chunk = 65536);
std::vector<std::string> sha256_blocks(const std::string &path, size_t block_size,
                                       std::string *whole_out = nullptr);

}  // namespace orvane::hash
