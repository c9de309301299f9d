%% @doc SNMP table indexes as yew keys: the conversions an SNMP agent that
%% keeps a table's rows as the children of one node needs.
%%
%% == Index descriptions ==
%% A table's `INDEX' clause is described as a list of components, in index
%% order, each encoded in the row's OID suffix as RFC 2578 (section 7.7)
%% prescribes:
%% <ul>
%% <li>`integer' or `{integer, Min, Max}': one sub-identifier, the value
%%     (0 to 4294967295 unless bounded);</li>
%% <li>`{string, Len}': a fixed-length OCTET STRING, Len sub-identifiers, one
%%     per byte;</li>
%% <li>`string' or `{string, Min, Max}': a variable-length OCTET STRING, its
%%     length and then its bytes;</li>
%% <li>`oid' or `{oid, Min, Max}': an OBJECT IDENTIFIER, its length and then
%%     its sub-identifiers;</li>
%% <li>`implied_string', `{implied_string, Min, Max}', `implied_oid' or
%%     `{implied_oid, Min, Max}': the last component when declared `IMPLIED',
%%     its bytes or sub-identifiers without the length.</li>
%% </ul>
%% Min and Max bound a variable-length component's length; without them it
%% is 0 to 128 (an OID holds at most 128 sub-identifiers).
%%
%% == Keys ==
%% A row's key is a tuple with one element per component: an integer, a
%% binary for a string, a tuple of integers for an OBJECT IDENTIFIER, and a
%% list of integers for an `IMPLIED' one. Under the sort order
%% `sort_order/1' gives (`snmp_implied' when the last component is implied,
%% else `snmp'), yew keeps such keys in the order of their OIDs, so a walk
%% of the table node's children is a walk of the table.
%%
%% == Errors ==
%% A malformed index description, an OID that is not a list of
%% non-negative integers, or a key that does not fit the description raises
%% `badarg'.
%%
%% == Example ==
%% ```
%% Index = [{string, 0, 32}, {integer, 0, 65535}],   % INDEX { hostName, hostPort }
%% R = yew_nif:new([]),
%% ok = yew_nif:insert(R, [hosts]),
%% ok = yew_nif:set_meta(R, [hosts], yew_snmp:sort_order(Index), sort_order),
%% [ok = yew_nif:insert(R, [Row, hosts]) || Row <- [{<<"web">>, 80}, {<<"db">>, 5432}]],
%% [2, $d, $b, 5432] = yew_snmp:key_to_oid(Index, {<<"db">>, 5432}),
%% {ok, {<<"web">>, 80}} = yew_snmp:oid_to_key(Index, [3, $w, $e, $b, 80]),
%% %% get-next from a suffix cut short: the first row after it
%% {ok, {<<"web">>, 80}} = yew_snmp:next(R, [hosts], Index, [3, $w]).
%% '''
-module(yew_snmp).

-export([sort_order/1, key_to_oid/2, oid_to_key/2, next_key/2, next/4]).

-export_type([index_spec/0, component/0]).

-type component() :: integer | {integer, non_neg_integer(), non_neg_integer()}
                   | {string, non_neg_integer()}
                   | string | {string, non_neg_integer(), non_neg_integer()}
                   | oid | {oid, non_neg_integer(), non_neg_integer()}
                   | implied_string | {implied_string, non_neg_integer(), non_neg_integer()}
                   | implied_oid | {implied_oid, non_neg_integer(), non_neg_integer()}.
%% One component of a table's index; see the module description.
-type index_spec() :: [component()].
%% A table's index components, in index order; an implied one only last.

-define(MAX_SUBID, 4294967295).
-define(MAX_LENGTH, 128).
-define(BOUNDED(Min, Max, Limit),
        is_integer(Min), is_integer(Max), 0 =< Min, Min =< Max, Max =< Limit).

%% Components in the form the conversions use: {integer, Min, Max},
%% {fixed, Len}, and {Encoding, Kind, Min, Max} for the variable-length ones,
%% Encoding `prefixed' or `implied', Kind `string' or `oid'.
-type part() :: {integer, non_neg_integer(), non_neg_integer()}
              | {fixed, non_neg_integer()}
              | {prefixed | implied, string | oid, non_neg_integer(), non_neg_integer()}.

