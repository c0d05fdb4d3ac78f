// SHA-256 of files and blocks: streaming reads, OpenSSL EVP, GIL released.
#include "core/hash.hpp"

#include "core/core.hpp"

#include <cerrno>
#include <fcntl.h>
#include <algorithm>
#include <memory>
#include <new>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvane::hash {
namespace {

constexpr size_t kPiece = 128 * 1024;

// OpenSSL's failures, raised once the GIL is back as hashlib raises them: a
// context that cannot be had is MemoryError, a failed digest step ValueError
// with OpenSSL's reason. Neither touches a Python object here.
[[noreturn]] void digest_failed() {
    char reason[256] = "digest failed";
    if (unsigned long code = ERR_get_error())
        ERR_error_string_n(code, reason, sizeof reason);
    ERR_clear_error();
    throw nb::value_error(reason);
}

// libcrypto reads the machine's OpenSSL configuration on first use unless told
// otherwise, and a configuration that activates a provider this build does not
// carry (a FIPS or site module, a module of another OpenSSL) leaves it no
// SHA-256 at all. A digest must not depend on that: libcrypto starts without
// the configuration, on its built-in implementations, and SHA-256 is fetched
// once. This libcrypto is linked in privately, so no other code shares it.
const EVP_MD *sha256_md() {
    static const EVP_MD *md = [] {
        OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
        return EVP_MD_fetch(nullptr, "SHA256", nullptr);
    }();
    return md;
}

struct MdCtx {
    EVP_MD_CTX *ctx;
    MdCtx() : ctx(EVP_MD_CTX_new()) {
        if (!ctx)
            throw std::bad_alloc();
    }
    MdCtx(const MdCtx &) = delete;
    MdCtx &operator=(const MdCtx &) = delete;
    ~MdCtx() { EVP_MD_CTX_free(ctx); }
    void init() {
        const EVP_MD *md = sha256_md();
        if (!md || EVP_DigestInit_ex(ctx, md, nullptr) != 1)
            digest_failed();
    }
    void update(const void *d, size_t n) {
        if (EVP_DigestUpdate(ctx, d, n) != 1)
            digest_failed();
    }
    std::string hex() {
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        if (EVP_DigestFinal_ex(ctx, md, &len) != 1)
            digest_failed();
        static const char digits[] = "0123456789abcdef";
        std::string out(len * 2, '0');
        for (unsigned int i = 0; i < len; ++i) {
            out[2 * i] = digits[md[i] >> 4];
            out[2 * i + 1] = digits[md[i] & 15];
        }
        return out;
    }
};

// The kernel's read-ahead hint; a refusal changes nothing but speed.
void sequential(int fd) { (void)posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL); }

}  // namespace

std::string sha256_hex(const void *data, size_t size) {
    MdCtx c;
    c.init();
    c.update(data, size);
    return c.hex();
}

int sha256_file_nogil(const std::string &path, size_t chunk, std::string &hex_out) {
    Fd f;
    if (int err = open_for_reading(path, f))
        return err;
    if (chunk == 0)
        chunk = 65536;
    sequential(f.fd);
    std::unique_ptr<char[]> buf(new char[chunk]);
    MdCtx c;
    c.init();
    for (size_t got = chunk; got == chunk;) {
        if (int err = read_full(f.fd, buf.get(), chunk, got))
            return err;
        c.update(buf.get(), got);
    }
    hex_out = c.hex();
    return 0;
}

int sha256_blocks_nogil(const std::string &path, size_t block_size,
                        std::vector<std::string> &blocks_out, std::string *whole_out) {
    Fd f;
    if (int err = open_for_reading(path, f))
        return err;
    blocks_out.clear();
    MdCtx whole, block;
    whole.init();
    if (block_size > 0) {
        sequential(f.fd);
        // Blocks are fed to the digests in pieces small enough to stay in the
        // CPU cache between the copy from the kernel and the hashing; a whole
        // block per read (up to 1 MiB) would be hashed from main memory.
        const size_t piece = std::min<size_t>(block_size, kPiece);
        std::unique_ptr<char[]> buf(new char[piece]);
        size_t in_block = 0;
        bool eof = false;
        while (!eof) {
            size_t want = std::min(piece, block_size - in_block);
            size_t got = 0;
            if (int err = read_full(f.fd, buf.get(), want, got))
                return err;
            eof = got < want;
            if (got > 0) {
                if (in_block == 0)
                    block.init();
                block.update(buf.get(), got);
                // The whole-file digest is a second pass over the bytes; only
                // pay for it when the caller asked for it.
                if (whole_out)
                    whole.update(buf.get(), got);
                in_block += got;
            }
            if (in_block == block_size || (eof && in_block > 0)) {
                blocks_out.push_back(block.hex());
                in_block = 0;
            }
        }
    }
    if (whole_out)
        *whole_out = whole.hex();
    return 0;
}

std::string sha256_file(const std::string &path, size_t chunk) {
    std::string out;
    int err;
    {
        nb::gil_scoped_release release;
        err = sha256_file_nogil(path, chunk, out);
    }
    if (err)
        raise_os_error(err, path);
    return out;
}

std::vector<std::string> sha256_blocks(const std::string &path, size_t block_size,
                                       std::string *whole_out) {
    std::vector<std::string> out;
    int err;
    {
        nb::gil_scoped_release release;
        err = sha256_blocks_nogil(path, block_size, out, whole_out);
    }
    if (err)
        raise_os_error(err, path);
    return out;
}

}  // namespace orvane::hash
