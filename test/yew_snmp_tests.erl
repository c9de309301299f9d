%% SNMP index conversions: keys to OID suffixes and back, the order of the
%% keys in a yew node against the order of their OIDs, and get-next from
%% any suffix against a scan of the rows' OIDs.
-module(yew_snmp_tests).
-include_lib("proper/include/proper.hrl").
-include_lib("eunit/include/eunit.hrl").

-define(S, yew_snmp).
-define(MAX, 4294967295).

try_call(F) ->
    try F() catch error:badarg -> badarg end.

%% {Call, Result}
cases_test_() ->
    Hosts = [{string, 0, 32}, {integer, 0, 65535}],
    Tags = [{implied_string, 0, 32}],
    Cases =
        [%% RFC 2578 encodings
         {fun() -> ?S:key_to_oid([integer], {7}) end, [7]},
         {fun() -> ?S:key_to_oid([integer], {?MAX}) end, [?MAX]},
         {fun() -> ?S:key_to_oid([{string, 3}], {<<"abc">>}) end, "abc"},
         {fun() -> ?S:key_to_oid([string, string], {<<>>, <<"a">>}) end, [0, 1, $a]},
         {fun() -> ?S:key_to_oid([oid, integer], {{1, 3}, 5}) end, [2, 1, 3, 5]},
         {fun() -> ?S:key_to_oid([integer, implied_oid], {5, [1, 3]}) end, [5, 1, 3]},
         {fun() -> ?S:key_to_oid(Tags, {<<"ab">>}) end, "ab"},
         {fun() -> ?S:key_to_oid([], {}) end, []},
         {fun() -> ?S:oid_to_key(Hosts, [1, $a, 65535]) end, {ok, {<<"a">>, 65535}}},
         {fun() -> ?S:oid_to_key([oid], [0]) end, {ok, {{}}}},
         {fun() -> ?S:oid_to_key([implied_string], []) end, {ok, {<<>>}}},
         {fun() -> ?S:oid_to_key([], []) end, {ok, {}}},
         %% not a row's suffix
         {fun() -> ?S:oid_to_key(Hosts, [1, $a]) end, error},
         {fun() -> ?S:oid_to_key(Hosts, [1, $a, 7, 0]) end, error},
         {fun() -> ?S:oid_to_key(Hosts, [1, $a, 65536]) end, error},
         {fun() -> ?S:oid_to_key(Hosts, [33 | lists:duplicate(33, $a)] ++ [1]) end, error},
         {fun() -> ?S:oid_to_key(Hosts, [1, 256, 1]) end, error},
         {fun() -> ?S:oid_to_key(Tags, lists:duplicate(33, $a)) end, error},
         {fun() -> ?S:oid_to_key([{string, 2, 3}], [1, $a]) end, error},
         {fun() -> ?S:oid_to_key([{implied_oid, 1, 2}], []) end, error},
         {fun() -> ?S:oid_to_key([{integer, 3, 5}], [2]) end, error},
         {fun() -> ?S:oid_to_key([integer], [?MAX + 1]) end, error},
         {fun() -> ?S:oid_to_key([oid], [1, ?MAX + 1]) end, error},
         %% where get-next starts
         {fun() -> ?S:next_key(Hosts, []) end, first},
         {fun() -> ?S:next_key(Hosts, [3]) end, {from, {<<0, 0, 0>>, 0}}},
         {fun() -> ?S:next_key(Hosts, [3, $w]) end, {from, {<<"w", 0, 0>>, 0}}},
         {fun() -> ?S:next_key(Hosts, [3, $w, $e, $b]) end, {from, {<<"web">>, 0}}},
         {fun() -> ?S:next_key(Hosts, [3, $w, $e, $b, 80]) end, {'after', {<<"web">>, 80}}},
         {fun() -> ?S:next_key(Hosts, [3, $w, $e, $b, 80, 1, 2]) end, {'after', {<<"web">>, 80}}},
         {fun() -> ?S:next_key(Hosts, [3, $w, $e, $b, 70000]) end, {'after', {<<"web">>, 65535}}},
         {fun() -> ?S:next_key(Hosts, [3, $w, 300, 1]) end, {'after', {<<"w", 255, 255>>, 65535}}},
         {fun() -> ?S:next_key(Hosts, [33]) end, none},
         {fun() -> ?S:next_key(Hosts, [32 | lists:duplicate(32, 255)] ++ [65535]) end, none},
         {fun() -> ?S:next_key([{integer, 3, 5}, integer], [1, 9]) end, {from, {3, 0}}},
         {fun() -> ?S:next_key([{string, 2, 4}], [1, $z]) end, {from, {<<0, 0>>}}},
         {fun() -> ?S:next_key(Tags, [$a, $b]) end, {'after', {<<"ab">>}}},
         {fun() -> ?S:next_key(Tags, [$a, 300, 0]) end, {'after', {<<"a", (binary:copy(<<255>>, 31))/binary>>}}},
         {fun() -> ?S:next_key(Tags, lists:duplicate(40, $a)) end, {'after', {binary:copy(<<"a">>, 32)}}},
         {fun() -> ?S:next_key([{implied_string, 2, 4}], [$a]) end, {from, {<<"a", 0>>}}},
         %% an empty implied rest is the suffix's own key, not one after it
         {fun() -> ?S:next_key([string, implied_string], [1, $a]) end, {'after', {<<"a">>, <<>>}}},
         {fun() -> ?S:next_key([implied_oid], [5, ?MAX + 1]) end,
          {'after', {[5 | lists:duplicate(127, ?MAX)]}}},
         {fun() -> ?S:sort_order(Hosts) end, snmp},
         {fun() -> ?S:sort_order(Tags) end, snmp_implied},
         {fun() -> ?S:sort_order([]) end, snmp},
         %% malformed arguments
         {fun() -> ?S:sort_order(integer) end, badarg},
         {fun() -> ?S:sort_order([implied_string, integer]) end, badarg},
         {fun() -> ?S:sort_order([integer | string]) end, badarg},
         {fun() -> ?S:sort_order([{integer, 5, 2}]) end, badarg},
         {fun() -> ?S:sort_order([{integer, 0, ?MAX + 1}]) end, badarg},
         {fun() -> ?S:sort_order([{string, -1}]) end, badarg},
         {fun() -> ?S:sort_order([{string, 0, 129}]) end, badarg},
         {fun() -> ?S:sort_order([{oid, a, 2}]) end, badarg},
         {fun() -> ?S:sort_order([float]) end, badarg},
         {fun() -> ?S:key_to_oid(Hosts, {<<"a">>}) end, badarg},
         {fun() -> ?S:key_to_oid(Hosts, [<<"a">>, 1]) end, badarg},
         {fun() -> ?S:key_to_oid(Hosts, {"a", 1}) end, badarg},
         {fun() -> ?S:key_to_oid(Hosts, {<<"a">>, 65536}) end, badarg},
         {fun() -> ?S:key_to_oid(Hosts, {binary:copy(<<"a">>, 33), 1}) end, badarg},
         {fun() -> ?S:key_to_oid([{string, 2}], {<<"a">>}) end, badarg},
         {fun() -> ?S:key_to_oid([oid], {[1, 2]}) end, badarg},
         {fun() -> ?S:key_to_oid([implied_oid], {{1, 2}}) end, badarg},
         {fun() -> ?S:key_to_oid([oid], {{1, -2}}) end, badarg},
         {fun() -> ?S:key_to_oid([oid], {{1, ?MAX + 1}}) end, badarg},
         {fun() -> ?S:oid_to_key(Hosts, [1, a, 2]) end, badarg},
         {fun() -> ?S:oid_to_key(Hosts, [1, -1, 2]) end, badarg},
         {fun() -> ?S:oid_to_key(Hosts, [1 | 2]) end, badarg},
         {fun() -> ?S:oid_to_key(Hosts, <<1, 2>>) end, badarg},
         {fun() -> ?S:next_key(Hosts, [1.0]) end, badarg},
         {fun() -> ?S:next_key(foo, []) end, badarg},
         {fun() -> ?S:next(not_a_store, [], Hosts, []) end, badarg},
         {fun() -> ?S:next(yew_nif:new([]), [t | x], Hosts, [40]) end, badarg},
         {fun() -> ?S:next(yew_nif:new([]), [t], Hosts, [1 | x]) end, badarg}],
    [{lists:flatten(io_lib:format("case ~b", [N])), ?_assertEqual(Expected, try_call(F))}
     || {N, {F, Expected}} <- lists:zip(lists:seq(1, length(Cases)), Cases)].

