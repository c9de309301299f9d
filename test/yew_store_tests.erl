-module(yew_store_tests).
-include_lib("eunit/include/eunit.hrl").

new_store_info_test() ->
    R = yew_nif:new([]),
    Self = self(),
    ?assertEqual([{node_count, 1}, {heap_size, 0}, {heap_deleted, 0}, {allocated_nodes, 1},
                  {allocator, default}, {owner, Self}, {node_size, 40}, {cursors, []}],
                 yew_nif:info(R)).
