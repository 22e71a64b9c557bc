// SecretEnvironment: the environment of a command that is given secrets.
//
// The values a command is started with may be keys. This process keeps
// them only until the command runs: each variable lives in one allocation
// of its own ("NAME=value", never reallocated, so that no copy is left in
// freed memory), and wipe() overwrites every one with zeros
// (explicit_bzero, which the compiler may not drop). The zeroed memory is
// given back only when the environment goes, so that whoever held a
// pointer into it finds zeros there, not another allocation. run()
// (exec.hpp) takes the environment and wipes it as soon as the command's
// program has been executed; the destructor wipes whatever is left too.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace orvo::platform::exec {

class SecretEnvironment {
 public:
  SecretEnvironment() = default;
  SecretEnvironment(SecretEnvironment&& other) noexcept;
  SecretEnvironment& operator=(SecretEnvironment&& other) noexcept;
  SecretEnvironment(const SecretEnvironment&) = delete;
  SecretEnvironment& operator=(const SecretEnvironment&) = delete;
  ~SecretEnvironment() { wipe(); }

  // Sets `name` to `value`, in place of any value it had. Throws
  // std::system_error (EINVAL) when the name is empty or holds "=" or a NUL
  // byte, or the value holds a NUL byte: the kernel would cut such a word
  // short in the command.
  void set(std::string_view name, std::string_view value);

  // The value of `name`, or nothing when it is not set. Valid until the
  // environment is changed or wiped.
  std::optional<std::string_view> find(std::string_view name) const;

  std::size_t size() const { return entries_.size(); }

  // The "NAME=value" words, NUL-terminated, for execve; valid until the
  // environment is changed or wiped.
  std::vector<char*> words() const;

  // Overwrites every variable with zeros and forgets them all; their memory
  // stays allocated, zeroed, until the environment goes.
  void wipe() noexcept;

 private:
  struct Entry {
    std::unique_ptr<char[]> text;  // "NAME=value\0"
    std::size_t nameLength;
    std::size_t length;  // without the final NUL
    std::string_view name() const { return {text.get(), nameLength}; }
  };
  std::vector<Entry> entries_;
  std::vector<Entry> wiped_;
};

}  // namespace orvo::platform::exec
