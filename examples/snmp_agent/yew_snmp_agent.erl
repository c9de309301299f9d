%% An SNMPv2c agent (OTP's snmp application) whose two tables live in a yew
%% store, served on a loopback UDP port.
%%
%% The store holds one node per table under the top node:
%%   hosts  sort order snmp          keys {Name, Port}, values {Descr, Hits}
%%   tags   sort order snmp_implied  keys {Name},       values Value
%% Under those orders the children sort exactly as the tables' index
%% encodings do (integers by value, a length-prefixed string shorter first,
%% an IMPLIED string byte by byte), so get-next is yew_nif:next/2 on the
%% key decoded from the request's index, through a cursor that stands on the
%% table node. A walk passes each answer back, which the cursor has cached.
-module(yew_snmp_agent).

-export([start/1, stop/0, table/2, table/4, host_table_oid/0, tag_table_oid/0,
         encode_index/2, demo/0]).

%% yewExampleMIB ::= { experimental 7757 }
-define(MIB_OID, [1, 3, 6, 1, 3, 7757]).
-define(MAX_NAME, 32).
-define(MAX_PORT, 65535).

-type table() :: hosts | tags.
-type row() :: {hosts, binary(), 0..65535, binary(), non_neg_integer()}
             | {tags, binary(), integer()}.
-type config() :: #{port := inet:port_number(), community := string(),
                    rows := [row()], dir := file:filename()}.
-export_type([row/0, config/0]).

host_table_oid() -> ?MIB_OID ++ [1].
tag_table_oid() -> ?MIB_OID ++ [2].

%% Starts the snmp application as an agent bound to 127.0.0.1 on the
%% configured port, answering SNMPv2c requests with the given community,
%% with the rows in a new yew store. Dir receives the agent's configuration,
%% database and the compiled MIB.
-spec start(config()) -> {ok, yew_nif:store()}.
start(#{port := Port, community := Community, rows := Rows, dir := Dir}) ->
    ConfDir = filename:join(Dir, "conf"),
    DbDir = filename:join(Dir, "db"),
    ok = filelib:ensure_path(ConfDir),
    ok = filelib:ensure_path(DbDir),
    Mib = compile_mib(Dir),
    ok = write_config(ConfDir, Port, Community),
    Store = new_store(Rows),
    ok = persistent_term:put(?MODULE, #{store => Store,
                                        hosts => table_cursor(Store, hosts),
                                        tags => table_cursor(Store, tags)}),
    ok = application:load(snmp),
    ok = application:set_env(snmp, agent,
                             [{config, [{dir, ConfDir}, {force_load, true}, {verbosity, silence}]},
                              {db_dir, DbDir},
                              {versions, [v2]},
                              {agent_verbosity, silence},
                              {net_if, [{verbosity, silence}]},
                              {mibs, [Mib]}]),
    {ok, _} = application:ensure_all_started(snmp),
    {ok, Store}.

-spec stop() -> ok.
stop() ->
    _ = application:stop(snmp),
    _ = application:unload(snmp),
    _ = persistent_term:erase(?MODULE),
    ok.

%% The MIB is compiled by OTP's MIB compiler next to the agent's
%% configuration; the agent loads the .bin (named without its extension).
compile_mib(Dir) ->
    Src = filename:join(source_dir(), "YEW-EXAMPLE-MIB"),
    {ok, Bin} = snmpc:compile(Src, [{outdir, Dir}, {group_check, false}, {verbosity, silence}]),
    filename:rootname(Bin).

source_dir() ->
    filename:dirname(proplists:get_value(source, ?MODULE:module_info(compile))).

