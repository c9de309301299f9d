// File names as the runtime's file module reads them.
#pragma once

#include <erl_nif.h>

#include <climits>
#include <cstddef>

// The runtime's file name encoding, given at load: the load argument,
// file:native_name_encoding() (latin1 or utf8).
void file_names_load(ErlNifEnv* env, ERL_NIF_TERM file_name_encoding);

// A file name as the runtime's file module makes it from any name term that
// file:open/2 takes: a binary as its bytes; a character list, possibly deep,
// with atoms among its elements or as a tail, or an atom, in the runtime's
// file name encoding. The name is read whole: one longer than the system's
// path limit, or one with a NUL, is refused rather than cut short, since a
// shortened name would write a different file than the caller named.
class file_name {
public:
    bool read(ErlNifEnv* env, ERL_NIF_TERM name);
    const char* c_str() const { return buf_; }

private:
    // Names of more elements than this are refused, so that a list of
    // empty lists cannot hold the scheduler.
    static constexpr unsigned MAX_ELEMENTS = 16 * PATH_MAX;

    bool put(const unsigned char* bytes, size_t n);
    bool put_char(long c);
    bool put_atom(ErlNifEnv* env, ERL_NIF_TERM atom);

    char buf_[PATH_MAX];
    size_t len_ = 0;
};
