// orvo-codesign: makes trust anchor and team keys, signs executables and
// checks their signatures. orvo-codesign --help gives its usage.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "orvo/base/base64.hpp"
#include "orvo/platform/codesign/codesign.hpp"
#include "orvo/platform/codesign/hardened_install.hpp"
#include "orvo/platform/codesign/signing_keys.hpp"
#include "orvo/platform/os/credentials.hpp"

namespace {

using namespace orvo::platform::codesign;

// Turns one command line into one key-making, signing, checking or installing action, and its
// outcome into an exit status. main answers help and version itself, then runCommand picks a
// function by the first word and hands it the rest. Commands other than harden split their words
// with parseArguments and check paths before they write. Failures travel as exceptions: UsageError
// and Refused carry what main must report, and system errors get their status from statusOf. The
// usage text goes to standard error after a wrong command line, and to standard output when help
// is asked for.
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
    "  orvo-codesign harden <group> <requirement> <file> [<group> <requirement> <file> ...]\n"
    "  orvo-codesign --help | --version\n";

// Printed straight after kUsage, so it opens with an empty line to set the two apart. The exit
// statuses it lists are those of Status below: a change to one needs the other.
constexpr std::string_view kHelp =
    "\n"
    "Makes trust anchor and team keys, signs executables and checks their signatures.\n"
    "A team identifier is ASCII letters and digits. Secret keys are created with mode\n"
    "0600 and never overwritten. Signing replaces a file's existing signature. Without\n"
    "--anchors, the trust anchors are those of the folder this build was configured\n"
    "with.\n"
    "\n"
    "harden, run as root, installs each file owned by root and <group>, mode 2755,\n"
    "once every file is signed as its <requirement> asks under this build's trust\n"
    "anchors, owned by root, written by nobody else and in folders from / down that\n"
    "only root can write; otherwise it changes none of them.\n"
    "\n"
    "Exit status: 0 done, or the signature is valid and satisfies the requirement;\n"
    "1 it is not, or does not; 64 a wrong command line; 65 a key, certificate or\n"
    "argument that is not what it must be; 66 a missing input file; 73 an output\n"
    "file that exists already or cannot be made; 74 a failure to read or write;\n"
    "77 no permission.\n";

// Exit statuses, after BSD's sysexits, as orvo-probe's.
enum Status : int {
  // runCommand returns these as plain int for main to exit with, which is why the enum is unscoped
  // and has int beneath it.
  ok = 0,
  notSatisfied = 1,    // a check that answered no: not valid, or not the requirement
  usageError = 64,     // EX_USAGE
  dataError = 65,      // EX_DATAERR
  noInput = 66,        // EX_NOINPUT
  internalError = 70,  // EX_SOFTWARE
  cannotCreate = 73,   // EX_CANTCREAT
  ioError = 74,        // EX_IOERR
  noPermission = 77,   // EX_NOPERM
};

// A command line that is not one; `withUsage` adds the usage to the message.
struct UsageError {
  // Written without the program's name, which is put in front when the message is printed.
  std::string message;
  // Turned off where the message alone tells the user what to change, as for a bad team
  // identifier: the command line has the right shape, only a value is wrong.
  bool withUsage = true;
};

// A refusal with its own status and a one-line message.
struct Refused {
  Status status;
  std::string message;
};

// The paths a command reads must be there, and the folders it writes into.
void requireInput(const std::string& path) {
  std::error_code error;
  // With an error_code, exists does not throw: a lookup that fails, say for a folder that may not
  // be searched, is refused here with 66 instead of reaching statusOf.
  if (!std::filesystem::exists(path, error)) throw Refused{noInput, "no such file: " + path};
}

void requireOutputFolder(const std::string& path) {
  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  std::error_code error;
  // A bare name such as team.key has an empty parent and means the current folder, so there is
  // nothing to check. For keys/team.key the folder keys must exist.
  if (!folder.empty() && !std::filesystem::is_directory(folder, error)) {
    throw Refused{cannotCreate, "no such folder: " + folder.string()};
  }
}

// A command's arguments: options ("--name value", or flags) and the rest in order.
struct Arguments {
  // std::less<> lets find and contains take a string_view without building a std::string for each
  // lookup. A flag is stored with an empty value.
  std::map<std::string, std::string, std::less<>> options;
  std::vector<std::string> positional;