write_config(ConfDir, Port, Community) ->
    ok = snmpa_conf:write_agent_config(ConfDir,
             [snmpa_conf:agent_entry(intAgentTransports,
                                     [{transportDomainUdpIpv4, {{127, 0, 0, 1}, Port}}]),
              snmpa_conf:agent_entry(snmpEngineID, "yew example agent"),
              snmpa_conf:agent_entry(snmpEngineMaxMessageSize, 1472)]),
    ok = snmpa_conf:write_standard_config(ConfDir,
             [snmpa_conf:standard_entry(sysDescr, "yew example SNMP agent"),
              snmpa_conf:standard_entry(sysObjectID, ?MIB_OID),
              snmpa_conf:standard_entry(sysContact, "the yew developers"),
              snmpa_conf:standard_entry(sysName, "yew"),
              snmpa_conf:standard_entry(sysLocation, "127.0.0.1"),
              snmpa_conf:standard_entry(sysServices, 72),
              snmpa_conf:standard_entry(snmpEnableAuthenTraps, disabled)]),
    ok = snmpa_conf:write_context_config(ConfDir, [snmpa_conf:context_entry("")]),
    ok = snmpa_conf:write_community_config(ConfDir,
             [snmpa_conf:community_entry("yew", Community, "yewReader", "", "")]),
    ok = snmpa_conf:write_vacm_config(ConfDir,
             [snmpa_conf:vacm_s2g_entry(v2c, "yewReader", "yewReaders"),
              snmpa_conf:vacm_acc_entry("yewReaders", "", any, noAuthNoPriv, exact,
                                        "everything", "", ""),
              snmpa_conf:vacm_vtf_entry("everything", [1, 3, 6, 1])]),
    ok = snmpa_conf:write_notify_config(ConfDir, []),
    ok = snmpa_conf:write_target_addr_config(ConfDir, []),
    ok = snmpa_conf:write_target_params_config(ConfDir, []),
    ok.

new_store(Rows) ->
    Store = yew_nif:new([]),
    ok = yew_nif:insert(Store, [hosts]),
    ok = yew_nif:set_meta(Store, [hosts], snmp, sort_order),
    ok = yew_nif:insert(Store, [tags]),
    ok = yew_nif:set_meta(Store, [tags], snmp_implied, sort_order),
    lists:foreach(
      fun({hosts, Name, Port, Descr, Hits}) ->
              ok = yew_nif:insert(Store, [{Name, Port}, hosts], {Descr, Hits});
         ({tags, Name, Value}) ->
              ok = yew_nif:insert(Store, [{Name}, tags], Value)
      end, Rows),
    Store.

table_cursor(Store, Table) ->
    C = yew_nif:cursor(Store),
    ok = yew_nif:cursor_path(C, [Table]),
    C.

%% ---------------------------------------------------------------------------
%% Instrumentation, called by the agent through YEW-EXAMPLE-MIB.funcs.

%% Index layout of each table, in index order.
index_spec(hosts) -> [{string, ?MAX_NAME}, {integer, 0, ?MAX_PORT}];
index_spec(tags) -> [{implied, ?MAX_NAME}].

%% Accessible columns (the index columns are not-accessible).
columns(hosts) -> {3, 4};
columns(tags) -> {2, 2}.

column_value(hosts, 3, {Descr, _}) -> binary_to_list(Descr);
column_value(hosts, 4, {_, Hits}) -> Hits;
column_value(tags, 2, Value) -> Value.

-spec table(new | delete, table()) -> ok.
table(_Op, _Table) -> ok.

-spec table(get | get_next, [non_neg_integer()], [non_neg_integer()], table()) ->
    [{value, term()} | {noValue, noSuchInstance} | {[non_neg_integer()], term()} | endOfTable].
table(get, RowIndex, Cols, Table) ->
    Cursor = cursor(Table),
    Found = case decode_exact(index_spec(Table), RowIndex) of
                {ok, Key} -> yew_nif:lookup(Cursor, [Key]);
                error -> not_found
            end,
    case Found of
        {ok, Value} -> [{value, column_value(Table, Col, Value)} || Col <- Cols];
        _ -> [{noValue, noSuchInstance} || _ <- Cols]
    end;
table(get_next, RowIndex, Cols, Table) ->
    [next_instance(Table, RowIndex, Col) || Col <- Cols].

%% The first instance after [Col | RowIndex]: the next row of that column,
%% else the first row of the next column, else endOfTable.
next_instance(Table, RowIndex, Col) ->
    {First, Last} = columns(Table),
    if
        Col < First -> first_of_column(Table, First);
        Col > Last -> endOfTable;
        true ->
            case next_row(Table, RowIndex) of
                {ok, Key, Value} ->
                    {[Col | encode_index(Table, Key)], column_value(Table, Col, Value)};
                none when Col < Last -> first_of_column(Table, Col + 1);
                none -> endOfTable
            end
    end.

