#!/bin/sh
# Makes sure the Erlang runtime, its headers, rebar3, PropEr, EUnit, CMake and
# a C++ compiler are present. As root it installs the missing Debian
# packages; otherwise it names the command to run and stops.
# Extra packages (for example for the SNMP example) can be given as arguments.
PACKAGES="erlang-nox erlang-dev rebar3 erlang-proper erlang-proper-dev erlang-eunit cmake g++ $*"

missing=""
have() { command -v "$1" >/dev/null 2>&1; }
have erl || missing="$missing erl"
have erlc || missing="$missing erlc"
have rebar3 || missing="$missing rebar3"
have cmake || missing="$missing cmake"
have g++ || missing="$missing g++"
if have erl; then
  erl -noshell -eval '
    Inc = filename:join([code:root_dir(), "usr", "include", "erl_nif.h"]),
    Ok = filelib:is_file(Inc) andalso code:lib_dir(proper) =/= {error, bad_name}
         andalso filelib:is_file(filename:join(code:lib_dir(proper), "include/proper.hrl"))
         andalso code:lib_dir(eunit) =/= {error, bad_name},
    halt(case Ok of true -> 0; false -> 1 end).' || missing="$missing erlang-libs"
fi
for extra in "$@"; do
  dpkg -s "$extra" >/dev/null 2>&1 || missing="$missing $extra"
done

[ -z "$missing" ] && exit 0

if [ "$(id -u)" = 0 ]; then
  echo "Installing missing build dependencies ($missing ): $PACKAGES"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q && apt-get install -y -q $PACKAGES || exit 1
  exit 0
fi
echo "Missing build dependencies:$missing"
echo "Install them with:"
echo "  sudo apt-get install -y $PACKAGES"
exit 1
