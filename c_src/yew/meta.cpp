// Meta and index operations: get_meta/3, set_meta/4, create_index/3,
// destroy_index/2, create_secondary_index/3.
#include "../store/atoms.h"
#include "nifs.h"
#include "paths.h"

namespace {

ERL_NIF_TERM get_sort_order(unsigned code) {
    const ERL_NIF_TERM atoms[] = {atom_term, atom_none, atom_snmp, atom_snmp_implied};
    return atoms[code & 3];
}

}  // namespace

YEW_NIF(nif_get_meta) {
    (void)argc;
    if (argv[2] != atom_sort_order) return enif_make_badarg(env);
    resolved r;
    ERL_NIF_TERM failed;
    if (unresolved(env, resolve_node(env, argv[0], argv[1], lock_mode::shared, r), atom_false, &failed))
        return failed;
    return get_sort_order(node_get_sort_order(r.store, r.n));
}

YEW_NIF(nif_set_meta) {
    (void)argc;
    unsigned code;
    if (argv[3] != atom_sort_order || !parse_sort_order(argv[2], &code)) return enif_make_badarg(env);
    resolved r;
    ERL_NIF_TERM failed;
    if (unresolved(env, resolve_node(env, argv[0], argv[1], lock_mode::exclusive, r), atom_false, &failed))
        return failed;
    bool resort = order_is_sorted(code) && node_get_sort_order(r.store, r.n) != code;
    if (must_go_dirty(resort && node_children_exceed(r.n, YEW_SMALL_WORK))) return continue_dirty(env);
    node_set_sort_order(env, r.store, r.n, code);
    return atom_ok;
}

YEW_NIF(nif_create_index) {
    (void)argc;
    resolved r;
    ERL_NIF_TERM failed;
    if (unresolved(env, resolve_node(env, argv[0], argv[1], lock_mode::exclusive, r), atom_false, &failed))
        return failed;
    if (must_go_dirty(node_children_exceed(r.n, YEW_SMALL_WORK))) return continue_dirty(env);
    node_create_index(r.store, r.n, env, argv[2]);
    return atom_ok;
}

YEW_NIF(nif_destroy_index) {
    (void)argc;
    resolved r;
    ERL_NIF_TERM failed;
    if (unresolved(env, resolve_node(env, argv[0], argv[1], lock_mode::exclusive, r), atom_false, &failed))
        return failed;
    if (must_go_dirty(node_children_exceed(r.n, YEW_SMALL_WORK))) return continue_dirty(env);
    node_destroy_index(r.store, r.n);
    return atom_ok;
}

YEW_NIF(nif_create_secondary_index) {
    (void)env;
    (void)argc;
    (void)argv;
    return atom_ok;
}