%% @doc The sort order a table node needs so that its children sort as the
%% rows' OIDs: `snmp_implied' when the last component is implied, else `snmp'.
%%
%% Raises `badarg' for a malformed index description.
%% ```
%% snmp = yew_snmp:sort_order([string, integer]),
%% snmp_implied = yew_snmp:sort_order([integer, implied_string]).
%% '''
-spec sort_order(index_spec()) -> snmp | snmp_implied.
sort_order(Desc) ->
    case lists:reverse(parts(Desc)) of
        [{implied, _, _, _} | _] -> snmp_implied;
        _ -> snmp
    end.

%% @doc The OID suffix of the row whose key is Key.
%%
%% Raises `badarg' when Key is not a tuple of components that fit the index
%% description, with lengths and values in their bounds.
%% ```
%% [4, $e, $t, $h, $0, 7] = yew_snmp:key_to_oid([string, integer], {<<"eth0">>, 7}),
%% [$e, $t, $h, $0] = yew_snmp:key_to_oid([implied_string], {<<"eth0">>}),
%% [1, 2, 4, 1, 3, 6, 1] = yew_snmp:key_to_oid([{string, 2}, oid], {<<1, 2>>, {1, 3, 6, 1}}),
%% {'EXIT', {badarg, _}} = catch yew_snmp:key_to_oid([{integer, 0, 9}], {10}).
%% '''
-spec key_to_oid(index_spec(), tuple()) -> [non_neg_integer()].
key_to_oid(Desc, Key) ->
    Parts = parts(Desc),
    case is_tuple(Key) andalso tuple_size(Key) =:= length(Parts) of
        true -> encode_key(Parts, Key, 1);
        false -> error(badarg)
    end.

%% The sub-identifiers of Key's components from position I on.
encode_key([], _, _) ->
    [];
encode_key([P | Parts], Key, I) ->
    encode(P, element(I, Key)) ++ encode_key(Parts, Key, I + 1).

encode({integer, Min, Max}, N) when is_integer(N), N >= Min, N =< Max ->
    [N];
encode({fixed, Len}, Bin) when is_binary(Bin), byte_size(Bin) =:= Len ->
    binary_to_list(Bin);
encode({Encoding, Kind, Min, Max}, Value) ->
    Elements = elements(Kind, Encoding, Value),
    N = length(Elements),
    case N >= Min andalso N =< Max of
        true when Encoding =:= prefixed -> [N | Elements];
        true -> Elements;
        false -> error(badarg)
    end;
encode(_, _) ->
    error(badarg).

%% The elements of a variable-length component, checked for their range.
elements(string, _, Bin) when is_binary(Bin) ->
    binary_to_list(Bin);
elements(oid, prefixed, Oid) when is_tuple(Oid) ->
    subids(tuple_to_list(Oid));
elements(oid, implied, Oid) when is_list(Oid) ->
    subids(Oid);
elements(_, _, _) ->
    error(badarg).

subids(L) ->
    case lists:all(fun(N) -> is_integer(N) andalso N >= 0 andalso N =< ?MAX_SUBID end, L) of
        true -> L;
        false -> error(badarg)
    end.

%% @doc The key of the row whose OID suffix is exactly Oid.
%%
%% Returns `{ok, Key}', or `error' when Oid is no row's suffix: cut short,
%% too long, or with a length or value outside its bounds. Raises `badarg'
%% for a malformed index description, or when Oid is not a list of
%% non-negative integers.
%% ```
%% {ok, {<<"eth0">>, 7}} = yew_snmp:oid_to_key([string, integer], [4, $e, $t, $h, $0, 7]),
%% {ok, {[1, 3, 6]}} = yew_snmp:oid_to_key([implied_oid], [1, 3, 6]),
%% error = yew_snmp:oid_to_key([string, integer], [4, $e, $t, $h]),
%% error = yew_snmp:oid_to_key([{integer, 0, 9}], [10]).
%% '''
-spec oid_to_key(index_spec(), [non_neg_integer()]) -> {ok, tuple()} | error.
oid_to_key(Desc, Oid) ->
    Parts = parts(Desc),
    %% The rows strictly after an exact suffix are those after its own key.
    case ceiling(Parts, suffix(Oid)) of
        {'after', Key} ->
            case encoded(Parts, Key) =:= Oid of
                true -> {ok, Key};
                false -> error
            end;
        {from, _} ->
            error
    end.

%% @doc Where get-next from the OID suffix Suffix starts among the keys of a
%% table: the rows whose OIDs follow Suffix are exactly
%% <ul>
%% <li>`first': every row (Suffix sorts before every index);</li>
%% <li>`{from, Key}': the rows at Key and after it (inclusive);</li>
%% <li>`{after, Key}': the rows after Key (exclusive);</li>
%% <li>`none': no row (Suffix sorts after every index).</li>
%% </ul>
%% Suffix may be any list of sub-identifiers: a row's own (`{after, Key}'),
%% cut short, longer than an index, or with lengths or values that no index
%% can have, which are mapped to the nearest key. Raises `badarg' as
%% `oid_to_key/2' does.
%% ```
%% first = yew_snmp:next_key([string, integer], []),
%% {'after', {<<"eth0">>, 7}} = yew_snmp:next_key([string, integer], [4, $e, $t, $h, $0, 7]),
%% {from, {<<"et", 0, 0>>, 0}} = yew_snmp:next_key([string, integer], [4, $e, $t]),
%% {'after', {<<"eth0">>, 9}} = yew_snmp:next_key([string, {integer, 0, 9}], [4, $e, $t, $h, $0, 10]),
%% none = yew_snmp:next_key([{integer, 0, 9}], [12]).
%% '''
-spec next_key(index_spec(), [non_neg_integer()]) ->
    first | {from, tuple()} | {'after', tuple()} | none.
