// SHA-256 of files and blocks: streaming reads, OpenSSL EVP, GIL released.
#include "core/hash.hpp"

#include "core/core.hpp"

#include <cerrno>
#include <fcntl.h>
#include <algorithm>
#include <memory>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvane::hash {
namespace {

constexpr size_t kPiece = 128 * 1024;

struct MdCtx {
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    ~MdCtx() { EVP_MD_CTX_free(ctx); }
    void init() { EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr); }
    void update(const void *d, size_t n) { EVP_DigestUpdate(ctx, d, n); }
    std::string hex() {
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        EVP_DigestFinal_ex(ctx, md, &len);
        static const char digits[] = "0123456789abcdef";
        std::string out(len * 2, '0');
        for (unsigned int i = 0; i < len; ++i) {
            out[2 * i] = digits[md[i] >> 4];
            out[2 * i + 1] = digits[md[i] & 15];
        }
        return out;
    }
};

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0)
            ::close(fd);
    }
};

// Python's open() refuses folders with EISDIR even though open(2) accepts them.
int open_for_reading(const std::string &path, Fd &f) {
    f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (f.fd < 0)
        return errno;
    struct stat st;
    if (fstat(f.fd, &st) == 0 && S_ISDIR(st.st_mode))
        return EISDIR;
    return 0;
}

// Fills buf up to `want` bytes unless the file ends first, as a buffered read does.
int read_full(int fd, char *buf, size_t want, size_t &got) {
    got = 0;
    while (got < want) {
        ssize_t n = ::read(fd, buf + got, want - got);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        if (n == 0)
            break;
        got += (size_t)n;
    }
    return 0;
}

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
    posix_fadvise(f.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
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
        posix_fadvise(f.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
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