%% get-next on a store and through a cursor standing on the table node.
next_test() ->
    Desc = [{string, 0, 8}, integer],
    R = yew_nif:new([]),
    ok = yew_nif:insert(R, [t]),
    ok = yew_nif:set_meta(R, [t], ?S:sort_order(Desc), sort_order),
    Rows = [{<<"b">>, 2}, {<<"ab">>, 1}, {<<"ab">>, 7}, {<<"a">>, 5}],
    [ok = yew_nif:insert(R, [K, t]) || K <- Rows],
    C = yew_nif:cursor(R),
    ok = yew_nif:cursor_path(C, [t]),
    Walk = fun Walk(Suffix, Acc) ->
                   case ?S:next(C, [], Desc, Suffix) of
                       {ok, Key} -> Walk(?S:key_to_oid(Desc, Key), [Key | Acc]);
                       none -> lists:reverse(Acc)
                   end
           end,
    Expected = [{<<"a">>, 5}, {<<"b">>, 2}, {<<"ab">>, 1}, {<<"ab">>, 7}],
    ?assertEqual(Expected, Walk([], [])),
    ?assertEqual({ok, {<<"ab">>, 1}}, ?S:next(R, [t], Desc, [2, $a])),
    ?assertEqual({ok, {<<"ab">>, 1}}, ?S:next(R, [t], Desc, [2, $a, $b, 0, 5])),
    ?assertEqual({ok, {<<"ab">>, 7}}, ?S:next(R, [t], Desc, [2, $a, $b, 1, 0])),
    ?assertEqual(none, ?S:next(R, [t], Desc, [2, $a, $b, 7])),
    ?assertEqual(none, ?S:next(R, [t], Desc, [9])),
    ?assertEqual(none, ?S:next(R, [nosuch], Desc, [])),
    ?assertEqual(none, ?S:next(R, [nosuch], Desc, [1, $a])).

