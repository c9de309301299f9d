%% The example agent against a real client: net-snmp's snmpwalk,
%% snmpbulkwalk, snmpget and snmpgetnext talk SNMPv2c to it over 127.0.0.1,
%% and every answer is checked against the order that the tables' index
%% encoding gives, computed here from the rows alone.
-module(yew_snmp_agent_tests).
-include_lib("proper/include/proper.hrl").
-include_lib("eunit/include/eunit.hrl").

-define(HOSTS, [1, 3, 6, 1, 3, 7757, 1]).
-define(TAGS, [1, 3, 6, 1, 3, 7757, 2]).

%% Rows whose index order differs from plain term order: names of several
%% lengths (shorter first when length-prefixed, byte order when IMPLIED),
%% ports whose decimal text sorts otherwise than their values, and a
%% name byte above 127.
rows() ->
    [{hosts, <<"web">>, 8080, <<"admin console">>, 12},
     {hosts, <<"web">>, 443, <<"https">>, 90210},
     {hosts, <<"web">>, 80, <<"http">>, 4711},
     {hosts, <<"db">>, 5432, <<"postgres">>, 301},
     {hosts, <<"zz">>, 1, <<"last two">>, 0},
     {hosts, <<"cache">>, 11211, <<"memcached">>, 77},
     {hosts, <<"a">>, 7, <<"echo">>, 1},
     {hosts, <<"a">>, 65535, <<"top port">>, 2},
     {hosts, <<"dns", 200>>, 53, <<"high byte">>, 3},
     {tags, <<"beta">>, 2},
     {tags, <<"b">>, 3},
     {tags, <<"alpha">>, 1},
     {tags, <<"ab">>, 4},
     {tags, <<"z">>, -5},
     {tags, <<"b", 0>>, 6}].

%% RFC 2578 index encoding, written out independently of the agent.
index({hosts, Name, Port, _, _}) -> [byte_size(Name) | binary_to_list(Name)] ++ [Port];
index({tags, Name, _}) -> binary_to_list(Name).

%% Every instance of a table, in the order a walk must return them: by
%% column, then by the row's encoded index (Erlang compares integer lists
%% element by element, a prefix first, as OIDs compare).
instances(hosts) ->
    Rows = lists:sort([{index(R), R} || R <- rows(), element(1, R) =:= hosts]),
    [{[1, Col | I], value(Col, R)} || Col <- [3, 4], {I, R} <- Rows];
instances(tags) ->
    Rows = lists:sort([{index(R), R} || R <- rows(), element(1, R) =:= tags]),
    [{[1, 2 | I], V} || {I, {tags, _, V}} <- Rows].

value(3, {hosts, _, _, Descr, _}) -> {string, Descr};
value(4, {hosts, _, _, _, Hits}) -> {integer, Hits}.

expected_walk() ->
    [{?HOSTS ++ Sub, V} || {Sub, V} <- instances(hosts)] ++
        [{?TAGS ++ Sub, {integer, V}} || {Sub, V} <- instances(tags)].

%% ---------------------------------------------------------------------------

agent_test_() ->
    {setup, fun start/0, fun stop/1,
     fun(Ctx) ->
             [{"snmpwalk sees every row in index order", ?_test(walk(Ctx, "snmpwalk", ""))},
              {"snmpbulkwalk sees the same", ?_test(walk(Ctx, "snmpbulkwalk", "-Cr3"))},
              {"snmpget answers rows and misses", ?_test(get_rows(Ctx))},
              {"snmpgetnext from cut and out-of-range indexes", ?_test(get_next(Ctx))},
              {"a wrong community gets no answer", ?_test(wrong_community(Ctx))}]
     end}.

start() ->
    {ok, Probe} = gen_udp:open(0, [{ip, {127, 0, 0, 1}}]),
    {ok, Port} = inet:port(Probe),
    ok = gen_udp:close(Probe),
    Community = binary_to_list(binary:encode_hex(crypto:strong_rand_bytes(12))),
    Dir = filename:join(["_build", "snmp_agent", "test-" ++ os:getpid()]),
    {ok, _} = yew_snmp_agent:start(#{port => Port, community => Community, rows => rows(),
                                     dir => Dir}),
    #{port => Port, community => Community, dir => Dir}.

