-module(yew_tree_tests).
-include_lib("proper/include/proper.hrl").
-include_lib("eunit/include/eunit.hrl").

info_value(Key, R) -> proplists:get_value(Key, yew_nif:info(R)).

%% Keys of every type, inserted in an order unlike their sort order.
mixed_keys() ->
    [<<"b">>, {1, 2}, z, "list", -7, #{k => 1}, 3.5, <<"a">>, [], {0}, a, 1 bsl 80,
     self(), make_ref(), 0, {a, b, c}, "li", fun() -> ok end, -(1 bsl 70), <<>>].

%% A term parent keeps its children in key order whatever the insertion order.
sorted_children_test_() ->
    Keys = mixed_keys(),
    Sorted = lists:sort(Keys),
    Orders = [{"given", Keys}, {"reversed", lists:reverse(Keys)},
              {"ascending", Sorted}, {"descending", lists:reverse(Sorted)}],
    [{Name, ?_test(begin
                       R = yew_nif:new([]),
                       [ok = yew_nif:insert(R, [K], {v, K}) || K <- Ks],
                       ?assertEqual(Sorted, yew_nif:children(R, [])),
                       ?assertEqual([{K, [], [], {v, K}} || K <- Sorted],
                                    element(3, yew_nif:to_term(R))),
                       [?assertEqual({ok, {v, K}}, yew_nif:lookup(R, [K])) || K <- Keys]
                   end)} || {Name, Ks} <- Orders].

%% 1 and 1.0 are one key of a term parent without index: the first one
%% inserted is kept, and either finds it.
one_key_for_equal_numbers_test() ->
    R = yew_nif:new([]),
    ok = yew_nif:insert(R, [1], a),
    N = info_value(node_count, R),
    ?assertEqual(ok, yew_nif:insert(R, [1.0], b)),
    ?assertEqual(N, info_value(node_count, R)),
    ?assertEqual([1], yew_nif:children(R, [])),
    ?assertEqual({ok, b}, yew_nif:lookup(R, [1])),
    ?assertEqual({ok, b}, yew_nif:lookup(R, [1.0])),
    ?assert(yew_nif:exists(R, [1.0])),
    ok = yew_nif:insert(R, [x, 1.0], c),
    ?assertEqual({ok, c}, yew_nif:lookup(R, [x, 1])),
    ok = yew_nif:insertr(R, [y, 1.0]),
    ?assertEqual([x, y], yew_nif:children(R, [1])),
    ok = yew_nif:set(R, [1.0], d),
    ?assertEqual({ok, d}, yew_nif:lookup(R, [1])).

%% With auto_index 32 a parent gets its meta record with its 17th child (one
%% more allocator block, no more nodes) and its index with its 32nd; with the
%% index as without, 1.0 finds the child 1.
auto_meta_and_index_test() ->
    R = yew_nif:new([{auto_index, 32}]),
    Add = fun(I) -> ok = yew_nif:insert(R, [I], I) end,
    Blocks = fun() -> {info_value(node_count, R), info_value(allocated_nodes, R)} end,
    lists:foreach(Add, lists:seq(1, 16)),
    ?assertEqual({17, 17}, Blocks()),
    Add(17),
    ?assertEqual({18, 19}, Blocks()),
    lists:foreach(Add, lists:seq(18, 31)),
    ?assertEqual({32, 33}, Blocks()),
    ?assert(yew_nif:exists(R, [1.0])),
    ?assertEqual({ok, 31}, yew_nif:lookup(R, [31.0])),
    Add(32),
    ?assertEqual({33, 34}, Blocks()),
    ?assert(yew_nif:exists(R, [1.0])),
    ?assertEqual({ok, 31}, yew_nif:lookup(R, [31.0])),
    %% the index holds every child, old and new
    [?assertEqual({ok, I}, yew_nif:lookup(R, [I])) || I <- lists:seq(1, 32)],
    Add(33),
    ?assertEqual({ok, 33}, yew_nif:lookup(R, [33])),
    ?assert(yew_nif:exists(R, [33.0])),
    ?assertEqual(lists:seq(1, 33), yew_nif:children(R, [])),
    ?assertEqual(33, yew_nif:num_children(R, [])).

%% The same on a deeper parent, with a larger threshold: meta record at 17
%% children as before, index at the threshold.
auto_index_threshold_test() ->
    R = yew_nif:new([{auto_index, 40}]),
    ok = yew_nif:insert(R, [p]),
    Add = fun(I) -> ok = yew_nif:insert(R, [I, p]) end,
    Extra = fun() -> info_value(allocated_nodes, R) - info_value(node_count, R) end,
    lists:foreach(Add, lists:seq(1, 16)),
    ?assertEqual(0, Extra()),
    Add(17),
    ?assertEqual(1, Extra()),
    lists:foreach(Add, lists:seq(18, 39)),
    ?assert(yew_nif:exists(R, [1.0, p])),
    Add(40),
    ?assert(yew_nif:exists(R, [1.0, p])),
    ?assert(yew_nif:exists(R, [1, p])),
    %% siblings and the top node are untouched
    ?assertEqual(1, Extra()).

