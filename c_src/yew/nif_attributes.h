// Input of build.sh: the preprocessor turns the function list into the
// -export and -nifs attributes of yew_nif (yew_nif_functions.hrl), so the
// module exports, and lets the library replace, exactly the listed functions.
#include "nif_list.h"

#define YEW_NIF_ATTRIBUTES(name, arity, fun) -export([name/arity]). -nifs([name/arity]).
YEW_NIFS(YEW_NIF_ATTRIBUTES)
