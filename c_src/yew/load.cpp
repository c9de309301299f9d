// load/1,2: a store built from a file that save/2,3 wrote, or a subtree
// built from one below a node of an existing store. Every block is checked
// before a term of it is read, and nothing is shown to anyone until the
// whole file has been read and checked: a bad file gives {error, Reason}
// and leaves no store, and no node, behind.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "../node/build.h"
#include "../store/atoms.h"
#include "../store/term_size.h"
#include "auto_gc.h"
#include "file_format.h"
#include "file_name.h"
#include "nifs.h"
#include "options.h"
#include "paths.h"
#include "watch.h"
#include "resources.h"
#include "root.h"

using namespace file_format;

namespace {

// Why a load failed.
struct load_error {
    enum kind_t { NONE, POSIX, NOT_OURS, VERSION, TRUNCATED, CHECKSUM, UNSAFE } kind = NONE;
    int err = 0;
    uint64_t at = 0;  // the offset of the block (checksum, unsafe), or the version

    ERL_NIF_TERM term(ErlNifEnv* env) const {
        ERL_NIF_TERM reason;
        switch (kind) {
            case POSIX:
                return file_error(env, err);
            case NOT_OURS:
                reason = enif_make_atom(env, "not_a_yew_file");
                break;
            case VERSION:
                reason = enif_make_tuple2(env, enif_make_atom(env, "unsupported_version"), enif_make_uint64(env, at));
                break;
            case TRUNCATED:
                reason = enif_make_atom(env, "truncated");
                break;
            case UNSAFE:
                reason = enif_make_tuple2(env, enif_make_atom(env, "unsafe_term"), enif_make_uint64(env, at));
                break;
            default:
                reason = enif_make_tuple2(env, enif_make_atom(env, "bad_checksum"), enif_make_uint64(env, at));
                break;
        }
        return enif_make_tuple2(env, enif_make_atom(env, "error"), reason);
    }
};

// The file, read block by block: each block's header and payload checked
// before its payload is handed out.
class block_reader {
public:
    explicit block_reader(load_error& e) : e_(e) {}
    block_reader(const block_reader&) = delete;
    block_reader& operator=(const block_reader&) = delete;
    ~block_reader() {
        if (fd_ >= 0) close(fd_);
        if (buf_) enif_free(buf_);
    }

    bool open(const char* path) {
        fd_ = ::open(path, O_RDONLY | O_CLOEXEC);
        struct stat st;
        if (fd_ < 0 || fstat(fd_, &st) != 0) return posix(errno);
        if (S_ISDIR(st.st_mode)) return posix(EISDIR);
        size_ = uint64_t(st.st_size);
        return header();
    }

    // The next block's payload in [*p, *end); false at the trailer (trailer()
    // tells) or on an error (e_ tells).
    bool next(const unsigned char** p, const unsigned char** end) {
        block_at_ = pos_;
        unsigned char h[BLOCK_HEADER_SIZE];
        if (!read_exact(h, sizeof h)) return false;
        uint32_t len = get32(h), crc = get32(h + 4);
        if (block_header_crc(id_, block_at_, len, crc) != get32(h + 8)) return checksum(block_at_);
        whole_ = crc32c(whole_, h, sizeof h);
        if (len == 0) {
            at_trailer_ = true;
            return false;
        }
        if (pos_ > size_ || len > size_ - pos_) return truncated();  // past the size the file had when opened
        if (len > cap_) {
            if (buf_) enif_free(buf_);
            buf_ = static_cast<unsigned char*>(enif_alloc(len));
            cap_ = buf_ ? len : 0;
            if (!buf_) return posix(ENOMEM);
        }
        if (!read_exact(buf_, len)) return false;
        if (crc32c(0, buf_, len) != crc) return checksum(block_at_);
        *p = buf_;
        *end = buf_ + len;
        return true;
    }

