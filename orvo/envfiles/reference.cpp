#include "orvo/envfiles/reference.hpp"

#include "orvo/base/percent.hpp"
#include "orvo/base/text.hpp"

namespace orvo {
namespace {

// The decoded bytes of one piece, or nothing when a "%" is not followed by
// two hexadecimal digits or the decoded bytes are not valid UTF-8. "+" is an
// ordinary character here, not a space.
std::optional<std::string> percentDecoded(std::string_view piece) {
  auto decoded = percent::decode(piece);
  if (!decoded || !text::isValidUtf8(*decoded)) return std::nullopt;
  return decoded;
}

// Every byte outside the unreserved set is encoded, also in text that is not
// valid UTF-8: a raw byte written unencoded could be a line break or a "#"
// that would change how the .env line holding the reference reads.
void appendPercentEncoded(std::string_view part, std::string& out) {
  percent::appendEncoded(asBytes(part), percent::isUnreserved, out);
}

}  // namespace

std::optional<OrvoReference> OrvoReference::parse(std::string_view text) {
  const std::string_view trimmed = text::trimmingBlanks(text);
  if (!trimmed.starts_with(scheme)) return std::nullopt;
  const std::string_view rest = trimmed.substr(scheme.size());
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos || rest.find('/', slash + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  auto project = percentDecoded(rest.substr(0, slash));
  if (!project) return std::nullopt;
  auto name = percentDecoded(rest.substr(slash + 1));
  if (!name || project->empty() || name->empty()) return std::nullopt;
  return OrvoReference{std::move(*project), std::move(*name)};
}

std::string OrvoReference::description() const {
  std::string out;
  out.reserve(scheme.size() + project.size() + name.size() + 1);
  out.append(scheme);
  appendPercentEncoded(project, out);
  out.push_back('/');
  appendPercentEncoded(name, out);
  return out;
}

std::string OrvoReference::keyPath() const { return project + "/" + name; }

bool operator==(const OrvoReference& a, const OrvoReference& b) {
  return text::canonicallyEqual(a.project, b.project) && text::canonicallyEqual(a.name, b.name);
}

}  // namespace orvo

std::size_t std::hash<orvo::OrvoReference>::operator()(
    const orvo::OrvoReference& reference) const noexcept {
  const std::size_t projectHash = orvo::text::canonicalHash(reference.project);
  const std::size_t nameHash = orvo::text::canonicalHash(reference.name);
  // The combination step of boost::hash_combine: order-sensitive, so that
  // swapping project and name changes the hash.
  return projectHash ^ (nameHash + 0x9E3779B97F4A7C15ULL + (projectHash << 6) + (projectHash >> 2));
}
