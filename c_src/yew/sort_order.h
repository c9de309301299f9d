// Sort-order atoms and their codes (term, none, snmp, snmp_implied).
#pragma once

#include <erl_nif.h>

// False for anything but one of the four atoms.
bool parse_sort_order(ERL_NIF_TERM term, unsigned* code);
ERL_NIF_TERM sort_order_atom(unsigned code);