    // After next() stopped at the trailer: the node count and the checksum
    // of the whole, and nothing after them.
    bool trailer(uint64_t nodes) {
        if (!at_trailer_) return false;
        unsigned char t[12];
        if (!read_exact(t, sizeof t)) return false;
        whole_ = crc32c(whole_, t, 8);
        if (whole_ != get32(t + 8) || get64(t) != nodes) return checksum(block_at_);
        unsigned char extra;
        ssize_t r = ::read(fd_, &extra, 1);
        if (r != 0) return r < 0 ? posix(errno) : checksum(pos_);
        return true;
    }
    bool at_trailer() const { return at_trailer_; }
    uint64_t block_offset() const { return block_at_; }
    bool checksum(uint64_t at) { return fail(load_error::CHECKSUM, at); }

private:
    bool header() {
        unsigned char h[HEADER_SIZE];
        size_t got;
        if (!read_some(h, sizeof h, &got)) return false;
        // A file cut inside the magic word is ours, cut short.
        size_t magic = got < sizeof MAGIC ? got : sizeof MAGIC;
        if (std::memcmp(h, MAGIC, magic) != 0) return fail(load_error::NOT_OURS, 0);
        if (got < 12) return truncated();
        uint32_t version = get32(h + 8);
        if (version > VERSION) return fail(load_error::VERSION, version);
        if (got < sizeof h) return truncated();
        if (crc32c(0, h, 28) != get32(h + 28)) return checksum(0);
        if (version != VERSION || get32(h + 12) != 0) return fail(load_error::NOT_OURS, 0);
        id_ = get64(h + 16);
        whole_ = get32(h + 28);
        return true;
    }

    bool read_some(unsigned char* p, size_t n, size_t* got) {
        *got = 0;
        while (*got < n) {
            ssize_t r = ::read(fd_, p + *got, n - *got);
            if (r < 0) {
                if (errno == EINTR) continue;
                return posix(errno);
            }
            if (r == 0) break;
            *got += size_t(r);
        }
        pos_ += *got;
        return true;
    }
    bool read_exact(unsigned char* p, size_t n) {
        size_t got;
        if (!read_some(p, n, &got)) return false;
        return got == n || truncated();
    }

    bool posix(int err) {
        e_.err = err;
        return fail(load_error::POSIX, 0);
    }
    bool truncated() { return fail(load_error::TRUNCATED, 0); }
    bool fail(load_error::kind_t k, uint64_t at) {
        if (e_.kind == load_error::NONE) {
            e_.kind = k;
            e_.at = at;
        }
        return false;
    }

    load_error& e_;
    int fd_ = -1;
    uint64_t size_ = 0;
    uint64_t pos_ = 0;
    uint64_t id_ = 0;
    uint64_t block_at_ = 0;
    uint32_t whole_ = 0;
    bool at_trailer_ = false;
    unsigned char* buf_ = nullptr;
    size_t cap_ = 0;
};

// One term from [*p, end) into env: small integers and plain atoms read
// here, others by the runtime; the whole length must be one term.
enum class decoded { ok, bad, unsafe };
decoded decode_term(ErlNifEnv* env, const unsigned char** p, const unsigned char* end, bool safe, ERL_NIF_TERM* t) {
    uint64_t len;
    if (!get_varint(p, end, &len) || len > uint64_t(end - *p) || len < 2) return decoded::bad;
    const unsigned char* d = *p;
    *p += len;
    if (d[0] == 131) {
        if (d[1] == 97 && len == 3) {
            *t = enif_make_int(env, d[2]);
            return decoded::ok;
        }
        if (d[1] == 98 && len == 6) {
            uint32_t v = (uint32_t(d[2]) << 24) | (uint32_t(d[3]) << 16) | (uint32_t(d[4]) << 8) | d[5];
            *t = enif_make_int(env, static_cast<int32_t>(v));
            return decoded::ok;
        }
        if (d[1] == 110 && len >= 4 && d[2] <= 8 && len == 4u + d[2] && d[3] <= 1) {
            uint64_t m = 0;
            for (int k = d[2] - 1; k >= 0; k--) m = (m << 8) | d[4 + k];
            if (d[3] == 0 && m <= uint64_t(INT64_MAX)) {
                *t = enif_make_int64(env, ErlNifSInt64(m));
                return decoded::ok;
            }
            if (d[3] == 1 && m <= uint64_t(INT64_MAX) + 1) {
                *t = enif_make_int64(env, ErlNifSInt64(0 - m));
                return decoded::ok;
            }
        }
        if (d[1] == 119 && len >= 3 && len == 3u + d[2]) {
            bool ascii = true;
            for (uint64_t k = 3; k < len && ascii; k++) ascii = d[k] < 0x80;
            if (ascii) {
                const char* text = reinterpret_cast<const char*>(d + 3);
                if (!safe) {
                    *t = enif_make_atom_len(env, text, d[2]);
                    return decoded::ok;
                }
                return enif_make_existing_atom_len(env, text, d[2], t, ERL_NIF_LATIN1) ? decoded::ok
                                                                                        : decoded::unsafe;
            }
        }
    }
    if (enif_binary_to_term(env, d, len, t, safe ? ERL_NIF_BIN2TERM_SAFE : 0) == len) return decoded::ok;
    return safe ? decoded::unsafe : decoded::bad;
}

struct load_options {
    store_options store;
    bool safe = false;
    ERL_NIF_TERM into_target = YEW_NONE;
    ERL_NIF_TERM into_path = YEW_NONE;
};

bool parse_load_options(ErlNifEnv* env, ERL_NIF_TERM list, load_options* o) {
    ERL_NIF_TERM into = enif_make_atom(env, "into"), safe = enif_make_atom(env, "safe");
    bool ok = read_options(env, list, [&](int arity, const ERL_NIF_TERM* kv) {
        unsigned n;
        if (arity == 3 && kv[0] == into) {
            o->into_target = kv[1];
            o->into_path = kv[2];
            return get_root(env, kv[1]) && enif_get_list_length(env, kv[2], &n);
        }
        if (arity == 2 && kv[0] == safe) {
            o->safe = kv[1] == atom_true;
            return kv[1] == atom_true || kv[1] == atom_false;
        }
        return arity == 2 && read_store_option(env, kv, &o->store);
    });
    return ok && (!(o->store.given & store_options::ALLOCATOR) || find_allocator(o->store.allocator));
}

// A store built on this thread before anyone else could see it, handed on
// through its lock: taking and giving back the lock orders every write of
// the build before whoever takes it next (a call on another thread, the
// destructor, which the runtime may run elsewhere), in a way the thread
// sanitizer sees too. The lock is free, so this never waits.
void hand_on(yew_root* store) {
    store_lock l;
    if (!l.try_acquire(store_lock_of(store), lock_mode::exclusive)) l.acquire(store_lock_of(store), lock_mode::exclusive);
}

// The reading of one file into a new store.
class loader {
public:
    loader(ErlNifEnv* env, const load_options& o, load_error& e) : env_(env), o_(o), e_(e), in_(e) {
        scratch_ = enif_alloc_env();
    }
    loader(const loader&) = delete;
    loader& operator=(const loader&) = delete;
    ~loader() {
        enif_free_env(scratch_);
        if (!store_) return;
        hand_on(store_);
        enif_release_resource(store_);
    }

