// Sort-order atoms, in the order of their codes.
#include "sort_order.h"

#include "../store/atoms.h"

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