%% ---------------------------------------------------------------------------
%% Properties over random index descriptions

properties_test_() ->
    {timeout, 120,
     [{Name, ?_assert(proper:quickcheck(P, [{numtests, N}, quiet]))}
      || {Name, P, N} <- [{"key_to_oid then oid_to_key gives the key", prop_round_trip(), 3000},
                          {"keys sort as their OIDs", prop_order(), 3000},
                          {"an exact decoding encodes back", prop_decode(), 3000},
                          {"get-next gives the first row after any suffix", prop_next(), 2000}]]}.

prop_round_trip() ->
    ?FORALL({Desc, Key}, ?LET(Desc, index_desc(), {Desc, key(Desc)}),
            ?S:oid_to_key(Desc, ?S:key_to_oid(Desc, Key)) =:= {ok, Key}).

prop_order() ->
    ?FORALL({Desc, K1, K2}, ?LET(Desc, index_desc(), {Desc, key(Desc), key(Desc)}),
            sign(compare(?S:key_to_oid(Desc, K1), ?S:key_to_oid(Desc, K2)))
                =:= sign(yew_nif:cmp_keys(?S:sort_order(Desc), K1, K2))).

prop_decode() ->
    ?FORALL({Desc, Key, Suffix}, ?LET(Desc, index_desc(), ?LET(Key, key(Desc), {Desc, Key, suffix(Desc, [Key])})),
            case ?S:oid_to_key(Desc, Suffix) of
                {ok, K} -> ?S:key_to_oid(Desc, K) =:= Suffix;
                error -> Suffix =/= ?S:key_to_oid(Desc, Key)
            end).