    // The store, whose reference the caller takes over; null on an error.
    yew_root* run(const char* path) {
        if (!in_.open(path) || !block() || !options()) return nullptr;
        subtree_builder b(store_->env, store_, store_->top);
        if (!node_record(b, true)) return nullptr;
        while (b.wants_more())
            if (!node_record(b, false)) return nullptr;
        const unsigned char *p, *end;
        // Nothing but the trailer after the last node.
        if (p_ != end_ || in_.next(&p, &end)) {
            bad();
            return nullptr;
        }
        if (!in_.trailer(b.nodes())) return nullptr;
        yew_root* s = store_;
        store_ = nullptr;
        hand_on(s);
        return s;
    }

private:
    // The next block when the current one is used up.
    bool block() {
        if (p_ != end_) return true;
        if (in_.next(&p_, &end_)) return true;
        if (in_.at_trailer()) bad();  // the records ended early
        return false;
    }
    // A record that does not read as save/2,3 writes them, in a block whose
    // checksums hold (only a made-up file has one).
    bool bad() { return in_.checksum(in_.block_offset()); }
    bool term(ErlNifEnv* env, ERL_NIF_TERM* t) {
        switch (decode_term(env, &p_, end_, o_.safe, t)) {
            case decoded::ok:
                return true;
            case decoded::unsafe:
                e_.kind = load_error::UNSAFE;
                e_.at = in_.block_offset();
                return false;
            default:
                bad();
                return false;
        }
    }

    // The options record, and the new store made with them (overridden by
    // the caller's).
    bool options() {
        store_options s;
        uint64_t auto_index;
        if (!term(scratch_, &s.allocator) || !get_varint(&p_, end_, &auto_index) || auto_index > UINT32_MAX ||
            end_ - p_ < 2 || p_[0] > 1 || p_[1] > 1)
            return bad();
        s.auto_index = uint32_t(auto_index);
        s.auto_gc = p_[0];
        bool has_default = p_[1];
        p_ += 2;
        if (has_default && !term(scratch_, &file_default_)) return false;
        s.default_term = file_default_;
        // A store of an allocator this build does not have is made with the
        // default one.
        if (!find_allocator(s.allocator)) s.allocator = enif_make_atom(env_, "default");
        const store_options& mine = o_.store;
        if (mine.given & store_options::ALLOCATOR) s.allocator = mine.allocator;
        if (mine.given & store_options::DEFAULT_TERM) s.default_term = mine.default_term;
        if (mine.given & store_options::AUTO_INDEX) s.auto_index = mine.auto_index;
        if (mine.given & store_options::AUTO_GC) s.auto_gc = mine.auto_gc;
        store_ = store_create(env_, s);
        if (!store_) return bad();
        return true;
    }

