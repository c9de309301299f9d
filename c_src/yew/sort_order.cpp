// Sort-order atoms, in the order of their codes, and cmp_keys/3, which
// compares two keys as a parent of a given order would.
#include "sort_order.h"

#include "../node/node.h"
#include "../store/atoms.h"
#include "nifs.h"

namespace {

constexpr unsigned ORDERS = 4;

struct order_atoms {
    ERL_NIF_TERM atoms[ORDERS] = {atom_term, atom_none, atom_snmp, atom_snmp_implied};
    ERL_NIF_TERM operator[](unsigned code) const { return atoms[code]; }
};

}  // namespace

bool parse_sort_order(ERL_NIF_TERM term, unsigned* code) {
    const order_atoms atoms;
    for (unsigned i = 0; i < ORDERS; i++)
        if (term == atoms[i]) {
            *code = i;
            return true;
        }
    return false;
}

ERL_NIF_TERM sort_order_atom(unsigned code) { return order_atoms{}[code % ORDERS]; }

YEW_NIF(nif_cmp_keys) {
    (void)argc;
    unsigned code;
    if (!parse_sort_order(argv[0], &code)) return enif_make_badarg(env);
    return enif_make_int(env, key_compare(env, code, argv[1], argv[2]));
}
