// A reader of .env texts for tests only, written to be checked by eye: it
// reads a byte at a time, in the order of the rules in dotenv.hpp, with no
// blocks, no tables and no second pass. It finds UTF-8 sequences with the
// library's one decoder, which base tests on its own, and works out which
// bytes one U+FFFD replaces in a way of its own. DotEnv::parse and parseCompact pass
// over bytes eight and sixteen at a time; tests and the fuzz target compare
// both with this reader, whose entries they must give field for field and
// byte for byte.
#pragma once

#include <string_view>
#include <vector>

#include "orvo/envfiles/dotenv.hpp"

namespace orvo::DotEnv::testing {

// The entries of DotEnv::parse, read a byte at a time.
std::vector<DotEnvEntry> parseBytewise(std::string_view text);

}  // namespace orvo::DotEnv::testing
