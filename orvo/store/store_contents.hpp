// What the key store holds: the user's keys and the approvals the user chose
// to have remembered, and their encoding inside the sealed file.
//
// A key is what a KeyListing shows of it (project, name, folder, when it was
// updated, whether it was flagged as exposed) and its value, which never
// leaves the store but in a grant. A remembered approval lets the same
// command, in the same folder, with the same keys, for the same caller, run
// without asking again until it expires.
//
// The encoding is a plain binary one, read only after the file has been
// authenticated: little-endian counts and lengths (u32), texts in UTF-8,
// dates as IEEE 754 doubles (seconds since 2001-01-01), flags as one byte.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "orvo/base/bytes.hpp"
#include "orvo/base/date.hpp"
#include "orvo/store/secret_bytes.hpp"

namespace orvo {

struct StoredKey {
  std::string project;
  std::string name;
  SecretBytes value;
  // The folder the key belongs to, where it has one.
  std::optional<std::string> folder = std::nullopt;
  Date updated = Date{};
  bool exposed = false;

  friend bool operator==(const StoredKey&, const StoredKey&) = default;
};

struct RememberedApproval {
  std::string command;
  std::string folder;
  // The references of the keys the command was allowed.
  std::vector<std::string> keys;
  std::string caller;
  Date expires = Date{};

  friend bool operator==(const RememberedApproval&, const RememberedApproval&) = default;
};

struct StoreContents {
  std::vector<StoredKey> keys;
  std::vector<RememberedApproval> approvals;

  friend bool operator==(const StoreContents&, const StoreContents&) = default;
};

// The encoding of `contents`.
SecretBytes encodeContents(const StoreContents& contents);

// The contents that `bytes` encode; nothing unless they are exactly one
// encoding (every length within the bytes, every text UTF-8, every flag 0
// or 1, every date finite, nothing after the end).
std::optional<StoreContents> decodeContents(BytesView bytes);

}  // namespace orvo
