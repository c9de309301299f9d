-module(yew_term_size_tests).
-include_lib("eunit/include/eunit.hrl").

%% heap_size and heap_deleted are counted in the runtime's own measure of a
%% flat copy, the one erts_debug:flat_size/1 reports. Each kind of term is
%% checked as a value (stored, then overwritten) and as a key.

heap(R) ->
    I = yew_nif:info(R),
    {proplists:get_value(heap_size, I), proplists:get_value(heap_deleted, I)}.

kinds() ->
    Big = binary:copy(<<"z">>, 200),
    <<_:8, Aligned:100/binary, _/binary>> = Big,
    <<_:1, Unaligned:100/binary, _/bits>> = Big,
    <<_:3, ShortUnaligned:10/binary, _/bits>> = Big,
    <<_:3, Bits:13/bits, _/bits>> = Big,
    Short = binary:part(<<"abcdefgh">>, 1, 3),
    L = lists:seq(1, 10),
    X = 42,
    [{atom, an_atom},
     {small_int, 1 bsl 40}, {negative_small, -12345},
     {largest_small, (1 bsl 59) - 1}, {smallest_big, 1 bsl 59},
     {big_int, 1 bsl 70}, {negative_big, -(1 bsl 200)},
     {float, 1.5}, {huge_float, 3.0e300},
     {empty_binary, <<>>}, {short_binary, <<"ab">>}, {heap_binary_limit, binary:copy(<<"y">>, 64)},
     {long_binary, binary:copy(<<"x">>, 65)}, {refc_binary, Big},
     {short_sub_binary, Short}, {long_sub_binary, Aligned},
     {unaligned_sub_binary, Unaligned}, {short_unaligned_sub_binary, ShortUnaligned},
     {bitstring, Bits}, {small_bitstring, <<1:3>>},
     {empty_tuple, {}}, {tuple, {1, 2}}, {nested_tuple, {a, {b, {c, "d"}}, [e]}},
     {empty_list, []}, {list, [1, 2, 3]}, {string, "a string"}, {improper_list, [1, 2 | 3]},
     {shared_subterms, {L, L}},
     {empty_map, #{}}, {small_map, #{a => 1, b => "two"}},
     {map_32_keys, maps:from_list([{I, I} || I <- lists:seq(1, 32)])},
     {large_map, maps:from_list([{I, {I}} || I <- lists:seq(1, 40)])},
     {larger_map, maps:from_list([{integer_to_list(I), I} || I <- lists:seq(1, 300)])},
     {local_pid, self()},
     {external_pid, binary_to_term(<<131, 88, 119, 3, "a@b", 7:32, 1:32, 3:32>>)},
     {local_port, list_to_port("#Port<0.1>")},
     {external_port, binary_to_term(<<131, 89, 119, 3, "a@b", 7:32, 3:32>>)},
     {local_ref, make_ref()},
     {external_ref, binary_to_term(<<131, 90, 3:16, 119, 3, "a@b", 7:32, 1:32, 2:32, 3:32>>)},
     {magic_ref, atomics:new(1, [])},
     {local_fun, fun() -> ok end}, {closure, fun(Y) -> {X, Y, L} end},
     {external_fun, fun lists:map/2},
     {mixed, [{k, <<"v">>}, #{1 => 2.0}, 1 bsl 65, self(), make_ref()]}].

%% Storing a value adds its flat size to heap_size; overwriting it adds the
%% same to heap_deleted. What comes back is the same term with the same size.
%% (The stored copy is flat, so {L, L} counts L twice, as flat_size does.)
value_size_test_() ->
    R = yew_nif:new([]),
    [{atom_to_list(Name),
      ?_test(begin
                 {H0, D0} = heap(R),
                 ok = yew_nif:insert(R, [Name], V),
                 {H1, D1} = heap(R),
                 {ok, Back} = yew_nif:lookup(R, [Name]),
                 ?assertEqual(V, Back),
                 ?assertEqual({Name, erts_debug:flat_size(V), 0}, {Name, H1 - H0, D1 - D0}),
                 ?assertEqual(erts_debug:flat_size(V), erts_debug:flat_size(Back)),
                 ok = yew_nif:set(R, [Name], overwritten),
                 {H2, D2} = heap(R),
                 ?assertEqual({Name, 0, erts_debug:flat_size(V)}, {Name, H2 - H1, D2 - D1})
             end)} || {Name, V} <- kinds()].

%% A key is charged once, when its node is made.
key_size_test_() ->
    R = yew_nif:new([]),
    [{atom_to_list(Name),
      ?_test(begin
                 {H0, _} = heap(R),
                 ok = yew_nif:insert(R, [K]),
                 {H1, _} = heap(R),
                 ok = yew_nif:insert(R, [K]),
                 ?assertEqual({Name, erts_debug:flat_size(K)}, {Name, H1 - H0}),
                 ?assertEqual({H1, 0}, heap(R)),
                 ?assert(lists:member(K, yew_nif:children(R, [])))
             end)} || {Name, K} <- kinds()].

%% Elements written by set_element are measured the same way.
element_size_test_() ->
    R = yew_nif:new([]),
    ok = yew_nif:insert(R, [t], {slot}),
    [{atom_to_list(Name),
      ?_test(begin
                 {ok, {Old}} = yew_nif:lookup(R, [t]),
                 {H0, D0} = heap(R),
                 ok = yew_nif:set_element(R, [t], 1, V),
                 {H1, D1} = heap(R),
                 ?assertEqual({Name, erts_debug:flat_size(V), erts_debug:flat_size(Old)},
                              {Name, H1 - H0, D1 - D0}),
                 ?assertEqual(V, yew_nif:lookup_element(R, [t], 1))
             end)} || {Name, V} <- kinds()].

%% The default term is measured at creation.
default_term_size_test_() ->
    [{atom_to_list(Name),
      ?_assertEqual(erts_debug:flat_size(D),
                    proplists:get_value(heap_size, yew_nif:info(yew_nif:new([{default_term, D}]))))}
     || {Name, D} <- kinds()].