next_key(Desc, Suffix) ->
    Parts = parts(Desc),
    %% A manager's walk sends back the OID of the previous answer: that
    %% decodes exactly, and the rows after it are those after its key.
    Start = case exact(Parts, Suffix, []) of
                {ok, Key} -> {'after', Key};
                error -> ceiling(Parts, suffix(Suffix))
            end,
    case Start of
        {from, _} when Suffix =:= [] -> first;
        {'after', Last} = After ->
            case is_largest(Parts, Last, 1) of
                true -> none;
                false -> After
            end;
        From ->
            From
    end.

%% {ok, Key} when Oid is exactly the suffix of Key, every length and value
%% in its bounds; else error (the general search then places it).
exact([], [], Acc) ->
    {ok, key(Acc)};
exact([{integer, Min, Max} | Parts], [N | Oid], Acc)
  when is_integer(N), N >= Min, N =< Max ->
    exact(Parts, Oid, [N | Acc]);
exact([{fixed, Len} | Parts], Oid, Acc) ->
    exact_run(string, prefixed, Len, Parts, Oid, Acc);
exact([{prefixed, Kind, Min, Max} | Parts], [Len | Oid], Acc)
  when is_integer(Len), Len >= Min, Len =< Max ->
    exact_run(Kind, prefixed, Len, Parts, Oid, Acc);
exact([{implied, Kind, Min, Max}], Oid, Acc) ->
    Len = length(Oid),
    case Len >= Min andalso Len =< Max of
        true -> exact_run(Kind, implied, Len, [], Oid, Acc);
        false -> error
    end;