  std::string required(std::string_view option) const {
    const auto found = options.find(option);
    // Only an absent option is refused. One given with an empty value passes, and the caller must
    // judge it, as makeTeamKey does for the team.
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

// Walks the words once. Options and paths may come in any order, and the paths keep theirs. A
// command that reads an option must list it in `valued` or `flags`, or it is refused as unknown.
Arguments parseArguments(std::span<char* const> words, std::span<const std::string_view> valued,
                         std::span<const std::string_view> flags, std::size_t positionalCount) {
  Arguments arguments;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string_view word = words[i];
    // Only two dashes mark an option: a word such as -x counts as a path.
    if (!word.starts_with("--")) {
      arguments.positional.emplace_back(word);
      continue;
    }
    const std::string_view name = word.substr(2);
    // Checked before the kind of option is known, so a repeated flag is refused as a repeated
    // value is, and no later value silently replaces an earlier one.
    if (arguments.options.contains(name)) throw UsageError{"--" + std::string(name) + " twice"};
    if (std::find(flags.begin(), flags.end(), name) != flags.end()) {
      arguments.options.emplace(name, "");
    } else if (std::find(valued.begin(), valued.end(), name) != valued.end()) {
      if (i + 1 == words.size()) throw UsageError{"--" + std::string(name) + " needs a value"};
      // Takes the next word whatever it looks like, and steps over it so the loop does not read it
      // again: "--identifier --x" gives the identifier "--x".
      arguments.options.emplace(name, words[++i]);
    } else {
      throw UsageError{"unknown option " + std::string(word)};
    }
  }
  // The count must match exactly, so a forgotten path and a surplus one both stop the command
  // before it touches a file.
  if (arguments.positional.size() != positionalCount) throw UsageError{"wrong number of paths"};
  return arguments;
}

SecretKey readSecretKey(const std::string& path, SecretKeyKind kind) {
  // Comes first so that a missing file is reported as missing input, 66, and only a file that is
  // there but holds no key of this kind as bad data, 65.
  requireInput(path);
  auto key = readSecretKeyFile(path, kind);
  if (!key) {
    throw Refused{dataError, path + " is not " +
                                 (kind == SecretKeyKind::anchor ? "an anchor" : "a team") +
                                 " secret key file"};
  }
  // *key is not a plain local name, so without std::move the return would ask for a copy of the
  // key.
  return std::move(*key);
}

// Writes a secret key file and then the file that goes with it; when the
// second cannot be written, the first is removed again, so that no half of a
// pair is left behind.
template <class WriteSecond>
void writePair(const std::string& secretPath, const SecretKey& key, SecretKeyKind kind,
               WriteSecond&& writeSecond) {
  // Stays outside the try: when secretPath exists already, this throws and the catch below is not
  // reached. Inside it, the clean-up would delete a key file that was there before the command.
  writeSecretKeyFile(secretPath, key, kind);
  try {
    writeSecond();
  } catch (...) {
    // Reached only once the secret file has been written by this call, so what is removed is the
    // new key. The rethrow keeps the second file's error, which sets the exit status.
    std::filesystem::remove(secretPath);
    throw;
  }
}

int makeAnchorKey(std::span<char* const> words) {
  const auto arguments = parseArguments(words, {}, {}, 2);
  // Both folders are checked before a key is generated, so a mistyped second path is refused while
  // nothing has been written yet.
  requireOutputFolder(arguments.positional[0]);
  requireOutputFolder(arguments.positional[1]);
  const SecretKey key = SecretKey::generate();
  writePair(arguments.positional[0], key, SecretKeyKind::anchor,
            [&] { writeTrustAnchorFile(arguments.positional[1], key.publicKey()); });
  return ok;
}

int makeTeamKey(std::span<char* const> words) {
  constexpr std::string_view valued[] = {"anchor-key", "team", "name"};
  const auto arguments = parseArguments(words, valued, {}, 2);
  const std::string team = arguments.required("team");
  // Judged before any folder or key file is looked at, so a bad team gives this message even when
  // the paths are wrong too.
  if (!isTeamIdentifier(team)) {
    throw UsageError{"\"" + team + "\" is not a team identifier: use ASCII letters and digits only",
                     false};
  }
  requireOutputFolder(arguments.positional[0]);
  requireOutputFolder(arguments.positional[1]);
  const SecretKey anchor = readSecretKey(arguments.required("anchor-key"), SecretKeyKind::anchor);
  // The common name falls back to the team identifier: "--team TEAM" without --name issues a
  // certificate named TEAM.
  const std::string name = arguments.optional("name").value_or(team);
  const SecretKey key = SecretKey::generate();
  // The certificate is made in memory before writePair creates a file, so a failure to issue it
  // leaves nothing on disk.
  const Certificate certificate = issueCertificate(anchor, name, team, key.publicKey());
  writePair(arguments.positional[0], key, SecretKeyKind::team,
            [&] { writeCertificateFile(arguments.positional[1], certificate); });
  return ok;
}

int sign(std::span<char* const> words) {
  constexpr std::string_view valued[] = {"key", "certificate", "identifier"};
  constexpr std::string_view flags[] = {"ad-hoc"};
  const auto arguments = parseArguments(words, valued, flags, 1);
  const std::string identifier = arguments.required("identifier");
  const std::string& file = arguments.positional[0];
  // The file to sign is looked for before the keys and before the --ad-hoc conflict: with a
  // missing file and a missing key, the file is the one named.
  requireInput(file);
  if (arguments.flag("ad-hoc")) {
    // Refused rather than ignored, so that nobody who passed a key takes the ad-hoc result for a
    // team signature.
    if (arguments.optional("key") || arguments.optional("certificate")) {
      throw UsageError{"--ad-hoc takes no key or certificate"};
    }
    signFileAdHoc(file, identifier);
    return ok;
  }
  const std::string certificatePath = arguments.required("certificate");
  requireInput(certificatePath);
  // Certificate and key are both read and checked before signFile is called, so a wrong one leaves
  // the file as it was.
  auto certificate = readCertificateFile(certificatePath);
  if (!certificate) throw Refused{dataError, certificatePath + " is not a certificate file"};
  const TeamSigner signer{readSecretKey(arguments.required("key"), SecretKeyKind::team),
                          std::move(*certificate)};
  signFile(file, identifier, signer);
  return ok;
}

// Used by verify and display, where the caller may choose the anchors. harden loads the configured
// folder directly instead.
TrustAnchors anchorsFrom(const Arguments& arguments) {
  if (const auto folder = arguments.optional("anchors")) {
    std::error_code error;
    // Only a folder named on the command line is checked here. The configured one goes straight to
    // load.
    if (!std::filesystem::is_directory(*folder, error)) {
      throw Refused{noInput, "no such folder: " + *folder};
    }
  }
  return TrustAnchors::load(
      arguments.optional("anchors").value_or(TrustAnchors::configuredFolder().string()));
}

int verify(std::span<char* const> words) {
  constexpr std::string_view valued[] = {"anchors", "requirement"};
  const auto arguments = parseArguments(words, valued, {}, 1);
  const auto requirement = Requirement::parse(arguments.required("requirement"));
  // Parsed before the file is looked for, so a malformed requirement is a usage error even when
  // the file is missing.
  if (!requirement) throw UsageError{"the requirement is not in the requirement language"};
  const std::string& file = arguments.positional[0];
  requireInput(file);
  const Inspection inspection = inspectFile(file, anchorsFrom(arguments));
  const auto info = inspection.signingInfo();
  // Without signing info there is no identity to hold against the requirement, so the inspection's
  // own status is the answer, such as "not signed".
  if (!info) throw Refused{notSatisfied, file + ": " + std::string(describe(inspection.status))};
  if (!requirement->isSatisfiedBy(*info)) {
    // Names the identifier and team that were found, so the user can see which part of the
    // requirement failed. An ad-hoc signature shows as "team none".
    throw Refused{notSatisfied,
                  file + ": identifier \"" + info->identifier + "\", team " +
                      (info->teamIdentifier ? "\"" + *info->teamIdentifier + "\"" : "none") +
                      ": does not satisfy the requirement"};
  }
  return ok;
}

std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (const std::uint8_t byte : bytes) {
    // High half first, so that the text reads in the usual order: the byte 0x3f gives "3f", and
    // 0x05 keeps its zero as "05".
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0xF];
  }
  return text;
}

