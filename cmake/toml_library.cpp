// toml++'s compiled part for builds that link it into the programs (see
// ZEMBRIC_STATIC_LIBS): its headers, built once in implementation mode.

#define TOML_IMPLEMENTATION
#include <toml++/toml.h>
