// Reading a file name term.
#include "file_name.h"

#include <cstring>

#include "../store/stack.h"

namespace {

// The runtime's file name encoding, given at load: UTF-8, or Latin-1.
bool file_names_utf8 = true;

}  // namespace

bool file_name::put(const unsigned char* bytes, size_t n) {
    if (n > sizeof buf_ - 1 - len_ || std::memchr(bytes, 0, n)) return false;
    std::memcpy(buf_ + len_, bytes, n);
    len_ += n;
    return true;
}

bool file_name::put_char(long c) {
    unsigned char b[4];
    if (c < 0 || c > (file_names_utf8 ? 0x10FFFF : 0xFF) || (c >= 0xD800 && c <= 0xDFFF)) return false;
    if (!file_names_utf8 || c < 0x80) {
        b[0] = static_cast<unsigned char>(c);
        return put(b, 1);
    }
    static constexpr unsigned char lead[] = {0, 0, 0xC0, 0xE0, 0xF0};  // by sequence length
    size_t n = c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
    for (size_t i = n - 1; i > 0; i--, c >>= 6) b[i] = static_cast<unsigned char>(0x80 | (c & 0x3F));
    b[0] = static_cast<unsigned char>(lead[n] | c);
    return put(b, n);
}

bool file_name::put_atom(ErlNifEnv* env, ERL_NIF_TERM atom) {
    char text[256];  // an atom has at most 255 characters
    int n = enif_get_atom(env, atom, text, sizeof text, ERL_NIF_LATIN1);
    if (n > 0) {
        for (int i = 0; i < n - 1; i++)
            if (!put_char(static_cast<unsigned char>(text[i]))) return false;
        return true;
    }
    if (!file_names_utf8) return false;
    // Characters beyond Latin-1: the runtime gives out such an atom's text
    // only in its external form, tag 118 (2-byte length) or 119 (1-byte
    // length), followed by the UTF-8 bytes.
    ErlNifBinary ext;
    if (!enif_term_to_binary(env, atom, &ext)) return false;
    bool ok = false;
    if (ext.size >= 3 && ext.data[1] == 119)
        ok = ext.data[2] == ext.size - 3 && put(ext.data + 3, ext.size - 3);
    else if (ext.size >= 4 && ext.data[1] == 118)
        ok = ((size_t{ext.data[2]} << 8) | ext.data[3]) == ext.size - 4 && put(ext.data + 4, ext.size - 4);
    enif_release_binary(&ext);
    return ok;
}

bool file_name::read(ErlNifEnv* env, ERL_NIF_TERM name) {
    ErlNifBinary bin;
    if (enif_inspect_binary(env, name, &bin)) {
        if (!put(bin.data, bin.size)) return false;
    } else {
        // Tails wait on the stack while a nested list is read.
        walk_stack<ERL_NIF_TERM> rest;
        rest.push(name);
        unsigned elements = 0;
        while (!rest.empty()) {
            ERL_NIF_TERM t = rest.top();
            rest.pop();
            ERL_NIF_TERM head, tail;
            for (;; t = tail) {
                if (++elements > MAX_ELEMENTS) return false;
                if (!enif_get_list_cell(env, t, &head, &tail)) {
                    // The end of a list: [], or an atom as its tail.
                    if (!(enif_is_atom(env, t) ? put_atom(env, t) : enif_is_empty_list(env, t))) return false;
                    break;
                }
                long c;
                if (enif_get_long(env, head, &c)) {
                    if (!put_char(c)) return false;
                } else if (enif_is_list(env, head) || enif_is_atom(env, head)) {
                    rest.push(tail);
                    tail = head;
                } else {
                    return false;
                }
            }
        }
    }
    if (len_ == 0) return false;
    buf_[len_] = '\0';
    return true;
}

// The load argument is file:native_name_encoding(): latin1 or utf8.
void file_names_load(ErlNifEnv* env, ERL_NIF_TERM file_name_encoding) {
    file_names_utf8 = !enif_is_identical(file_name_encoding, enif_make_atom(env, "latin1"));
}
