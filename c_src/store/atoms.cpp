// The module-wide atoms.
#include "atoms.h"

#define YEW_DEFINE_ATOM(name) ERL_NIF_TERM atom_##name;
YEW_ATOMS(YEW_DEFINE_ATOM)
#undef YEW_DEFINE_ATOM

void yew_make_atoms(ErlNifEnv* env) {
// #name supplies the atom's text, so the entry ok fills atom_ok with the atom ok.
#define YEW_MAKE_ATOM(name) atom_##name = enif_make_atom(env, #name);
    YEW_ATOMS(YEW_MAKE_ATOM)
#undef YEW_MAKE_ATOM
}
