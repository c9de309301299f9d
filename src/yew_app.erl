%% @doc The yew application: a supervisor for the processes that keep yew
%% stores in step with mnesia tables (see `yew_mnesia'), with a mirror of
%% each table named in the environment value `mirrors'. The NIF module
%% `yew_nif' needs none of it and works without the application started.
%% @private
-module(yew_app).
-behaviour(application).

-export([start/2, stop/1]).

-spec start(application:start_type(), term()) -> {ok, pid()} | {error, term()}.
start(_Type, _Args) ->
    case yew_sup:mirrors(application:get_env(yew, mirrors, [])) of
        {ok, Mirrors} ->
            case yew_sup:start_link(Mirrors) of
                {ok, Pid} -> {ok, Pid};
                ignore -> {error, ignore};
                {error, Reason} -> {error, Reason}
            end;
        {error, Reason} ->
            {error, Reason}
    end.

-spec stop(term()) -> ok.
stop(_State) ->
    ok.