first_of_column(Table, Col) ->
    case yew_nif:child(cursor(Table), [], 0) of
        {ok, Key} ->
            {ok, Value} = yew_nif:lookup(cursor(Table), [Key]),
            {[Col | encode_index(Table, Key)], column_value(Table, Col, Value)};
        undefined ->
            endOfTable
    end.

%% The first row whose index follows RowIndex, which may be any list of
%% sub-identifiers: complete, cut short, or with values no index can have.
next_row(Table, RowIndex) ->
    Cursor = cursor(Table),
    {Key, Mode} = ceiling(index_spec(Table), RowIndex),
    Next = case Mode =:= inclusive andalso yew_nif:exists(Cursor, [Key]) of
               true -> {ok, Key};
               false -> yew_nif:next(Cursor, [Key])
           end,
    case Next of
        {ok, Found} ->
            {ok, Value} = yew_nif:lookup(Cursor, [Found]),
            {ok, Found, Value};
        _ ->
            none
    end.

cursor(Table) ->
    maps:get(Table, persistent_term:get(?MODULE)).

%% ---------------------------------------------------------------------------
%% Index encoding.

%% The sub-identifiers of a row's index: a string as its length and bytes,
%% an IMPLIED string as its bytes alone, an integer as itself.
-spec encode_index(table(), tuple()) -> [non_neg_integer()].
encode_index(Table, Key) ->
    lists:append(lists:zipwith(fun encode_component/2, index_spec(Table), tuple_to_list(Key))).

encode_component({string, _}, Bin) -> [byte_size(Bin) | binary_to_list(Bin)];
encode_component({implied, _}, Bin) -> binary_to_list(Bin);
encode_component({integer, _, _}, N) -> [N].

%% The key of a row index that encodes a valid row exactly.
decode_exact(Layout, Oid) ->
    try decode_exact(Layout, Oid, []) catch error:_ -> error end.

decode_exact([], [], Acc) ->
    {ok, list_to_tuple(lists:reverse(Acc))};
decode_exact([{string, Max} | Layout], [Len | Rest], Acc) when Len =< Max ->
    {Bytes, Rest1} = lists:split(Len, Rest),
    decode_exact(Layout, Rest1, [list_to_binary(Bytes) | Acc]);
decode_exact([{implied, Max}], Bytes, Acc) when length(Bytes) =< Max ->
    decode_exact([], [], [list_to_binary(Bytes) | Acc]);
decode_exact([{integer, Min, Max} | Layout], [N | Rest], Acc) when N >= Min, N =< Max ->
    decode_exact(Layout, Rest, [N | Acc]);
decode_exact(_, _, _) ->
    error(bad_index).

%% A key K and a mode such that the rows whose index follows Oid are the rows
%% at or after K (inclusive) or strictly after K (exclusive) in the table's
%% sort order. Where Oid ends inside an index, the rest is filled with the
%% smallest values (inclusive); where a sub-identifier is too large for its
%% place, that place and the rest are filled with the largest (exclusive).
ceiling(Layout, Oid) ->
    ceiling(Layout, Oid, []).

ceiling([], _Extra, Acc) ->
    {key(Acc), exclusive};
ceiling(Layout, [], Acc) ->
    {key(fill(min, Layout, Acc)), inclusive};
ceiling([{integer, Min, _} | Layout], [N | _], Acc) when N < Min ->
    {key(fill(min, Layout, [Min | Acc])), inclusive};
ceiling([{integer, _, Max} | Layout], [N | _], Acc) when N > Max ->
    {key(fill(max, Layout, [Max | Acc])), exclusive};
ceiling([{integer, _, _} | Layout], [N | Rest], Acc) ->
    ceiling(Layout, Rest, [N | Acc]);
ceiling([{string, Max} | Layout], [Len | _], Acc) when Len > Max ->
    {key(fill(max, Layout, [max_string(Max) | Acc])), exclusive};
