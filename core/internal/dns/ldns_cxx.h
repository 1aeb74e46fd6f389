// ldns from C++: without stdbool.h first, its header defines bool, true and false as macros.
#pragma once

#include <stdbool.h>  // NOLINT(modernize-deprecated-headers): sets __bool_true_false_are_defined

#include <ldns/ldns.h>
