// Base64 of RFC 4648, section 4: the standard alphabet with "=" padding.
//
// The protocol writes every byte string this way, and reads back only the
// canonical form: one text per byte string, so that a value cannot be smuggled
// past a comparison in a second spelling.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "orvo/base/bytes.hpp"

namespace orvo::base64 {

// The padded Base64 text of `bytes`, without line breaks; empty for no bytes.
std::string encode(BytesView bytes);

// Appends the Base64 text of `bytes` to `out`.
void encodeInto(BytesView bytes, std::string& out);

// The bytes that `text` encodes, or nothing unless `text` is canonical Base64:
// its length a multiple of four, only alphabet characters with at most two "="
// at the end, and the unused bits of the last group zero. White space, line
// breaks and the URL-safe alphabet are all refused.
std::optional<Bytes> decode(std::string_view text);

}  // namespace orvo::base64
