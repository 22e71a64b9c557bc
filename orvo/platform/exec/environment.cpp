/*
 * Stores each variable as one "NAME=value" text in its own heap block and zeroes it when it is
 * replaced or wiped. Entries in use sit in one list; wiping moves them, zeroed, to a second list
 * that keeps the blocks allocated, so pointers given out by `words()` still lead to zeros. Moving
 * an environment hands over both lists without touching the texts.
 */
#include "orvo/platform/exec/environment.hpp"

#include <cerrno>
#include <cstring>
#include <iterator>
#include <new>
#include <string>
#include <system_error>
#include <utility>

namespace orvo::platform::exec {
namespace {

void refuse(const char* what) { throw std::system_error(EINVAL, std::generic_category(), what); }

bool holdsNul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

}  // namespace

// `std::exchange` leaves the source with empty lists, so its destructor has nothing to wipe.
SecretEnvironment::SecretEnvironment(SecretEnvironment&& other) noexcept
    : entries_(std::exchange(other.entries_, {})), wiped_(std::exchange(other.wiped_, {})) {}

SecretEnvironment& SecretEnvironment::operator=(SecretEnvironment&& other) noexcept {
  if (this != &other) {
    // Zeroes this object's own values before the assignments below free their blocks.
    wipe();
    entries_ = std::exchange(other.entries_, {});
    wiped_ = std::exchange(other.wiped_, {});
  }
  return *this;
}

void SecretEnvironment::set(std::string_view name, std::string_view value) {
  if (name.empty() || name.find('=') != std::string_view::npos || holdsNul(name))
    refuse("a variable name is not valid");
  if (holdsNul(value)) refuse("a variable's value holds a NUL byte");
  // For "KEY" and "abc" the length is 7 in a block of 8: "=" at index 3, the value from 4, the NUL
  // at 7.
  const std::size_t length = name.size() + 1 + value.size();
  Entry entry{std::make_unique<char[]>(length + 1), name.size(), length};
  std::memcpy(entry.text.get(), name.data(), name.size());
  entry.text[name.size()] = '=';
  std::memcpy(entry.text.get() + name.size() + 1, value.data(), value.size());
  entry.text[length] = '\0';
  // The new text is already complete here, so `value` may point into the entry being replaced.
  for (Entry& existing : entries_) {
    if (existing.name() == name) {
      explicit_bzero(existing.text.get(), existing.length);
      existing = std::move(entry);  // the old value's memory is zero when it is freed
      return;
    }
  }
  entries_.push_back(std::move(entry));
}

std::optional<std::string_view> SecretEnvironment::find(std::string_view name) const {
  for (const Entry& entry : entries_) {
    if (entry.name() == name) {
      return std::string_view(entry.text.get() + entry.nameLength + 1,
                              entry.length - entry.nameLength - 1);
    }
  }
  return std::nullopt;
}

std::vector<char*> SecretEnvironment::words() const {
  std::vector<char*> result;
  result.reserve(entries_.size() + 1);
  for (const Entry& entry : entries_) result.push_back(entry.text.get());
  // `execve` finds the end of the array by this null pointer.
  result.push_back(nullptr);
  return result;
}

void SecretEnvironment::wipe() noexcept {
  // Zeroing comes before anything that can fail, so running out of memory below can't leave a
  // value readable.
  for (Entry& entry : entries_) explicit_bzero(entry.text.get(), entry.length);
  // Moving an Entry moves its pointer, not its text. Should the list not
  // grow, the zeroed texts are freed at once instead.
  try {
    wiped_.reserve(wiped_.size() + entries_.size());
    std::move(entries_.begin(), entries_.end(), std::back_inserter(wiped_));
  } catch (const std::bad_alloc&) {
  }
  entries_.clear();
}

}  // namespace orvo::platform::exec