stop(#{dir := Dir}) ->
    ok = yew_snmp_agent:stop(),
    _ = file:del_dir_r(Dir),
    ok.

walk(Ctx, Tool, Opts) ->
    Got = parse(snmp(Ctx, Tool, Opts, ["1.3.6.1.3.7757"])),
    ?assertEqual(expected_walk(), Got).

get_rows(Ctx) ->
    [{Present, Value} | _] = expected_walk(),
    Missing = ?HOSTS ++ [1, 3, 1, $a, 8],
    ?assertEqual([{Present, Value}, {Missing, no_such_instance}],
                 parse(snmp(Ctx, "snmpget", "", [oid(Present), oid(Missing)]))).

%% Each start OID against the first instance after it, found by a scan of
%% the expected instances.
get_next(Ctx) ->
    Starts = [?HOSTS, ?HOSTS ++ [1, 3], ?HOSTS ++ [1, 3, 2], ?HOSTS ++ [1, 3, 3, $w],
              ?HOSTS ++ [1, 3, 3, $w, 300], ?HOSTS ++ [1, 3, 3, $w, $e, $b, 70000],
              ?HOSTS ++ [1, 3, 40], ?HOSTS ++ [1, 3, 1, $a, 7, 0], ?HOSTS ++ [1, 4, 2, $z, $z, 1],
              ?TAGS ++ [1, 2, $b], ?TAGS ++ [1, 2, $a, 300], ?TAGS ++ [1, 2, $b, 0, 0]],
    All = expected_walk(),
    Expected = [case [I || {O, _} = I <- All, O > S] of
                    [First | _] -> First;
                    [] -> end_of_view
                end || S <- Starts],
    Got = [hd(parse(snmp(Ctx, "snmpgetnext", "", [oid(S)]))) || S <- Starts],
    ?assertEqual(Expected, [normalise_end(G) || G <- Got]).

%% Past the example MIB the agent answers from its standard MIBs.
normalise_end({Oid, _}) when not (Oid < [1, 3, 6, 1, 3, 7758]) -> end_of_view;
normalise_end(End) when is_atom(End) -> end_of_view;
normalise_end(Answer) -> Answer.

wrong_community(Ctx) ->
    Out = snmp(Ctx#{community := "not-" ++ maps:get(community, Ctx)}, "snmpget", "-t 1 -r 0",
               [oid(element(1, hd(expected_walk())))]),
    ?assertMatch({match, _}, re:run(Out, "Timeout")).

%% ---------------------------------------------------------------------------
%% The table function itself, called with arbitrary index OIDs in the VM:
%% its answer is the first instance after [Col | RowIndex].

get_next_matches_scan_test_() ->
    {setup, fun start/0, fun stop/1,
     fun(_) ->
             {timeout, 60,
              ?_assert(proper:quickcheck(prop_get_next(), [{numtests, 3000}, quiet]))}
     end}.

prop_get_next() ->
    ?FORALL({Table, Col, RowIndex}, {oneof([hosts, tags]), range(0, 6), index_oid()},
            begin
                Sub = [1, Col | RowIndex],
                Expected = case [{O, V} || {O, V} <- instances(Table), O > Sub] of
                               [{[1 | NextSub], V} | _] -> {NextSub, raw(V)};
                               [] -> endOfTable
                           end,
                [Expected] =:= yew_snmp_agent:table(get_next, RowIndex, [Col], Table)
            end).

%% Index OIDs near the rows' own: cut short, extended, with bytes and
%% lengths around the valid ranges.
index_oid() ->
    Known = [index(R) || R <- rows()],
    ?LET({Base, Cut, Tail}, {oneof([[] | Known]), range(0, 8),
                             list(oneof([range(0, 4), range(96, 123), range(254, 258),
                                         range(30, 34), range(65530, 65540)]))},
         lists:sublist(Base, Cut) ++ lists:sublist(Tail, 3)).

raw({string, B}) -> binary_to_list(B);
raw({integer, N}) -> N;
raw(N) when is_integer(N) -> N.

%% ---------------------------------------------------------------------------
%% Running net-snmp and reading its numeric output.

snmp(#{port := Port, community := Community, dir := Dir}, Tool, Opts, Oids) ->
    Cmd = lists:flatten(io_lib:format("SNMP_PERSISTENT_DIR=~s ~s -v2c -c ~s -On -OQ -Oe ~s 127.0.0.1:~b ~s 2>&1",
                                      [filename:absname(Dir), Tool, Community, Opts, Port,
                                       lists:join(" ", Oids)])),
    os:cmd(Cmd).

oid(Sub) -> lists:flatten(lists:join(".", [integer_to_list(N) || N <- Sub])).

%% net-snmp reports the first use of its state directory; that is not an answer.
parse(Out) ->
    [parse_line(L) || L <- string:split(string:trim(Out), "\n", all),
                      L =/= "", not lists:prefix("Created directory", L)].

parse_line("." ++ Line) ->
    [Oid, Value] = string:split(Line, " = "),
    {[list_to_integer(N) || N <- string:split(Oid, ".", all)], parse_value(Value)};
parse_line(Line) ->
    error({unexpected_output, Line}).

parse_value("No Such Instance" ++ _) -> no_such_instance;
parse_value("No more variables" ++ _) -> end_of_view;
parse_value("\"" ++ _ = Quoted) -> {string, unquote(Quoted)};
parse_value(Text) -> {integer, list_to_integer(string:trim(Text))}.

unquote(Quoted) ->
    list_to_binary(string:trim(string:trim(Quoted, trailing), both, "\"")).
