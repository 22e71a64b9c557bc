#include "orvo/client/command_line.hpp"

#include <algorithm>
#include <vector>

#include "orvo/help/catalog.hpp"

namespace orvo::client {

std::size_t editDistance(std::string_view a, std::string_view b) {
  // Three rows of the distance table: the one before the previous is needed
  // for a swap of neighbours.
  std::vector<std::size_t> before(b.size() + 1), previous(b.size() + 1), current(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) previous[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    current[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t substitution = a[i - 1] == b[j - 1] ? 0 : 1;
      current[j] = std::min({previous[j] + 1, current[j - 1] + 1, previous[j - 1] + substitution});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        current[j] = std::min(current[j], before[j - 2] + 1);
      }
    }
    before = previous;
    previous = current;
  }
  return previous[b.size()];
}

std::optional<std::string> nearestCommand(std::string_view word) {
  // A slip changes a letter or two; past that the word means something else.
  constexpr std::size_t kMostSlips = 2;
  std::optional<std::string> nearest;
  std::size_t nearestDistance = 0;
  for (const std::string& name : CommandHelp::allNames()) {
    const std::size_t distance = editDistance(word, name);
    const std::size_t allowed = std::min(kMostSlips, std::max(word.size(), name.size()) / 3);
    if (distance <= allowed && (!nearest || distance < nearestDistance)) {
      nearest = name;
      nearestDistance = distance;
    }
  }
  return nearest;
}

bool asksForHelp(std::span<const std::string> arguments) {
  return arguments.size() == 1 && (arguments[0] == "--help" || arguments[0] == "-h");
}

}  // namespace orvo::client