int display(std::span<char* const> words) {
  constexpr std::string_view valued[] = {"anchors"};
  const auto arguments = parseArguments(words, valued, {}, 1);
  const std::string& file = arguments.positional[0];
  requireInput(file);
  const Inspection inspection = inspectFile(file, anchorsFrom(arguments));
  std::printf("Executable=%s\n", file.c_str());
  // The fields are printed whenever there is a signature to read, even one that does not prove
  // valid. The Status line and the exit status tell whether to believe them.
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
  // No requirement is involved, so a valid ad-hoc signature also gives 0. An unsigned file gives
  // 1.
  return inspection.status == Inspection::Status::valid ? ok : notSatisfied;
}

// harden: triples of group, requirement and file. The anchors are always
// the build's: the group stands for a verdict under those.
int harden(std::span<char* const> words) {
  // The words are read by position, without parseArguments, so their number is the only check of
  // shape: 6 words are two files, 7 leave a remainder of 1 and are refused.
  if (words.empty() || words.size() % 3 != 0) {
    throw UsageError{"harden takes a group, a requirement and a file, for each file"};
  }
  std::vector<ProgramToHarden> programs;
  for (std::size_t i = 0; i < words.size(); i += 3) {
    const std::string group = words[i];
    const auto gid = orvo::platform::os::groupNamed(group);
    // Every triple is resolved before anything is installed: a bad group or requirement in the
    // last one stops the command before the first file is touched.
    if (!gid) throw Refused{dataError, "no such group: " + group};
    auto requirement = Requirement::parse(words[i + 1]);
    if (!requirement) throw UsageError{"the requirement is not in the requirement language"};
    programs.push_back({words[i + 2], std::move(*requirement), *gid});
  }
  // Follows the checks of the words, so an ordinary user with a malformed command line is told of
  // that, not of the missing permission.
  if (::geteuid() != 0) throw Refused{noPermission, "harden must be run as root"};
  try {
    // All programs go in one call, because the promise is all or none. A loop with one call for
    // each file could stop halfway.
    installHardened(programs, TrustAnchors::load(TrustAnchors::configuredFolder()));
  } catch (const HardeningRefused& refused) {
    throw Refused{notSatisfied, std::string(refused.what()) + "; nothing was changed"};
  }
  return ok;
}

