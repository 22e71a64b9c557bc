// orvo-codesign: makes trust anchor and team keys, signs executables and
// checks their signatures. Run without arguments for its usage.
#include <algorithm>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvo/base/base64.hpp"
#include "orvo/platform/codesign/codesign.hpp"
#include "orvo/platform/codesign/signing_keys.hpp"

namespace {

using namespace orvo::platform::codesign;

constexpr std::string_view kUsage =
    "usage:\n"
    "  orvo-codesign anchor-key <anchor-secret-key-out> <trust-anchor-out>\n"
    "  orvo-codesign team-key --anchor-key <anchor-secret-key> --team <team-identifier>\n"
    "                [--name <common-name>] <team-secret-key-out> <certificate-out>\n"
    "  orvo-codesign sign --key <team-secret-key> --certificate <certificate>\n"
    "                --identifier <identifier> <file>\n"
    "  orvo-codesign sign --ad-hoc --identifier <identifier> <file>\n"
    "  orvo-codesign verify [--anchors <folder>] --requirement <text> <file>\n"
    "  orvo-codesign display [--anchors <folder>] <file>\n"
    "\n"
    "Secret keys are created with mode 0600 and never overwritten. Signing replaces a\n"
    "file's existing signature. Without --anchors, the trust anchors are those of the\n"
    "folder this build was configured with.\n";

// Exit statuses: a failed check or operation, and a command line that is not one.
constexpr int kFailure = 1;
constexpr int kUsageError = 2;

struct UsageError {
  std::string message;
};

struct CheckFailed {
  std::string message;
};

// A command's arguments: options ("--name value", or flags) and the rest in order.
struct Arguments {
  std::map<std::string, std::string, std::less<>> options;
  std::vector<std::string> positional;

  std::string required(std::string_view option) const {
    const auto found = options.find(option);
    if (found == options.end()) throw UsageError{"missing --" + std::string(option)};
    return found->second;
  }
  std::optional<std::string> optional(std::string_view option) const {
    const auto found = options.find(option);
    if (found == options.end()) return std::nullopt;
    return found->second;
  }
  bool flag(std::string_view option) const { return options.contains(option); }
};

Arguments parseArguments(std::span<char* const> words, std::span<const std::string_view> valued,
                         std::span<const std::string_view> flags, std::size_t positionalCount) {
  Arguments arguments;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string_view word = words[i];
    if (!word.starts_with("--")) {
      arguments.positional.emplace_back(word);
      continue;
    }
    const std::string_view name = word.substr(2);
    if (arguments.options.contains(name)) throw UsageError{"--" + std::string(name) + " twice"};
    if (std::find(flags.begin(), flags.end(), name) != flags.end()) {
      arguments.options.emplace(name, "");
    } else if (std::find(valued.begin(), valued.end(), name) != valued.end()) {
      if (i + 1 == words.size()) throw UsageError{"--" + std::string(name) + " needs a value"};
      arguments.options.emplace(name, words[++i]);
    } else {
      throw UsageError{"unknown option " + std::string(word)};
    }
  }
  if (arguments.positional.size() != positionalCount) throw UsageError{"wrong number of paths"};
  return arguments;
}

SecretKey readSecretKey(const std::string& path, SecretKeyKind kind) {
  auto key = readSecretKeyFile(path, kind);
  if (!key) {
    throw CheckFailed{path + " is not " + (kind == SecretKeyKind::anchor ? "an anchor" : "a team") +
                      " secret key file"};
  }
  return std::move(*key);
}

// Writes a secret key file and then the file that goes with it; when the
// second cannot be written, the first is removed again, so that no half of a
// pair is left behind.
template <class WriteSecond>
void writePair(const std::string& secretPath, const SecretKey& key, SecretKeyKind kind,
               WriteSecond&& writeSecond) {
  writeSecretKeyFile(secretPath, key, kind);
  try {
    writeSecond();
  } catch (...) {
    std::filesystem::remove(secretPath);
    throw;
  }
}

int makeAnchorKey(std::span<char* const> words) {
  const auto arguments = parseArguments(words, {}, {}, 2);
  const SecretKey key = SecretKey::generate();
  writePair(arguments.positional[0], key, SecretKeyKind::anchor,
            [&] { writeTrustAnchorFile(arguments.positional[1], key.publicKey()); });
  return 0;
}

