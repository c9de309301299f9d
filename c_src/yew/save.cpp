// save/2,3: the tree at a target written to a file, as one snapshot taken
// under the store's shared lock. The file is written beside its name under
// a temporary name, synced and renamed over it, so that a crash leaves the
// old file or the new one; blocks go out as they fill, so memory stays at
// one block's buffer whatever the tree.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "../node/build.h"
#include "../store/atoms.h"
#include "file_format.h"
#include "file_name.h"
#include "nifs.h"
#include "options.h"
#include "paths.h"

using namespace file_format;

namespace {

// A term in the external format: small integers and plain atoms are
// written here, without a binary of the runtime's; others through it.
class encoded_term {
public:
    encoded_term() = default;
    encoded_term(const encoded_term&) = delete;
    encoded_term& operator=(const encoded_term&) = delete;
    ~encoded_term() {
        if (bin_.data) enif_release_binary(&bin_);
    }

    bool encode(ErlNifEnv* env, ERL_NIF_TERM t) {
        ErlNifSInt64 i;
        if (is_immediate(t) && enif_get_int64(env, t, &i)) return small_integer(i);
        if (enif_is_atom(env, t) && plain_atom(env, t)) return true;
        if (!enif_term_to_binary(env, t, &bin_)) return false;
        data_ = bin_.data;
        size_ = bin_.size;
        return true;
    }
    const unsigned char* data() const { return data_; }
    size_t size() const { return size_; }

private:
    bool small_integer(ErlNifSInt64 i) {
        small_[0] = 131;
        if (i >= 0 && i < 256) {
            small_[1] = 97;
            small_[2] = static_cast<unsigned char>(i);
            return done(3);
        }
        if (i >= INT32_MIN && i <= INT32_MAX) {
            small_[1] = 98;
            for (int k = 0; k < 4; k++) small_[2 + k] = static_cast<unsigned char>(static_cast<uint32_t>(i) >> (24 - 8 * k));
            return done(6);
        }
        uint64_t m = i < 0 ? 0 - static_cast<uint64_t>(i) : static_cast<uint64_t>(i);
        small_[1] = 110;
        small_[3] = i < 0;
        size_t n = 0;
        for (; m; m >>= 8) small_[4 + n++] = static_cast<unsigned char>(m);
        small_[2] = static_cast<unsigned char>(n);
        return done(4 + n);
    }
    // An atom of ASCII characters, as SMALL_ATOM_UTF8_EXT.
    bool plain_atom(ErlNifEnv* env, ERL_NIF_TERM t) {
        char text[256];
        int n = enif_get_atom(env, t, text, sizeof text, ERL_NIF_LATIN1);
        if (n <= 0) return false;
        for (int k = 0; k < n - 1; k++)
            if (static_cast<unsigned char>(text[k]) >= 0x80) return false;
        small_[0] = 131;
        small_[1] = 119;
        small_[2] = static_cast<unsigned char>(n - 1);
        std::memcpy(small_ + 3, text, static_cast<size_t>(n - 1));
        return done(static_cast<size_t>(n - 1) + 3);
    }
    bool done(size_t n) {
        data_ = small_;
        size_ = n;
        return true;
    }