    // A term stored in the new store: made in its environment and counted.
    bool stored(ERL_NIF_TERM* t) {
        if (!term(store_->env, t)) return false;
        if (!is_immediate(*t)) store_->heap_size += term_size(store_->env, *t);
        return true;
    }

    // The file's default term in the new store: the store's own when the
    // caller did not give another.
    ERL_NIF_TERM file_default() {
        if (!(o_.store.given & store_options::DEFAULT_TERM)) return store_->default_term;
        if (stored_default_ == YEW_NONE) stored_default_ = store_copy(store_, file_default_);
        return stored_default_;
    }

    // One node: the root's key is the top node's, root, and read only to
    // be checked.
    bool node_record(subtree_builder& b, bool root) {
        if (!block()) return false;
        if (p_ == end_) return bad();
        unsigned flags = *p_++;
        uint64_t children;
        if ((flags & ~F_KNOWN) || !get_varint(&p_, end_, &children) || children > UINT32_MAX) return bad();
        bool has_value = flags & F_VALUE, is_default = flags & F_DEFAULT;
        if ((has_value && is_default) || (is_default && file_default_ == YEW_NONE)) return bad();
        built_node d{(flags >> F_ORDER_SHIFT) & 3, uint32_t(children), (flags & F_INDEXED) != 0};
        ERL_NIF_TERM key, value = YEW_NONE;
        if (root ? !term(scratch_, &key) : !stored(&key)) return false;
        if (has_value && !stored(&value)) return false;
        if (is_default) value = file_default();
        if (root)
            b.start(value, d);
        else
            b.add(key, value, d);
        return true;
    }

    ErlNifEnv* env_;
    const load_options& o_;
    load_error& e_;
    block_reader in_;
    ErlNifEnv* scratch_;
    yew_root* store_ = nullptr;
    ERL_NIF_TERM file_default_ = YEW_NONE;
    ERL_NIF_TERM stored_default_ = YEW_NONE;
    const unsigned char* p_ = nullptr;
    const unsigned char* end_ = nullptr;
};

// The loaded store's tree made a new node at path below target, in one
// hold of the target store's lock.
ERL_NIF_TERM link_into(ErlNifEnv* env, const load_options& o, yew_root* loaded) {
    watch_outbox out(env);  // sends after the lock guard below is released
    resolved r;
    resolve_outcome outcome = resolve_parent(env, o.into_target, o.into_path, lock_mode::exclusive, r);
    if (outcome == resolve_outcome::no_node)
        return enif_make_tuple2(env, enif_make_atom(env, "error"), atom_not_found);
    ERL_NIF_TERM failed;
    if (unresolved(env, outcome, atom_not_found, &failed)) return failed;
    if (cached_child(r) || children_find(env, r.n, r.last_key))
        return enif_make_tuple2(env, enif_make_atom(env, "error"), enif_make_atom(env, "exists"));
    r.release_cursor();
    node* n = children_find_or_insert(env, r.store, r.n, r.last_key);
    if (!n) return continue_dirty(env);
    // The loaded store is this call's alone, so its lock is free; held
    // all the same, as the copy's reads need it.
    store_lock from;
    if (!from.try_acquire(store_lock_of(loaded), lock_mode::shared))
        from.acquire(store_lock_of(loaded), lock_mode::shared);
    node_copy_subtree(r.store, n, loaded, loaded->top);
    // Watchers above hear of one node made: the subtree's top, with its value.
    watch_written(env, r.store, r.cursor, o.into_path, 1, n->value != 0);
    return finish_write(env, r.lock, r.store, o.into_target, atom_ok);
}

}  // namespace

// File work: always on a dirty scheduler.
YEW_NIF(nif_load) {
    file_name name;
    load_options o;
    if (!name.read(env, argv[0]) || (argc == 2 && !parse_load_options(env, argv[1], &o)))
        return enif_make_badarg(env);
    if (must_go_dirty(true)) return continue_dirty(env);
    load_error e;
    yew_root* store;
    {
        loader l(env, o, e);
        store = l.run(name.c_str());
    }
    if (!store) return e.term(env);
    if (o.into_target != YEW_NONE) {
        ERL_NIF_TERM result = link_into(env, o, store);
        enif_release_resource(store);
        return result;
    }
    ERL_NIF_TERM term = enif_make_resource(env, store);
    enif_release_resource(store);
    return enif_make_tuple2(env, atom_ok, term);
}
