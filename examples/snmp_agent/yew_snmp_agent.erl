%% An SNMPv2c agent (OTP's snmp application) whose two tables live in a yew
%% store, served on a loopback UDP port.
%%
%% The store holds one node per table under the top node:
%%   hosts  sort order snmp          keys {Name, Port}, values {Descr, Hits}
%%   tags   sort order snmp_implied  keys {Name},       values Value
%% Under those orders the children sort exactly as the tables' index
%% encodings do (integers by value, a length-prefixed string shorter first,
%% an IMPLIED string byte by byte). yew_snmp turns a request's index into the
%% key get-next starts from, whatever the index holds, and asks yew through
%% a cursor that stands on the table node; a walk passes each answer back,
%% which the cursor has cached.
-module(yew_snmp_agent).

-export([start/1, stop/0, table/2, table/4, host_table_oid/0, tag_table_oid/0, demo/0]).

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
    [begin
         ok = yew_nif:insert(Store, [Table]),
         ok = yew_nif:set_meta(Store, [Table], yew_snmp:sort_order(index_spec(Table)), sort_order)
     end || Table <- [hosts, tags]],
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

%% Each table's INDEX clause, in index order.
index_spec(hosts) -> [{string, 0, ?MAX_NAME}, {integer, 0, ?MAX_PORT}];
index_spec(tags) -> [{implied_string, 0, ?MAX_NAME}].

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
    Found = case yew_snmp:oid_to_key(index_spec(Table), RowIndex) of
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
    case next_row(Table, []) of
        {ok, Key, Value} -> {[Col | encode_index(Table, Key)], column_value(Table, Col, Value)};
        none -> endOfTable
    end.

%% The first row whose index follows RowIndex, which may be any list of
%% sub-identifiers: complete, cut short, or with values no index can have.
next_row(Table, RowIndex) ->
    Cursor = cursor(Table),
    case yew_snmp:next(Cursor, [], index_spec(Table), RowIndex) of
        {ok, Found} ->
            {ok, Value} = yew_nif:lookup(Cursor, [Found]),
            {ok, Found, Value};
        none ->
            none
    end.

encode_index(Table, Key) ->
    yew_snmp:key_to_oid(index_spec(Table), Key).

cursor(Table) ->
    maps:get(Table, persistent_term:get(?MODULE)).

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
