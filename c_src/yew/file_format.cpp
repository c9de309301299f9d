// The store file's checksum, and file errors as the file module names them.
#include "file_format.h"

#include <array>
#include <cerrno>

namespace file_format {

namespace {

// Slicing by eight: table k gives the CRC of a byte followed by k zero
// bytes, so eight bytes are folded in per step.
constexpr uint32_t POLY = 0x82F63B78;  // CRC-32C, reflected

// Evaluated at compile time. Table 0 holds the CRC of each single byte, worked out bit by bit:
// 0x80 shifts down to 1 in seven steps, and the eighth drops that bit and leaves POLY.
constexpr std::array<std::array<uint32_t, 256>, 8> make_tables() {
    std::array<std::array<uint32_t, 256>, 8> t{};
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t c = i;
        // 0u - (c & 1) is all ones when the low bit is set and zero otherwise, so POLY is folded
        // in without a branch.
        for (int k = 0; k < 8; k++) c = (c >> 1) ^ (POLY & (0u - (c & 1)));
        t[0][i] = c;
    }
    // Each entry runs the one from table k - 1 through one more zero byte, so table 0 must be
    // complete and k must ascend.
    for (uint32_t i = 0; i < 256; i++)
        for (int k = 1; k < 8; k++) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xff];
    return t;
}
constexpr auto TABLES = make_tables();

}  // namespace

// Inverting on entry and exit cancels out between calls, so data may be summed in pieces; with n
// of 0, crc comes back unchanged.
uint32_t crc32c(uint32_t crc, const void* data, size_t n) {
    const auto* p = static_cast<const unsigned char*>(data);
    uint32_t c = ~crc;
    for (; n >= 8; n -= 8, p += 8) {
        // The state overlaps only the first four bytes. The first byte has seven after it, hence
        // table 7; the last has none, hence table 0.
        uint32_t lo = c ^ get32(p);
        uint32_t hi = get32(p + 4);
        c = TABLES[7][lo & 0xff] ^ TABLES[6][(lo >> 8) & 0xff] ^ TABLES[5][(lo >> 16) & 0xff] ^ TABLES[4][lo >> 24] ^
            TABLES[3][hi & 0xff] ^ TABLES[2][(hi >> 8) & 0xff] ^ TABLES[1][(hi >> 16) & 0xff] ^ TABLES[0][hi >> 24];
    }
    for (; n; n--, p++) c = (c >> 8) ^ TABLES[0][(c ^ *p) & 0xff];
    return ~c;
}

uint32_t block_header_crc(uint64_t file_id, uint64_t offset, uint32_t length, uint32_t payload_crc) {
    unsigned char b[24];
    put64(b, file_id);
    put64(b + 8, offset);
    put32(b + 16, length);
    put32(b + 20, payload_crc);
    return crc32c(0, b, sizeof b);
}

}  // namespace file_format

ERL_NIF_TERM file_error(ErlNifEnv* env, int err) {
    struct name {
        int err;
        const char* atom;
    };
    static constexpr name NAMES[] = {
        {ENOENT, "enoent"},   {EACCES, "eacces"}, {EISDIR, "eisdir"},   {ENOTDIR, "enotdir"},
        {ENOSPC, "enospc"},   {EROFS, "erofs"},   {EEXIST, "eexist"},   {EMFILE, "emfile"},
        {ENFILE, "enfile"},   {EIO, "eio"},       {ELOOP, "eloop"},     {ENAMETOOLONG, "enametoolong"},
        {EFBIG, "efbig"},     {EDQUOT, "edquot"}, {EPERM, "eperm"},     {EXDEV, "exdev"},
        {EBUSY, "ebusy"},     {EINVAL, "einval"}, {ENOMEM, "enomem"},   {EAGAIN, "eagain"},
    };
    // Kept for an errno not in NAMES, giving {error, {errno, N}}; a listed one such as ENOENT
    // gives {error, enoent}.
    ERL_NIF_TERM reason = enif_make_tuple2(env, enif_make_atom(env, "errno"), enif_make_int(env, err));
    for (const name& n : NAMES)
        if (n.err == err) reason = enif_make_atom(env, n.atom);
    return enif_make_tuple2(env, enif_make_atom(env, "error"), reason);
}