int runCommand(std::string_view command, std::span<char* const> words) {
  if (command == "anchor-key") return makeAnchorKey(words);
  if (command == "team-key") return makeTeamKey(words);
  if (command == "sign") return sign(words);
  if (command == "verify") return verify(words);
  if (command == "display") return display(words);
  if (command == "harden") return harden(words);
  // Also reached by a first word that looks like an option but is not one main handles.
  throw UsageError{"unknown command " + std::string(command)};
}

bool asksForHelp(std::span<char* const> words) {
  // Looks at every word, not just the first, so "sign --help" prints the help before sign can
  // complain of what is missing.
  return std::any_of(words.begin(), words.end(),
                     [](std::string_view word) { return word == "--help" || word == "-h"; });
}

// The status for a failed system call, by its error.
Status statusOf(const std::error_code& error) {
  // Comparing with std::errc goes through the portable error condition, so codes of the system
  // category match as well as generic ones. An existing key file thus ends as 73.
  if (error == std::errc::no_such_file_or_directory) return noInput;
  if (error == std::errc::file_exists) return cannotCreate;
  if (error == std::errc::permission_denied || error == std::errc::operation_not_permitted) {
    return noPermission;
  }
  if (error == std::errc::invalid_argument) return dataError;
  // The remaining errors, such as a full disk, count as failures to read or write.
  return ioError;
}

int fail(Status status, const std::string& message) {
  std::fprintf(stderr, "orvo-codesign: %s\n", message.c_str());
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  // Drops the program's name. The test of argc keeps the subtraction from going below zero when
  // the process is started with no arguments at all.
  const std::span<char* const> words(argv + 1, static_cast<std::size_t>(argc > 0 ? argc - 1 : 0));
  if (words.empty()) {
    // fputs needs a terminating null, which a string_view does not promise. It holds here because
    // kUsage covers a whole string literal, and likewise for the printf below.
    std::fputs(kUsage.data(), stderr);
    return usageError;
  }
  if (asksForHelp(words)) {
    std::printf("%s%s", kUsage.data(), kHelp.data());
    return ok;
  }
  if (std::string_view(words[0]) == "--version") {
    std::printf("orvo-codesign %s\n", ORVO_VERSION);
    return ok;
  }
  try {
    // UsageError and Refused are not std::exceptions, so they need handlers of their own. Among
    // the rest, system_error and invalid_argument must stand before std::exception, which would
    // otherwise catch them first and make each an internal error.
    return runCommand(words[0], words.subspan(1));
  } catch (const UsageError& error) {
    if (!error.withUsage) return fail(usageError, error.message);
    std::fprintf(stderr, "orvo-codesign: %s\n%s", error.message.c_str(), kUsage.data());
    return usageError;
  } catch (const Refused& refused) {
    return fail(refused.status, refused.message);
  } catch (const std::system_error& error) {
    return fail(statusOf(error.code()), error.what());
  } catch (const std::invalid_argument& error) {
    return fail(dataError, error.what());
  } catch (const std::exception& error) {
    return fail(internalError, error.what());
  }
}