int makeTeamKey(std::span<char* const> words) {
  constexpr std::string_view valued[] = {"anchor-key", "team", "name"};
  const auto arguments = parseArguments(words, valued, {}, 2);
  const SecretKey anchor = readSecretKey(arguments.required("anchor-key"), SecretKeyKind::anchor);
  const std::string team = arguments.required("team");
  const std::string name = arguments.optional("name").value_or(team);
  const SecretKey key = SecretKey::generate();
  const Certificate certificate = issueCertificate(anchor, name, team, key.publicKey());
  writePair(arguments.positional[0], key, SecretKeyKind::team,
            [&] { writeCertificateFile(arguments.positional[1], certificate); });
  return 0;
}

int sign(std::span<char* const> words) {
  constexpr std::string_view valued[] = {"key", "certificate", "identifier"};
  constexpr std::string_view flags[] = {"ad-hoc"};
  const auto arguments = parseArguments(words, valued, flags, 1);
  const std::string identifier = arguments.required("identifier");
  const std::string& file = arguments.positional[0];
  if (arguments.flag("ad-hoc")) {
    if (arguments.optional("key") || arguments.optional("certificate")) {
      throw UsageError{"--ad-hoc takes no key or certificate"};
    }
    signFileAdHoc(file, identifier);
    return 0;
  }
  const std::string certificatePath = arguments.required("certificate");
  auto certificate = readCertificateFile(certificatePath);
  if (!certificate) throw CheckFailed{certificatePath + " is not a certificate file"};
  const TeamSigner signer{readSecretKey(arguments.required("key"), SecretKeyKind::team),
                          std::move(*certificate)};
  signFile(file, identifier, signer);
  return 0;
}

TrustAnchors anchorsFrom(const Arguments& arguments) {
  return TrustAnchors::load(
      arguments.optional("anchors").value_or(TrustAnchors::configuredFolder().string()));
}

int verify(std::span<char* const> words) {
  constexpr std::string_view valued[] = {"anchors", "requirement"};
  const auto arguments = parseArguments(words, valued, {}, 1);
  const auto requirement = Requirement::parse(arguments.required("requirement"));
  if (!requirement) throw UsageError{"the requirement is not in the requirement language"};
  const std::string& file = arguments.positional[0];
  const Inspection inspection = inspectFile(file, anchorsFrom(arguments));
  const auto info = inspection.signingInfo();
  if (!info) throw CheckFailed{file + ": " + std::string(describe(inspection.status))};
  if (!requirement->isSatisfiedBy(*info)) {
    throw CheckFailed{file + ": identifier \"" + info->identifier + "\", team " +
                      (info->teamIdentifier ? "\"" + *info->teamIdentifier + "\"" : "none") +
                      ": does not satisfy the requirement"};
  }
  return 0;
}

std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (const std::uint8_t byte : bytes) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0xF];
  }
  return text;
}

int display(std::span<char* const> words) {
  constexpr std::string_view valued[] = {"anchors"};
  const auto arguments = parseArguments(words, valued, {}, 1);
  const std::string& file = arguments.positional[0];
  const Inspection inspection = inspectFile(file, anchorsFrom(arguments));
  std::printf("Executable=%s\n", file.c_str());
  if (const auto& blob = inspection.blob) {
    std::printf("Identifier=%s\n", blob->identifier.c_str());
    std::printf("Signature=%s\n", blob->team ? "team" : "adhoc");
    std::printf("TeamIdentifier=%s\n", blob->team ? blob->teamIdentifier()->c_str() : "not set");
    if (blob->team) {
      const Certificate& certificate = blob->team->certificate;
      std::printf("Authority=%s\n", certificate.commonName.c_str());
      std::printf("TeamKey=%s\n", orvo::base64::encode(certificate.publicKey).c_str());
    }
    std::printf("Digest=sha256:%s\n", hex(blob->digest).c_str());
  }
  std::printf("Status=%s\n", std::string(describe(inspection.status)).c_str());
  return inspection.status == Inspection::Status::valid ? 0 : kFailure;
}

int runCommand(std::string_view command, std::span<char* const> words) {
  if (command == "anchor-key") return makeAnchorKey(words);
  if (command == "team-key") return makeTeamKey(words);
  if (command == "sign") return sign(words);
  if (command == "verify") return verify(words);
  if (command == "display") return display(words);
  throw UsageError{"unknown command " + std::string(command)};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs(kUsage.data(), stderr);
    return kUsageError;
  }
  try {
    return runCommand(argv[1],
                      std::span<char* const>(argv + 2, static_cast<std::size_t>(argc - 2)));
  } catch (const UsageError& error) {
    std::fprintf(stderr, "orvo-codesign: %s\n%s", error.message.c_str(), kUsage.data());
    return kUsageError;
  } catch (const CheckFailed& error) {
    std::fprintf(stderr, "orvo-codesign: %s\n", error.message.c_str());
    return kFailure;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "orvo-codesign: %s\n", error.what());
    return kFailure;
  }
}