exact(_, _, _) ->
    error.

exact_run(Kind, Encoding, Len, Parts, Oid, Acc) ->
    case take_exact(element_max(Kind), Len, Oid, []) of
        {ok, Elements, Rest} -> exact(Parts, Rest, [value(Kind, Encoding, Elements) | Acc]);
        error -> error
    end.

take_exact(_, 0, Oid, Acc) ->
    {ok, lists:reverse(Acc), Oid};
take_exact(Max, N, [E | Oid], Acc) when is_integer(E), E >= 0, E =< Max ->
    take_exact(Max, N - 1, Oid, [E | Acc]);
take_exact(_, _, _, _) ->
    error.

%% Whether every component of Key from position I on holds its largest
%% value (the last row any table can have); stops at the first that does not.
is_largest([], _, _) ->
    true;
is_largest([P | Parts], Key, I) ->
    largest(P, element(I, Key)) andalso is_largest(Parts, Key, I + 1).

%% Whether a component's value is its largest, tested by size first, so
%% that a value far from it costs one comparison.
largest({integer, _, Max}, N) -> N =:= Max;
largest({fixed, Len}, Bin) -> all_max(string, Len, Bin);
largest({_, Kind, _, Max}, Value) -> all_max(Kind, Max, Value).

all_max(string, Len, Bin) when byte_size(Bin) =:= Len ->
    Bin =:= binary:copy(<<255>>, Len);
all_max(oid, Len, Oid) when is_tuple(Oid), tuple_size(Oid) =:= Len ->
    all_max(oid, Len, tuple_to_list(Oid));
all_max(oid, Len, Oid) when is_list(Oid) ->
    length(Oid) =:= Len andalso lists:all(fun(E) -> E =:= ?MAX_SUBID end, Oid);
all_max(_, _, _) ->
    false.

