#include "qel_globals.h"

char installPath[260] = "";