%% The rows of a table in a yew node, and a suffix near them: the answer is
%% the row whose OID is the first above the suffix, found by a scan.
prop_next() ->
    ?FORALL({Desc, Keys, Suffix},
            ?LET(Desc, index_desc(), ?LET(Keys, non_empty(list(key(Desc))), {Desc, Keys, suffix(Desc, Keys)})),
            begin
                R = yew_nif:new([]),
                ok = yew_nif:insert(R, [t]),
                ok = yew_nif:set_meta(R, [t], ?S:sort_order(Desc), sort_order),
                [ok = yew_nif:insert(R, [K, t]) || K <- Keys],
                Expected = case lists:sort([{?S:key_to_oid(Desc, K), K} || K <- Keys,
                                                                          ?S:key_to_oid(Desc, K) > Suffix]) of
                               [{_, First} | _] -> {ok, First};
                               [] -> none
                           end,
                C = yew_nif:cursor(R),
                ok = yew_nif:cursor_path(C, [t]),
                ?WHENFAIL(io:format("~p ~p~n", [?S:next_key(Desc, Suffix), Expected]),
                          ?S:next(R, [t], Desc, Suffix) =:= Expected
                          andalso ?S:next(C, [], Desc, Suffix) =:= Expected)
            end).

compare(A, B) when A < B -> -1;
compare(A, B) when A > B -> 1;
compare(_, _) -> 0.

sign(N) when N < 0 -> -1;
sign(N) when N > 0 -> 1;
sign(_) -> 0.

%% Small bounds and element values around the edges, so that suffixes meet
%% every boundary.
index_desc() ->
    ?LET({Parts, Last}, {resize(3, list(prefixed())), oneof([none, implied()])},
         case Last of
             none -> Parts;
             _ -> Parts ++ [Last]
         end).

prefixed() ->
    oneof([integer, {integer, 2, 5}, {string, 0}, {string, 2}, string, {string, 1, 3},
           oid, {oid, 0, 2}]).

implied() ->
    oneof([implied_string, {implied_string, 1, 3}, implied_oid, {implied_oid, 0, 2}]).

key(Desc) ->
    ?LET(Values, [value(C) || C <- Desc], list_to_tuple(Values)).

value(integer) -> oneof([range(0, 3), ?MAX]);
value({integer, Min, Max}) -> range(Min, Max);
value({string, Len}) -> ?LET(B, vector(Len, octet()), list_to_binary(B));
value(string) -> ?LET(B, resize(4, list(octet())), list_to_binary(B));
value({string, Min, Max}) -> ?LET(N, range(Min, Max), value({string, N}));
value(oid) -> ?LET(L, resize(3, list(subid())), list_to_tuple(L));
value({oid, Min, Max}) -> ?LET(N, range(Min, Max), ?LET(L, vector(N, subid()), list_to_tuple(L)));
value(implied_string) -> value(string);
value({implied_string, Min, Max}) -> value({string, Min, Max});
value(implied_oid) -> ?LET(T, value(oid), tuple_to_list(T));
value({implied_oid, Min, Max}) -> ?LET(T, value({oid, Min, Max}), tuple_to_list(T)).

octet() -> oneof([0, 1, 2, 254, 255]).
subid() -> oneof([0, 1, 2, ?MAX]).

%% A suffix made from one key's OID: cut, extended, or with one place
%% changed to a value near a boundary.
suffix(Desc, Keys) ->
    ?LET({Key, Cut, Extra, Change}, {elements(Keys), range(0, 12), resize(3, list(near())),
                                     oneof([none, {range(1, 12), near()}])},
         begin
             Oid = ?S:key_to_oid(Desc, Key),
             Changed = case Change of
                           {I, V} when I =< length(Oid) ->
                               lists:sublist(Oid, I - 1) ++ [V | lists:nthtail(I, Oid)];
                           _ -> Oid
                       end,
             case Cut >= length(Changed) of
                 true -> Changed ++ Extra;
                 false -> lists:sublist(Changed, Cut)
             end
         end).

near() ->
    oneof([0, 1, 2, 3, 4, 5, 6, 254, 255, 256, ?MAX, ?MAX + 1]).