%% @doc Get-next over a table: the key of the first row, among the children
%% of the node at Path, whose OID follows Suffix.
%%
%% T and Path are as in `yew_nif'; through a cursor standing on the table
%% node with the empty path, a walk that passes each answer's suffix back
%% costs no search. Returns `{ok, Key}', or `none' when no row follows (also
%% when there is no node at Path). Raises `badarg' as `oid_to_key/2' and the
%% `yew_nif' calls do.
%% ```
%% Index = [implied_string],
%% ok = yew_nif:insert(R, [tags]),
%% ok = yew_nif:set_meta(R, [tags], snmp_implied, sort_order),
%% [ok = yew_nif:insert(R, [{Tag}, tags]) || Tag <- [<<"ab">>, <<"b">>]],
%% {ok, {<<"ab">>}} = yew_snmp:next(R, [tags], Index, []),
%% {ok, {<<"b">>}} = yew_snmp:next(R, [tags], Index, [$a, $b]),
%% {ok, {<<"b">>}} = yew_snmp:next(R, [tags], Index, [$a, 300]),
%% none = yew_snmp:next(R, [tags], Index, [$b]).
%% '''
-spec next(yew_nif:target(), yew_nif:key_path(), index_spec(), [non_neg_integer()]) ->
    {ok, tuple()} | none.
next(T, Path, Desc, Suffix) ->
    Found = case next_key(Desc, Suffix) of
                first ->
                    yew_nif:child(T, Path, 0);
                {from, Key} ->
                    case yew_nif:exists(T, [Key | Path]) of
                        true -> {ok, Key};
                        false -> yew_nif:next(T, [Key | Path])
                    end;
                {'after', Key} ->
                    yew_nif:next(T, [Key | Path]);
                none ->
                    _ = yew_nif:exists(T, Path),   % still refuses a bad target or path
                    none
            end,
    case Found of
        {ok, Next} -> {ok, Next};
        _ -> none
    end.

%% ---------------------------------------------------------------------------
%% Index descriptions

-spec parts(index_spec()) -> [part()].
parts(Desc) when is_list(Desc) ->
    parts(Desc, []);
parts(_) ->
    error(badarg).

parts([], Acc) ->
    lists:reverse(Acc);
parts([C | Rest], Acc) ->
    case part(C) of
        {implied, _, _, _} when Rest =/= [] -> error(badarg);
        P -> parts(Rest, [P | Acc])
    end;
parts(_, _) ->
    error(badarg).

part(integer) -> {integer, 0, ?MAX_SUBID};
part({integer, Min, Max}) when ?BOUNDED(Min, Max, ?MAX_SUBID) -> {integer, Min, Max};
part({string, Len}) when is_integer(Len), Len >= 0, Len =< ?MAX_LENGTH -> {fixed, Len};
part(string) -> {prefixed, string, 0, ?MAX_LENGTH};
part({string, Min, Max}) when ?BOUNDED(Min, Max, ?MAX_LENGTH) -> {prefixed, string, Min, Max};
part(oid) -> {prefixed, oid, 0, ?MAX_LENGTH};
part({oid, Min, Max}) when ?BOUNDED(Min, Max, ?MAX_LENGTH) -> {prefixed, oid, Min, Max};
part(implied_string) -> {implied, string, 0, ?MAX_LENGTH};
part({implied_string, Min, Max}) when ?BOUNDED(Min, Max, ?MAX_LENGTH) -> {implied, string, Min, Max};
part(implied_oid) -> {implied, oid, 0, ?MAX_LENGTH};
part({implied_oid, Min, Max}) when ?BOUNDED(Min, Max, ?MAX_LENGTH) -> {implied, oid, Min, Max};
part(_) -> error(badarg).

suffix(Oid) ->
    suffix(Oid, Oid).

suffix([N | Rest], Oid) when is_integer(N), N >= 0 -> suffix(Rest, Oid);
suffix([], Oid) -> Oid;
suffix(_, _) -> error(badarg).

%% A key's suffix, or none for a key that no suffix encodes.
encoded(Parts, Key) ->
    try encode_key(Parts, Key, 1)
    catch error:badarg -> none
    end.

%% ---------------------------------------------------------------------------
%% The nearest key to an OID suffix

%% {from, Key} or {'after', Key} such that the rows whose OIDs follow Oid
%% are the rows at or after Key, or strictly after it. Where Oid ends inside
%% an index, the rest is filled with the smallest values; where a length or
%% value is too large for its place, that place and the rest are filled with
%% the largest; where it is too small, with the smallest from there on.
ceiling(Parts, Oid) ->
    ceiling(Parts, Oid, []).

ceiling([], _Extra, Acc) ->
    {'after', key(Acc)};
ceiling(Parts, [], Acc) ->
    %% Filled with the smallest values, the rest of the key may encode to no
    %% sub-identifiers at all (an empty implied string): that key is Oid's own.
    Smallest = fill(min, Parts, []),
    Key = key(Smallest ++ Acc),
    case encoded(Parts, key(Smallest)) of
        [] -> {'after', Key};
        _ -> {from, Key}
    end;
ceiling([{integer, Min, _} | Rest], [N | _], Acc) when N < Min ->
    {from, key(fill(min, Rest, [Min | Acc]))};
ceiling([{integer, _, Max} | Rest], [N | _], Acc) when N > Max ->
    {'after', key(fill(max, Rest, [Max | Acc]))};
ceiling([{integer, _, _} | Rest], [N | Oid], Acc) ->
    ceiling(Rest, Oid, [N | Acc]);
ceiling([{fixed, Len} | Rest], Oid, Acc) ->
    run(string, Len, Rest, Oid, Acc);
ceiling([{prefixed, _, Min, _} = P | Rest], [Len | _], Acc) when Len < Min ->
    {from, key(fill(min, [P | Rest], Acc))};
ceiling([{prefixed, _, _, Max} = P | Rest], [Len | _], Acc) when Len > Max ->
    {'after', key(fill(max, [P | Rest], Acc))};
ceiling([{prefixed, Kind, _, _} | Rest], [Len | Oid], Acc) ->
    run(Kind, Len, Rest, Oid, Acc);
ceiling([{implied, Kind, Min, Max}], Oid, Acc) ->
    case take(Kind, Max, Oid) of
        {ok, Elements, []} when length(Elements) < Min ->
            {from, key([value(Kind, implied, Elements ++ zeros(Min - length(Elements))) | Acc])};
        {ok, Elements, []} ->
            {'after', key([value(Kind, implied, Elements) | Acc])};
        {ok, Elements, _TooLong} ->
            {'after', key([value(Kind, implied, Elements) | Acc])};
        {too_large, Prefix} ->
            {'after', key([value(Kind, implied, Prefix ++ filled(max, Kind, Max - length(Prefix))) | Acc])}
    end.

%% Len elements of a string (fixed, or after its length) or a prefixed OID.
run(Kind, Len, Rest, Oid, Acc) ->
    case take(Kind, Len, Oid) of
        {ok, Elements, Oid1} when length(Elements) =:= Len ->
            ceiling(Rest, Oid1, [value(Kind, prefixed, Elements) | Acc]);
        {ok, Short, []} ->
            Padded = Short ++ zeros(Len - length(Short)),
            {from, key(fill(min, Rest, [value(Kind, prefixed, Padded) | Acc]))};
        {too_large, Prefix} ->
            Padded = Prefix ++ filled(max, Kind, Len - length(Prefix)),
            {'after', key(fill(max, Rest, [value(Kind, prefixed, Padded) | Acc]))}
    end.

%% Up to N elements from the head of Oid: {ok, Elements, Rest}, or
%% {too_large, Prefix} at the first sub-identifier too large for an element.
take(Kind, N, Oid) ->
    take(element_max(Kind), N, Oid, []).

take(_, 0, Oid, Acc) -> {ok, lists:reverse(Acc), Oid};
take(_, _, [], Acc) -> {ok, lists:reverse(Acc), []};
take(Max, _, [E | _], Acc) when E > Max -> {too_large, lists:reverse(Acc)};
take(Max, N, [E | Oid], Acc) -> take(Max, N - 1, Oid, [E | Acc]).

element_max(string) -> 255;
element_max(oid) -> ?MAX_SUBID.

%% A component's value from its elements: strings as binaries, prefixed
%% OIDs as tuples (a tuple sorts by size first, as the length prefix does),
%% implied OIDs as lists (which sort element by element).
value(string, _, Elements) -> list_to_binary(Elements);
value(oid, implied, Elements) -> Elements;
value(oid, _, Elements) -> list_to_tuple(Elements).

%% The rest of a key filled with each component's smallest or largest value.
fill(_, [], Acc) ->
    Acc;
fill(min, [{integer, Min, _} | Rest], Acc) ->
    fill(min, Rest, [Min | Acc]);
fill(max, [{integer, _, Max} | Rest], Acc) ->
    fill(max, Rest, [Max | Acc]);
fill(Which, [{fixed, Len} | Rest], Acc) ->
    fill(Which, Rest, [value(string, prefixed, filled(Which, string, Len)) | Acc]);
fill(min, [{Encoding, Kind, Min, _} | Rest], Acc) ->
    fill(min, Rest, [value(Kind, Encoding, zeros(Min)) | Acc]);
fill(max, [{Encoding, Kind, _, Max} | Rest], Acc) ->
    fill(max, Rest, [value(Kind, Encoding, filled(max, Kind, Max)) | Acc]).

filled(min, _, N) -> zeros(N);
filled(max, Kind, N) -> lists:duplicate(N, element_max(Kind)).

zeros(N) -> lists:duplicate(N, 0).

key(Acc) -> list_to_tuple(lists:reverse(Acc)).