ceiling([{string, _} | Layout], [Len | Rest], Acc) ->
    case bytes(Rest, Len, []) of
        {ok, Bin, Rest1} ->
            ceiling(Layout, Rest1, [Bin | Acc]);
        {short, Prefix} ->
            Bin = <<Prefix/binary, 0:((Len - byte_size(Prefix)) * 8)>>,
            {key(fill(min, Layout, [Bin | Acc])), inclusive};
        {too_large, Prefix} ->
            Bin = <<Prefix/binary, (max_string(Len - byte_size(Prefix)))/binary>>,
            {key(fill(max, Layout, [Bin | Acc])), exclusive}
    end;
ceiling([{implied, Max}], Rest, Acc) ->
    case bytes(Rest, length(Rest), []) of
        {ok, Bin, []} ->
            {key([Bin | Acc]), exclusive};
        {too_large, Prefix} ->
            Pad = max(0, Max - byte_size(Prefix)),
            {key([<<Prefix/binary, (max_string(Pad))/binary>> | Acc]), exclusive}
    end.

bytes(Rest, 0, Acc) ->
    {ok, list_to_binary(lists:reverse(Acc)), Rest};
bytes([], _, Acc) ->
    {short, list_to_binary(lists:reverse(Acc))};
bytes([B | _], _, Acc) when B > 255 ->
    {too_large, list_to_binary(lists:reverse(Acc))};
bytes([B | Rest], N, Acc) ->
    bytes(Rest, N - 1, [B | Acc]).

fill(_, [], Acc) -> Acc;
fill(min, [{integer, Min, _} | Layout], Acc) -> fill(min, Layout, [Min | Acc]);
fill(min, [_ | Layout], Acc) -> fill(min, Layout, [<<>> | Acc]);
fill(max, [{integer, _, Max} | Layout], Acc) -> fill(max, Layout, [Max | Acc]);
fill(max, [{_, Max} | Layout], Acc) -> fill(max, Layout, [max_string(Max) | Acc]).

max_string(N) -> binary:copy(<<255>>, N).

key(Acc) -> list_to_tuple(lists:reverse(Acc)).

%% ---------------------------------------------------------------------------
%% make snmp-demo: start the agent on 127.0.0.1, walk both tables with
%% net-snmp's snmpwalk, print what it sees and stop.

-spec demo() -> ok.
demo() ->
    Port = case os:getenv("YEW_SNMP_PORT") of
               false -> 16161;
               P -> list_to_integer(P)
           end,
    Community = random_community(),
    Dir = filename:join(["_build", "snmp_agent", "demo"]),
    {ok, _} = start(#{port => Port, community => Community, dir => Dir,
                      rows => demo_rows()}),
    Mibs = filename:join(code:lib_dir(snmp), "mibs") ++ ":" ++ source_dir(),
    lists:foreach(
      fun(Table) ->
              Cmd = lists:flatten(io_lib:format(
                      "SNMP_PERSISTENT_DIR=~s snmpwalk -v2c -c ~s -M ~s -m YEW-EXAMPLE-MIB 127.0.0.1:~b ~s 2>&1",
                      [filename:absname(Dir), Community, Mibs, Port, Table])),
              io:format("$ ~s~n~s~n", [re:replace(Cmd, Community, "<community>", [{return, list}]),
                                       os:cmd(Cmd)])
      end, ["yewHostTable", "yewTagTable"]),
    stop().

demo_rows() ->
    [{hosts, <<"web">>, 8080, <<"admin console">>, 12},
     {hosts, <<"web">>, 443, <<"https">>, 90210},
     {hosts, <<"web">>, 80, <<"http">>, 4711},
     {hosts, <<"db">>, 5432, <<"postgres">>, 301},
     {hosts, <<"cache">>, 11211, <<"memcached">>, 77},
     {hosts, <<"a">>, 7, <<"echo">>, 1},
     {tags, <<"beta">>, 2},
     {tags, <<"b">>, 3},
     {tags, <<"alpha">>, 1},
     {tags, <<"ab">>, 4}].

random_community() ->
    binary_to_list(binary:encode_hex(crypto:strong_rand_bytes(12))).