%% Without auto_index no meta record or index appears however many children.
no_auto_index_test() ->
    R = yew_nif:new([]),
    [ok = yew_nif:insert(R, [I]) || I <- lists:seq(1, 100)],
    ?assertEqual(101, info_value(allocated_nodes, R)),
    ?assert(yew_nif:exists(R, [50.0])),
    ?assertEqual(100, yew_nif:num_children(R, [])).

%% num_children agrees with children whether or not the parent has a meta record.
num_children_test_() ->
    [?_test(begin
                R = yew_nif:new(Opts),
                [ok = yew_nif:insert(R, [K]) || K <- lists:seq(N, 1, -1)],
                ?assertEqual(N, yew_nif:num_children(R, [])),
                ?assertEqual(lists:seq(1, N), yew_nif:children(R, []))
            end) || Opts <- [[], [{auto_index, 32}]], N <- [0, 1, 16, 17, 31, 32, 50]].

to_term_shapes_test() ->
    R = yew_nif:new([]),
    ?assertEqual({root, [], []}, yew_nif:to_term(R)),
    ok = yew_nif:insert(R, [a], 1),
    ?assertEqual({a, [], [], 1}, yew_nif:to_term(R, [a])),
    ok = yew_nif:insert(R, [c, a]),
    ok = yew_nif:insert(R, [b, a]),
    ?assertEqual({a, [], [{b, [], []}, {c, [], []}], 1}, yew_nif:to_term(R, [a])),
    ?assertEqual({root, [], [{a, [], [{b, [], []}, {c, [], []}], 1}]}, yew_nif:to_term(R)).

%% Every node that holds the default term shows it, and to_term gives them
%% all one and the same copy: the shared copy counts once in the result's size.
to_term_shares_default_copy_test() ->
    D = {default, "value"},
    R = yew_nif:new([{default_term, D}]),
    N = 20,
    [ok = yew_nif:insert(R, [K]) || K <- lists:seq(1, N)],
    ok = yew_nif:insert(R, [own], {default, "value"}),
    T = yew_nif:to_term(R),
    ?assertEqual({root, [], [{K, [], [], D} || K <- lists:seq(1, N)] ++ [{own, [], [], D}], D}, T),
    Shared = erts_debug:size(T),
    Flat = erts_debug:flat_size(T),
    %% N nodes and the top share one copy; the node with a value of its own has its own
    ?assertEqual(N * erts_debug:flat_size(D), Flat - Shared),
    ?assertEqual({5, [], [], D}, yew_nif:to_term(R, [5])).

%% Sorted insertion keeps key order for any keys in any order; the first key
%% inserted among equal ones is kept. Also with automatic indexing, which must
%% not change the order or lose a child.
key() ->
    oneof([integer(), integer(-20, 20), float(), atom(), binary(), list(integer(0, 3)),
           ?LET(L, list(oneof([integer(0, 3), atom()])), list_to_tuple(L))]).

prop_sorted_insertion() ->
    ?FORALL({Keys, Opts}, {list(key()), oneof([[], [{auto_index, 32}]])},
            begin
                R = yew_nif:new(Opts),
                lists:foreach(fun(K) -> ok = yew_nif:insert(R, [K], K) end, Keys),
                Want = lists:usort(Keys),
                Children = yew_nif:children(R, []),
                Values = [yew_nif:lookup(R, [K]) || K <- Children],
                %% a child holds the value of the last insert of any key equal to its own
                Last = [{ok, lists:last([X || X <- Keys, X == K])} || K <- Children],
                ?WHENFAIL(io:format("~p~n~p~n", [Want, Children]),
                          Children =:= Want andalso Values =:= Last
                              andalso yew_nif:num_children(R, []) =:= length(Want)
                              andalso info_value(node_count, R) =:= length(Want) + 1)
            end).

sorted_insertion_test() ->
    ?assert(proper:quickcheck(prop_sorted_insertion(), [{numtests, 300}, quiet])).

%% Values and keys of every tuple shape come back equal, through lookup,
%% lookup_value, next/2 and next_value/2: flat and nested tuples of
%% immediates, at and past the sizes copied element by element, and tuples
%% that hold other terms.
tuple_values_come_back_test() ->
    Wide = list_to_tuple(lists:seq(1, 32)),
    Values = [{}, {a}, {1, 2.5}, {1, {2, 3}}, {{}}, {{}, {a, -7}}, {a, {b, {c}}}, {1, <<"x">>},
              {1, {2, <<"x">>}}, {1, {2, [3]}}, Wide, list_to_tuple(lists:seq(1, 33)), {Wide},
              {1, list_to_tuple(lists:seq(1, 31))}, {self(), {node(), [], 1 bsl 59 - 1}}, {1 bsl 60, {}}],
    R = yew_nif:new([]),
    ok = yew_nif:insert(R, [p]),
    Indexed = lists:zip(lists:seq(1, length(Values)), Values),
    [ok = yew_nif:insert(R, [{I, V}, p], V) || {I, V} <- Indexed],
    [begin
         ?assertEqual({ok, V}, yew_nif:lookup(R, [{I, V}, p])),
         ?assertEqual(V, yew_nif:lookup_value(R, [{I, V}, p])),
         ?assertEqual({ok, {I, V}}, yew_nif:next(R, [{I - 1, <<255>>}, p])),
         ?assertEqual({ok, {I, V}, V}, yew_nif:next_value(R, [{I - 1, <<255>>}, p]))
     end || {I, V} <- Indexed].
