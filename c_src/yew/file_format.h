// The layout of a store file, shared by save/2,3 and load/1,2.
//
//   header   magic (8 bytes), format version (u32), flags (u32, 0), file id
//            (u64), reserved (u32, 0), checksum of the 28 bytes before (u32)
//   blocks   each a block header, payload length (u32), payload checksum
//            (u32) and header checksum (u32), then the payload: whole
//            records, never split between blocks
//   trailer  a block header of length 0, the node count (u64), and the
//            checksum of the whole (u32)
//
// The first block starts with the store's options; then come the nodes in
// pre-order, each a record: flags (one byte: value, default value, sort
// order, index), the number of children (varint), the key and, with the
// value flag, the value, each a varint length and the term's external
// format. A block's header checksum covers its length and payload checksum
// seeded with the file id and the block's offset, so a block moved within
// the file or taken from another file fails it; the checksum of the whole
// runs over every block header and the node count. Numbers are little-
// endian. Checksums are CRC-32C.
#pragma once

#include <erl_nif.h>

#include <cstddef>
#include <cstdint>

namespace file_format {

constexpr unsigned char MAGIC[8] = {0x89, 'Y', 'E', 'W', '\r', '\n', 0x1a, '\n'};
constexpr uint32_t VERSION = 1;
constexpr size_t HEADER_SIZE = 32;
constexpr size_t BLOCK_HEADER_SIZE = 12;
constexpr size_t TRAILER_SIZE = BLOCK_HEADER_SIZE + 12;
// A block's payload is at most this, unless one record alone is longer.
constexpr size_t BLOCK_PAYLOAD = 64 * 1024;

// A node record's flags.
constexpr unsigned F_VALUE = 1;        // a value follows the key
constexpr unsigned F_DEFAULT = 2;      // the value is the store's default term (not written)
constexpr unsigned F_ORDER_SHIFT = 2;  // two bits: the sort order code
constexpr unsigned F_INDEXED = 16;     // the node has an index
constexpr unsigned F_KNOWN = 31;

// CRC-32C (Castagnoli), continued from crc (0 to start).
uint32_t crc32c(uint32_t crc, const void* data, size_t n);

inline void put32(unsigned char* p, uint32_t v) {
    for (int i = 0; i < 4; i++) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
inline void put64(unsigned char* p, uint64_t v) {
    for (int i = 0; i < 8; i++) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
inline uint32_t get32(const unsigned char* p) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; i--) v = (v << 8) | p[i];
    return v;
}
inline uint64_t get64(const unsigned char* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--) v = (v << 8) | p[i];
    return v;
}

// Unsigned LEB128: at most 10 bytes.
constexpr size_t VARINT_MAX = 10;
inline size_t put_varint(unsigned char* p, uint64_t v) {
    size_t n = 0;
    while (v >= 0x80) {
        p[n++] = static_cast<unsigned char>(v | 0x80);
        v >>= 7;
    }
    p[n++] = static_cast<unsigned char>(v);
    return n;
}
// Reads a varint from [*p, end); false when it runs past end or is too long.
inline bool get_varint(const unsigned char** p, const unsigned char* end, uint64_t* v) {
    uint64_t r = 0;
    for (unsigned shift = 0; shift < 64 && *p < end; shift += 7) {
        unsigned char b = *(*p)++;
        r |= uint64_t{b & 0x7fu} << shift;
        if (!(b & 0x80)) {
            *v = r;
            return true;
        }
    }
    return false;
}

// The header checksum of the block at offset with this length and payload
// checksum.
uint32_t block_header_crc(uint64_t file_id, uint64_t offset, uint32_t length, uint32_t payload_crc);

}  // namespace file_format

// {error, Posix}: the file module's name for an errno value.
ERL_NIF_TERM file_error(ErlNifEnv* env, int err);
