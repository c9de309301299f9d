-module(yew_order_tests).
-include_lib("proper/include/proper.hrl").
-include_lib("eunit/include/eunit.hrl").

sign(N) when N < 0 -> -1;
sign(0) -> 0;
sign(N) when N > 0 -> 1.

erl_cmp(A, B) when A < B -> -1;
erl_cmp(A, B) when A > B -> 1;
erl_cmp(_, _) -> 0.

cmp(Order, A, B) -> yew_nif:cmp_keys(Order, A, B).

%% {Order, Key1, Key2, Expected}: Expected is the sign of the result, or
%% {exactly, N} where the rule itself gives 1 or -1 (not a runtime compare).
cases() ->
    Y = lists:duplicate(1, $y),
    Big = binary_to_term(term_to_binary(1 bsl 70)),
    [%% term: the runtime's order
     {term, 1, 2, -1}, {term, 2, 2, 0}, {term, 2, 1, 1},
     {term, 1, 1.0, 0}, {term, 1.0, 1, 0}, {term, 1, 1.5, -1},
     {term, a, b, -1}, {term, 1, a, -1}, {term, {9}, {1, 1}, -1},
     {term, -5, 3, -1}, {term, 3, -5, 1}, {term, -(1 bsl 59), (1 bsl 59) - 1, -1},
     {term, (1 bsl 59) - 1, 1 bsl 60, -1}, {term, 1 bsl 70, (1 bsl 70) + 1, -1},
     {term, -(1 bsl 70), -1, -1}, {term, 1 bsl 70, Big, 0},
     {term, <<"ab">>, <<"b">>, -1}, {term, <<"a">>, <<"ab">>, -1}, {term, "ab", "b", -1},
     {term, [], [a], -1}, {term, {}, [], -1}, {term, #{}, [], -1}, {term, {a, b, c}, #{}, -1},
     %% term: tuples by size, then element by element
     {term, {a, 1}, {a, 2}, -1}, {term, {a, 2}, {a, 1.0}, 1}, {term, {1, x}, {1.0, x}, 0},
     {term, {a, 1}, {a, 1, 0}, -1}, {term, {b}, {a, 9}, -1}, {term, {x, b}, {x, a}, 1},
     {term, {a, -3}, {a, 2}, -1}, {term, {a, {1, 2}}, {a, {1, 3}}, -1}, {term, {a, "b"}, {a, "b"}, 0},
     {term, {a, 1 bsl 70}, {a, 1}, 1}, {term, {a, <<"b">>}, {a, 7}, 1}, {term, {}, {a}, -1},
     {term, {a, 1}, [a, 1], -1}, {term, 7, {a, 1}, -1},
     %% none: identity only, never negative
     {none, a, a, {exactly, 0}}, {none, a, b, {exactly, 1}}, {none, b, a, {exactly, 1}},
     {none, 1, 2, {exactly, 1}}, {none, 2, 1, {exactly, 1}}, {none, 1, 1.0, {exactly, 1}},
     {none, {x, "y"}, {x, Y}, {exactly, 0}}, {none, 1 bsl 70, Big, {exactly, 0}},
     {none, <<"ab">>, <<"ab">>, {exactly, 0}}, {none, {1}, {1.0}, {exactly, 1}},
     %% snmp: arity first, then component by component, binaries shorter first
     {snmp, {1, 2, 3}, {1, 3}, {exactly, 1}}, {snmp, {1, 3}, {1, 2, 3}, {exactly, -1}},
     {snmp, {9}, {1, 1}, {exactly, -1}},
     {snmp, {1, 2}, {1, 3}, -1}, {snmp, {1, 3}, {1, 2}, 1}, {snmp, {2}, {10}, -1},
     {snmp, {1, 2}, {1, 2}, 0}, {snmp, {}, {}, 0},
     {snmp, {<<"ab">>}, {<<"b">>}, {exactly, 1}}, {snmp, {<<"b">>}, {<<"ab">>}, {exactly, -1}},
     {snmp, {<<"ab">>}, {<<"ac">>}, -1}, {snmp, {<<"ab">>}, {<<"ab">>}, 0},
     {snmp, {<<"ab">>, 1}, {<<"b">>, 1}, {exactly, 1}},
     {snmp, {<<"ab">>, 1}, {<<"b">>, 0}, {exactly, 1}},
     {snmp, {1, <<"ab">>}, {1, <<"b">>}, {exactly, 1}},
     {snmp, {1, 1.0}, {1, 1}, 0},
     {snmp, 5, {1}, -1}, {snmp, {1}, 5, 1}, {snmp, {1, a}, {1, 7}, 1}, {snmp, {1, 7}, {1, a}, -1},
     {snmp, {<<"a">>}, {1}, 1}, {snmp, {1, "ab"}, {1, "b"}, -1},
     %% snmp: bitstrings that are not whole bytes by bit length too, then bit by bit
     {snmp, {<<2, 0>>}, {<<3>>}, {exactly, 1}}, {snmp, {<<3>>}, {<<2, 1:1>>}, {exactly, -1}},
     {snmp, {<<2, 0>>}, {<<2, 1:1>>}, {exactly, 1}}, {snmp, {<<2, 1:1>>}, {<<2, 0>>}, {exactly, -1}},
     {snmp, {<<1:1>>}, {<<>>}, {exactly, 1}}, {snmp, {<<1:7>>}, {<<0>>}, {exactly, -1}},
     {snmp, {<<0:3>>}, {<<1:3>>}, -1}, {snmp, {<<6:3>>}, {<<5:3>>}, 1}, {snmp, {<<5:3>>}, {<<5:3>>}, 0},
     {snmp, {<<1, 2, 3:4>>}, {<<1, 2, 4:4>>}, -1}, {snmp, {<<9, 1:1>>, 1}, {<<1, 1, 1:1>>, 0}, {exactly, -1}},
     {snmp, {<<1:1>>}, {a}, 1}, {snmp, {[]}, {<<1:1>>}, -1},
     %% not tuples: the runtime's order, so binaries by bytes
     {snmp, <<"ab">>, <<"b">>, -1}, {snmp, a, b, -1}, {snmp, 1, 1.0, 0},
     %% snmp_implied: the last component by the runtime's order
     {snmp_implied, {<<"ab">>}, {<<"b">>}, -1}, {snmp_implied, {<<"b">>}, {<<"ab">>}, 1},
     {snmp_implied, {<<"ab">>, 1}, {<<"b">>, 1}, {exactly, 1}},
     {snmp_implied, {1, <<"ab">>}, {1, <<"b">>}, -1},
     {snmp_implied, {1, 2, 3}, {1, 3}, {exactly, 1}}, {snmp_implied, {}, {}, 0},
     {snmp_implied, {5}, {3}, 1}, {snmp_implied, {1, 2}, {1, 2}, 0},
     {snmp_implied, {1, a}, {1, 7}, 1}, {snmp_implied, 5, {1}, -1},
     {snmp_implied, {1, 1.0}, {1, 1}, 0},
     {snmp_implied, {<<2, 0>>}, {<<2, 1:1>>}, -1}, {snmp_implied, {<<3>>}, {<<2, 1:1>>}, 1},
     {snmp_implied, {<<2, 0>>, 1}, {<<2, 1:1>>, 1}, {exactly, 1}},
     {snmp_implied, {<<3>>, 1}, {<<2, 1:1>>, 1}, {exactly, -1}}].

cmp_keys_table_test_() ->
    [{lists:flatten(io_lib:format("~p ~p ~p", [O, A, B])),
      ?_test(check(O, A, B, Want))} || {O, A, B, Want} <- cases()].

check(O, A, B, {exactly, N}) -> ?assertEqual(N, cmp(O, A, B));
check(O, A, B, S) -> ?assertEqual(S, sign(cmp(O, A, B))).

%% Every type against every other under term: the runtime's order
%% (numbers < atoms < refs < funs < ports < pids < tuples < maps < [] < lists < bitstrings).
term_type_order_test() ->
    Port = list_to_port("#Port<0.1>"),
    Keys = [-1, 1.5, 1 bsl 64, a, make_ref(), fun() -> ok end, Port, self(), {}, {a},
            #{}, #{a => 1}, [], [a], "abc", <<>>, <<"a">>, <<1:3>>],
    [?assertEqual({A, B, erl_cmp(A, B)}, {A, B, sign(cmp(term, A, B))}) || A <- Keys, B <- Keys],
    [?assertEqual({A, B, erl_cmp(A, B)}, {A, B, sign(cmp(snmp, A, B))})
     || A <- Keys, B <- Keys, not (is_tuple(A) andalso is_tuple(B))].

cmp_keys_badarg_test_() ->
    [?_assertError(badarg, yew_nif:cmp_keys(O, 1, 2))
     || O <- [foo, "term", <<"term">>, 0, 1, {term}, [term], 'SNMP']].

%% cmp_keys accepts any two terms under every order.
any_keys_test() ->
    Keys = [a, 1, {1, <<"x">>}, #{k => v}, self(), make_ref(), [1 | 2], <<1:5>>],
    [?assert(is_integer(cmp(O, A, B)))
     || O <- [term, none, snmp, snmp_implied], A <- Keys, B <- Keys].

%% ---- properties ---------------------------------------------------------

%% Components that the ordering rules name: integers, binaries, bitstrings
%% (short ones often, so that lengths meet), and other terms of different
%% types.
component() ->
    oneof([integer(), integer(-5, 5), binary(), binary(2), bitstring(),
           ?LET(N, integer(0, 17), bitstring(N)), atom(), oneof([x, y]), float(),
           list(integer(0, 2)), oneof([#{}, #{a => 1}])]).

snmp_key() ->
    oneof([?LET(L, list(component()), list_to_tuple(L)),
           ?LET(L, resize(4, list(integer(0, 3))), list_to_tuple(L)),
           integer(), atom()]).

%% The rules written out in Erlang for keys without nested tuples.
model(_Implied, A, B) when not is_tuple(A); not is_tuple(B) -> erl_cmp(A, B);
model(_Implied, A, B) when tuple_size(A) > tuple_size(B) -> 1;
model(_Implied, A, B) when tuple_size(A) < tuple_size(B) -> -1;
model(Implied, A, B) -> model_elems(Implied, tuple_to_list(A), tuple_to_list(B)).

model_elems(_, [], []) -> 0;
model_elems(true, [X], [Y]) -> erl_cmp(X, Y);
model_elems(_, [X | _], [Y | _]) when is_bitstring(X), is_bitstring(Y), bit_size(X) > bit_size(Y) -> 1;
model_elems(_, [X | _], [Y | _]) when is_bitstring(X), is_bitstring(Y), bit_size(X) < bit_size(Y) -> -1;
model_elems(Implied, [X | Xs], [Y | Ys]) ->
    case erl_cmp(X, Y) of
        0 -> model_elems(Implied, Xs, Ys);
        C -> C
    end.

prop_snmp_matches_model() ->
    ?FORALL({A, B}, {snmp_key(), snmp_key()},
            begin
                Snmp = sign(cmp(snmp, A, B)) =:= model(false, A, B),
                Implied = sign(cmp(snmp_implied, A, B)) =:= model(true, A, B),
                Term = sign(cmp(term, A, B)) =:= erl_cmp(A, B),
                None = cmp(none, A, B) =:= (case A =:= B of true -> 0; false -> 1 end),
                ?WHENFAIL(io:format("~p ~p: snmp ~p implied ~p term ~p none ~p~n",
                                    [A, B, Snmp, Implied, Term, None]),
                          Snmp andalso Implied andalso Term andalso None)
            end).

%% Keys with tuples inside: whatever rule applies there, each order must stay
%% a total three-way comparison (antisymmetric, transitive, 0 exactly for
%% equal terms), or sorted parents could not keep their children in order.
nested_key() ->
    ?SIZED(S, nested_key(S)).
nested_key(S) when S =< 1 -> oneof([snmp_key(), bits_key()]);
nested_key(S) ->
    oneof([snmp_key(), bits_key(),
           ?LET(L, resize(3, list(oneof([component(), ?LAZY(nested_key(S div 3))]))),
                list_to_tuple(L))]).

%% Short keys of short bitstrings, whole bytes or not, so that three keys
%% often meet at one position with lengths on both sides of a byte.
bits_key() ->
    ?LET(L, resize(2, non_empty(list(?LET(N, oneof([0, 8, 16, integer(0, 17)]), bitstring(N))))),
         list_to_tuple(L)).

prop_orders_consistent() ->
    ?FORALL({A, B, C}, {nested_key(), nested_key(), nested_key()},
            lists:all(fun(O) -> consistent(O, A, B, C) end, [term, snmp, snmp_implied])).

consistent(O, A, B, C) ->
    AB = sign(cmp(O, A, B)), BA = sign(cmp(O, B, A)),
    BC = sign(cmp(O, B, C)), AC = sign(cmp(O, A, C)),
    cmp(O, A, A) =:= 0
        andalso AB =:= -BA
        andalso (not (AB =< 0 andalso BC =< 0) orelse AC =< 0)
        andalso (not (AB >= 0 andalso BC >= 0) orelse AC >= 0)
        andalso (AB =/= 0 orelse AC =:= BC)
        andalso (AB =:= 0) =:= (A == B).

%% The same over keys of bitstrings alone, where the length rule decides.
prop_bitstring_orders_consistent() ->
    ?FORALL({A, B, C}, {bits_key(), bits_key(), bits_key()},
            lists:all(fun(O) -> consistent(O, A, B, C) end, [term, snmp, snmp_implied])).

snmp_model_test() ->
    ?assert(proper:quickcheck(prop_snmp_matches_model(), [{numtests, 3000}, quiet])).

orders_consistent_test() ->
    ?assert(proper:quickcheck(prop_orders_consistent(), [{numtests, 2000}, quiet])),
    ?assert(proper:quickcheck(prop_bitstring_orders_consistent(), [{numtests, 2000}, quiet])).

%% Tuples inside SNMP keys are compared whole, so keys that differ only inside
%% them stay different keys: a sorted parent keeps both children.
nested_tuples_are_distinct_keys_test_() ->
    Cases = [{snmp, {{1, 2}, x}, {{3, 4}, x}},
             {snmp, {{1, 2, 3}, x}, {{1, 2, 4}, x}},
             {snmp, {{9}, x}, {{1, 1}, x}},
             {snmp_implied, {{1, 2}, 1}, {{3, 4}, 1}}],
    [{lists:flatten(io_lib:format("~p ~p ~p", [O, A, B])),
      fun() ->
              ?assert(yew_nif:cmp_keys(O, A, B) < 0),
              ?assert(yew_nif:cmp_keys(O, B, A) > 0),
              R = yew_nif:new([]),
              ok = yew_nif:insert(R, [t]),
              ok = yew_nif:set_meta(R, [t], O, sort_order),
              ok = yew_nif:insert(R, [B, t], b),
              ok = yew_nif:insert(R, [A, t], a),
              ?assertEqual([A, B], yew_nif:children(R, [t])),
              ?assertEqual({ok, a}, yew_nif:lookup(R, [A, t])),
              ?assertEqual({ok, b}, yew_nif:lookup(R, [B, t]))
      end} || {O, A, B} <- Cases].

%% Three keys that a length rule for whole binaries alone ordered in a cycle
%% (A > B, B > C, A < C): in every insertion order a sorted parent must
%% find each of them, and inserting them again must add no child.
bitstring_keys_in_a_parent_test_() ->
    Keys = [{<<2, 0>>}, {<<3>>}, {<<2, 1:1>>}],
    Sets = [{snmp, Keys, [{<<3>>}, {<<2, 1:1>>}, {<<2, 0>>}]},
            {snmp_implied, [{K, 1} || {K} <- Keys], [{<<3>>, 1}, {<<2, 1:1>>, 1}, {<<2, 0>>, 1}]}],
    [{lists:flatten(io_lib:format("~p ~p", [O, Order])),
      fun() ->
              R = yew_nif:new([]),
              ok = yew_nif:insert(R, [t]),
              ok = yew_nif:set_meta(R, [t], O, sort_order),
              [ok = yew_nif:insert(R, [K, t], K) || K <- Order],
              ?assertEqual([true, true, true], [yew_nif:exists(R, [K, t]) || K <- Ks]),
              [ok = yew_nif:insert(R, [K, t], K) || K <- Order],
              ?assertEqual(Sorted, yew_nif:children(R, [t])),
              ?assertEqual([{ok, K} || K <- Ks], [yew_nif:lookup(R, [K, t]) || K <- Ks])
      end} || {O, Ks, Sorted} <- Sets, Order <- permutations(Ks)].

permutations([]) -> [[]];
permutations(L) -> [[H | T] || H <- L, T <- permutations(L -- [H])].

%% ---- the comparison against the pure-Erlang model of every order ---------

%% Components for every path of the comparison: small integers (at the ends
%% of their range too), big integers, floats equal to integers, whole
%% binaries of equal size (also not byte-aligned in memory), other
%% bitstrings, atoms, lists and tuples. Binaries come short and long, from
%% few bytes, so that equal sizes meet.
mixed_component() ->
    oneof([integer(-3, 3),
           oneof([(1 bsl 59) - 1, -(1 bsl 59), 1 bsl 59, -(1 bsl 59) - 1, 1 bsl 64, -(1 bsl 64)]),
           ?LET(I, integer(-3, 3), float(I)), ?LET(I, integer(-2, 2), float(I * (1 bsl 59))), float(),
           two_bytes(), ?LET(B, two_bytes(), unaligned(B)), ?LET(B, two_bytes(), <<"0123456789abcdefgh", B/binary>>),
           binary(), bitstring(),
           ?LET(N, integer(0, 17), bitstring(N)), oneof([a, b]), list(integer(0, 2)),
           ?LET(L, resize(2, list(oneof([1, 1.0, a, <<"a">>]))), list_to_tuple(L))]).

two_bytes() -> ?LET(L, vector(2, integer($a, $b)), list_to_binary(L)).

%% A sub-binary that starts inside a byte: the same bytes, read through a copy.
unaligned(B) ->
    <<_:3, R/bitstring>> = <<0:3, B/binary>>,
    R.

%% Keys: single components, short tuples, and tuples longer than the part of
%% a key that a search reads ahead, with a common start so that the
%% comparison reaches their tails.
mixed_key() ->
    oneof([mixed_component(),
           ?LET(L, resize(4, list(mixed_component())), list_to_tuple(L)),
           ?LET({Pre, Tail}, {oneof([[1, 2, 3, 4, 5, 6, 7, 8], [1, 2, 3, 4, 5, 6, 7, <<"ab">>]]),
                              resize(3, list(mixed_component()))},
                list_to_tuple(Pre ++ Tail))]).

%% Pairs of unrelated keys, of a key and itself, and of a key and its copy
%% (equal, but not the same words).
key_pair() ->
    frequency([{4, {mixed_key(), mixed_key()}},
               {1, ?LET(A, mixed_key(), {A, A})},
               {1, ?LET(A, mixed_key(), {A, binary_to_term(term_to_binary(A))})}]).

orders() -> [{term, 0}, {none, 1}, {snmp, 2}, {snmp_implied, 3}].

prop_orders_match_model() ->
    ?FORALL({A, B}, key_pair(),
            begin
                Bad = [{O, Got, Want} || {O, Code} <- orders(),
                                         Got <- [sign(cmp(O, A, B))],
                                         Want <- [yew_model:cmp(Code, A, B)], Got =/= Want],
                ?WHENFAIL(io:format("~p ~p: ~p~n", [A, B, Bad]), Bad =:= [])
            end).

orders_match_model_test() ->
    ?assert(proper:quickcheck(prop_orders_match_model(), [{numtests, 4000}, quiet])).

%% A sorted parent, with an ordered index deep enough for inner levels or
%% with none: its children come out in the model's order, one for each class
%% of equal keys (the first inserted), and get-next and exists from any key
%% answer as the model does (after the last child: undefined from a child,
%% not_found from a key that is none).
prop_sorted_parent_matches_model() ->
    ?FORALL({O, Indexed, Keys, Probes},
            {oneof([term, snmp, snmp_implied]), boolean(), list(mixed_key()), list(mixed_key())},
            begin
                Code = element(2, lists:keyfind(O, 1, orders())),
                Cmp = fun(X, Y) -> yew_model:cmp(Code, X, Y) end,
                Fill = case Indexed of
                           true -> [{I, <<"r">>} || I <- lists:seq(1, 300)];
                           false -> []
                       end,
                All = Keys ++ Fill,
                R = yew_nif:new([]),
                ok = yew_nif:insert(R, [t]),
                ok = yew_nif:set_meta(R, [t], O, sort_order),
                Indexed andalso (ok = yew_nif:create_index(R, [t], [])),
                [ok = yew_nif:insert(R, [K, t], K) || K <- All],
                Classes = lists:foldl(fun(K, Acc) ->
                                              case lists:any(fun(E) -> Cmp(E, K) =:= 0 end, Acc) of
                                                  true -> Acc;
                                                  false -> Acc ++ [K]
                                              end
                                      end, [], All),
                Sorted = lists:sort(fun(X, Y) -> Cmp(X, Y) =< 0 end, Classes),
                Exists = fun(P) -> lists:any(fun(C) -> Cmp(C, P) =:= 0 end, Sorted) end,
                Next = fun(P) ->
                               case {[C || C <- Sorted, Cmp(C, P) > 0], Exists(P)} of
                                   {[C | _], _} -> {ok, C};
                                   {[], true} -> undefined;
                                   {[], false} -> not_found
                               end
                       end,
                Ps = Probes ++ Keys,
                Got = {yew_nif:children(R, [t]), [yew_nif:next(R, [P, t]) || P <- Ps],
                       [yew_nif:exists(R, [P, t]) || P <- Ps]},
                Want = {Sorted, [Next(P) || P <- Ps], [Exists(P) || P <- Ps]},
                ?WHENFAIL(io:format("~p ~p~ngot ~p~nwant ~p~n", [O, Indexed, Got, Want]), Got =:= Want)
            end).

sorted_parent_matches_model_test_() ->
    {timeout, 120,
     ?_assert(proper:quickcheck(prop_sorted_parent_matches_model(), [{numtests, 300}, quiet]))}.