    unsigned char small_[3 + 256];
    ErlNifBinary bin_{};
    const unsigned char* data_ = nullptr;
    size_t size_ = 0;
};

// A piece of a record.
struct piece {
    const unsigned char* data;
    size_t size;
};

// A fresh number for each file, so that blocks of another file do not pass
// as this one's.
uint64_t new_file_id() {
    static std::atomic<uint64_t> counter{0};
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    uint64_t x = (uint64_t(ts.tv_sec) << 30) ^ uint64_t(ts.tv_nsec) ^ (uint64_t(getpid()) << 48) ^
                 (counter.fetch_add(1, std::memory_order_relaxed) * 0x9E3779B97F4A7C15ull);
    // splitmix64's finaliser
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// The file being written: blocks of whole records out of one buffer, the
// header of each written with its payload in one write.
class block_writer {
public:
    block_writer() = default;
    block_writer(const block_writer&) = delete;
    block_writer& operator=(const block_writer&) = delete;
    ~block_writer() {
        if (fd_ >= 0) close(fd_);
        if (*tmp_) unlink(tmp_);
        if (buf_) enif_free(buf_);
    }

    // Creates the temporary file beside dest.
    bool open(const char* dest) {
        static std::atomic<unsigned> serial{0};
        int n = std::snprintf(tmp_, sizeof tmp_, "%s.tmp-%ld-%u", dest, static_cast<long>(getpid()),
                              serial.fetch_add(1, std::memory_order_relaxed));
        if (n < 0 || size_t(n) >= PATH_MAX) {
            tmp_[0] = '\0';
            return fail(ENAMETOOLONG);
        }
        fd_ = ::open(tmp_, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd_ < 0) {
            tmp_[0] = '\0';
            return fail(errno);
        }
        buf_ = static_cast<unsigned char*>(enif_alloc(BLOCK_HEADER_SIZE + BLOCK_PAYLOAD));
        if (!buf_) return fail(ENOMEM);
        id_ = new_file_id();
        unsigned char h[HEADER_SIZE] = {};
        std::memcpy(h, MAGIC, sizeof MAGIC);
        put32(h + 8, VERSION);
        put64(h + 16, id_);
        put32(h + 28, crc32c(0, h, 28));
        whole_ = get32(h + 28);
        return raw_write(h, sizeof h);
    }

    // A record of the given pieces, in the current block when it fits, else
    // in the next one; a record longer than a block is a block of its own.
    bool record(const piece* pieces, size_t n) {
        size_t total = 0;
        for (size_t i = 0; i < n; i++) total += pieces[i].size;
        if (used_ + total > BLOCK_PAYLOAD && !flush()) return false;
        if (total > BLOCK_PAYLOAD) return own_block(pieces, n, total);
        for (size_t i = 0; i < n; i++) {
            std::memcpy(buf_ + BLOCK_HEADER_SIZE + used_, pieces[i].data, pieces[i].size);
            used_ += pieces[i].size;
        }
        return true;
    }

    // The last block and the trailer.
    bool finish(uint64_t nodes) {
        if (!flush()) return false;
        unsigned char t[TRAILER_SIZE];
        block_header(t, 0, 0);
        put64(t + BLOCK_HEADER_SIZE, nodes);
        whole_ = crc32c(whole_, t + BLOCK_HEADER_SIZE, 8);
        put32(t + BLOCK_HEADER_SIZE + 8, whole_);
        return raw_write(t, sizeof t);
    }

    // Synced (when asked), closed and renamed over dest, whose directory is
    // synced then too.
    bool commit(const char* dest, bool sync) {
        if (sync && fsync(fd_) != 0) return fail(errno);
        int fd = fd_;
        fd_ = -1;
        if (close(fd) != 0) return fail(errno);
        if (rename(tmp_, dest) != 0) return fail(errno);
        tmp_[0] = '\0';
        if (sync) sync_directory(dest);
        return true;
    }

    bool fail(int err) {
        if (!err_) err_ = err;
        return false;
    }
    int error() const { return err_; }

private:
    void block_header(unsigned char* h, uint32_t length, uint32_t payload_crc) {
        put32(h, length);
        put32(h + 4, payload_crc);
        put32(h + 8, block_header_crc(id_, offset_, length, payload_crc));
        whole_ = crc32c(whole_, h, BLOCK_HEADER_SIZE);
    }

    bool flush() {
        if (!used_) return true;
        block_header(buf_, uint32_t(used_), crc32c(0, buf_ + BLOCK_HEADER_SIZE, used_));
        size_t n = BLOCK_HEADER_SIZE + used_;
        used_ = 0;
        return raw_write(buf_, n);
    }

    bool own_block(const piece* pieces, size_t n, size_t total) {
        if (total > UINT32_MAX) return fail(EFBIG);
        uint32_t crc = 0;
        for (size_t i = 0; i < n; i++) crc = crc32c(crc, pieces[i].data, pieces[i].size);
        unsigned char h[BLOCK_HEADER_SIZE];
        block_header(h, uint32_t(total), crc);
        if (!raw_write(h, sizeof h)) return false;
        for (size_t i = 0; i < n; i++)
            if (!raw_write(pieces[i].data, pieces[i].size)) return false;
        return true;
    }

    bool raw_write(const unsigned char* p, size_t n) {
        offset_ += n;
        while (n) {
            ssize_t w = ::write(fd_, p, n);
            if (w < 0) {
                if (errno == EINTR) continue;
                return fail(errno);
            }
            p += w;
            n -= size_t(w);
        }
        return true;
    }

    // The rename is durable once the directory that holds the name is.
    static void sync_directory(const char* path) {
        char dir[PATH_MAX];
        const char* slash = std::strrchr(path, '/');
        if (!slash) {
            std::strcpy(dir, ".");
        } else {
            size_t n = slash == path ? 1 : size_t(slash - path);
            std::memcpy(dir, path, n);
            dir[n] = '\0';
        }
        int fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return;
        (void)fsync(fd);
        close(fd);
    }

    int fd_ = -1;
    char tmp_[PATH_MAX + 64] = "";
    unsigned char* buf_ = nullptr;
    size_t used_ = 0;
    uint64_t offset_ = 0;
    uint64_t id_ = 0;
    uint32_t whole_ = 0;
    int err_ = 0;
};

// A length-prefixed term as two pieces: the varint, then the bytes.
struct term_pieces {
    encoded_term term;
    unsigned char len[VARINT_MAX];
    bool encode(ErlNifEnv* env, ERL_NIF_TERM t, piece* out) {
        if (!term.encode(env, t)) return false;
        out[0] = {len, put_varint(len, term.size())};
        out[1] = {term.data(), term.size()};
        return true;
    }
};

// The options record: allocator, auto_index, auto_gc, the default term.
bool write_options(ErlNifEnv* env, block_writer& w, const yew_root* store) {
    term_pieces alloc, dflt;
    unsigned char nums[VARINT_MAX + 2];
    piece p[5];
    if (!alloc.encode(env, store->allocator->name, p)) return w.fail(ENOMEM);
    size_t n = put_varint(nums, store->auto_index);
    nums[n++] = store->auto_gc;
    nums[n++] = store->default_term != YEW_NONE;
    p[2] = {nums, n};
    size_t count = 3;
    if (store->default_term != YEW_NONE) {
        if (!dflt.encode(env, store->default_term, p + 3)) return w.fail(ENOMEM);
        count = 5;
    }
    return w.record(p, count);
}

// One node's record.
bool write_node(ErlNifEnv* env, block_writer& w, const yew_root* store, const node* n) {
    built_node d = built_node_of(n);
    ERL_NIF_TERM v = node_value(n);
    bool is_default = v != YEW_NONE && v == store->default_term;
    bool has_value = v != YEW_NONE && !is_default;
    unsigned char head[1 + VARINT_MAX];
    head[0] = static_cast<unsigned char>((has_value ? F_VALUE : 0) | (is_default ? F_DEFAULT : 0) |
                                         (d.order << F_ORDER_SHIFT) | (d.indexed ? F_INDEXED : 0));
    piece p[5];
    p[0] = {head, 1 + put_varint(head + 1, d.children)};
    term_pieces key, value;
    if (!key.encode(env, n->key, p + 1) || (has_value && !value.encode(env, v, p + 3))) return w.fail(ENOMEM);
    return w.record(p, has_value ? 5 : 3);
}

bool parse_save_options(ErlNifEnv* env, ERL_NIF_TERM list, bool* sync) {
    *sync = true;
    ERL_NIF_TERM sync_atom = enif_make_atom(env, "sync");
    return read_options(env, list, [&](int arity, const ERL_NIF_TERM* kv) {
        if (arity != 2 || kv[0] != sync_atom || (kv[1] != atom_true && kv[1] != atom_false)) return false;
        *sync = kv[1] == atom_true;
        return true;
    });
}

}  // namespace

// File work: always on a dirty scheduler.
YEW_NIF(nif_save) {
    file_name name;
    bool sync;
    if (!name.read(env, argv[1]) || !parse_save_options(env, argc == 3 ? argv[2] : enif_make_list(env, 0), &sync))
        return enif_make_badarg(env);
    if (must_go_dirty(true)) return continue_dirty(env);
    block_writer w;
    {
        resolved r;
        ERL_NIF_TERM failed;
        if (unresolved(env, resolve_node(env, argv[0], enif_make_list(env, 0), lock_mode::shared, r), atom_not_found,
                       &failed))
            return failed;
        r.release_cursor();
        r.lock.begin_snapshot();
        if (!w.open(name.c_str())) return file_error(env, w.error());
        uint64_t nodes = 0;
        bool ok = write_options(env, w, r.store);
        node_preorder(r.n, [&](node* n, size_t) {
            if (ok) ok = write_node(env, w, r.store, n);
            nodes++;
        });
        if (!ok || !w.finish(nodes)) return file_error(env, w.error());
    }
    if (!w.commit(name.c_str(), sync)) return file_error(env, w.error());
    return atom_ok;
}
