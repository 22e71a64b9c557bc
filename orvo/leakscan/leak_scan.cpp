/*
 * Searches files and git histories for stored keys and reports, by label, the lines they stand on.
 * One Scan walks the given paths first, collecting the repositories it meets, and then reads the
 * history of each of them once. The tree walk and the history walk call back into that same
 * object: file and blob fill the one shared TextSearch, record turns its hits into findings, and
 * what is passed over ends up in notes or counts. The search must therefore be restarted for each
 * file or blob and its hits recorded before the next. finish moves the report out, so a Scan runs
 * once.
 */
#include "orvo/leakscan/leak_scan.hpp"

#include <cerrno>
#include <cstring>
#include <deque>
#include <optional>
#include <set>
#include <system_error>

#include "orvo/leakscan/text_search.hpp"
#include "orvo/masking/masker.hpp"
#include "orvo/platform/files/file_tree.hpp"
#include "orvo/platform/git/repository.hpp"
#include "orvo/protocol/records.hpp"
#include "orvo/secrettext/value_forms.hpp"

namespace orvo::leakscan {
namespace fs = std::filesystem;
using platform::files::OpenFile;
using platform::files::PassedOver;
using platform::git::BlobPlace;
using platform::git::GitError;
using platform::git::Repository;

namespace {

constexpr std::uint64_t mebibyte = std::uint64_t{1} << 20;

// Whole multiples are given in MiB and other sizes to the byte: 2097152 gives "2 MiB", 1500000
// gives "1500000 bytes".
std::string sizeText(std::uint64_t size) {
  if (size % mebibyte == 0) return std::to_string(size / mebibyte) + " MiB";
  return std::to_string(size) + " bytes";
}

// Whether `path` is `folder` or lies below it; both absolute and normal.
bool isWithin(const fs::path& path, const fs::path& folder) {
  const std::string& inner = path.native();
  const std::string& outer = folder.native();
  if (inner.size() < outer.size() || inner.compare(0, outer.size(), outer) != 0) return false;
  // A common prefix is not enough: "/a/shop-old" begins with "/a/shop" but has '-' where a slash
  // must follow, so it lies outside. The last test covers the root folder "/", whose own slash is
  // the separator.
  return inner.size() == outer.size() || inner[outer.size()] == '/' || outer.ends_with('/');
}

class Scan final : public platform::files::FileTreeVisitor, public platform::git::HistoryVisitor {
 public:
  Scan(std::span<const masking::Secret> keys, const LeakScanOptions& options)
      : masker_(keys), search_(masker_), options_(options) {
    // Kept in the order of the keys, because the masker and the search name a key by its index,
    // which is used on labels_ directly.
    for (const masking::Secret& key : keys) labels_.push_back(key.label);
    for (const std::uint32_t key : masker_.unreliable()) {
      report_.notes.push_back(labels_[key] + ": shorter than " +
                              std::to_string(ValueForms::minimumLength) +
                              " bytes, so found only in its longer encodings");
    }
  }

  LeakScanReport run(std::span<const fs::path> paths) {
    for (const fs::path& given : paths) {
      if (cancelled()) break;
      std::error_code error;
      root_ = fs::absolute(given, error).lexically_normal();
      if (error) {
        report_.notes.push_back(given.string() + ": could not be read: " + error.message());
        continue;
      }
      // Normalizing can leave a trailing slash: "." given in /home/ada becomes "/home/ada/". It is
      // cut off so that comparisons of walked paths with root_ hold; "/" is its own parent and
      // stays.
      if (root_.has_parent_path() && !root_.has_filename()) root_ = root_.parent_path();
      rootRepository();
      platform::files::walkFileTree(root_, *this);
      enclosing_.clear();
    }
    for (const Repository& repository : repositories_) {
      if (cancelled()) break;
      // Set before the walk, since blob, oversized and broken use it to say whose history they
      // speak of. A bare repository has no work tree and is named by its git folder.
      history_ = repository.workTree().value_or(repository.gitFolder());
      repository.walkHistory(*this, options_.maximumFileSize);
    }
    return finish();
  }

  // FileTreeVisitor
  bool enterFolder(const fs::path& path) override {
    if (path.filename() == ".git") return false;
    // Asked before a repository is looked for, so one inside an ignored folder is not opened, and
    // ignored has dropped the work trees already left before a new one is pushed.
    if (ignored(path, true)) return false;
    if (path == root_) return true;  // its repository, if any, is known already
    try {
      if (std::optional<Repository> found = Repository::open(path)) {
        const Repository& repository = remember(std::move(*found));
        if (!repository.workTree()) return false;  // a bare repository: its history is read
        enclosing_.push_back(&repository);
      }
    } catch (const GitError& error) {
      // Only the history is lost: the folder is still entered and its files are searched, under
      // the ignore rules of the work tree around it.
      report_.notes.push_back(path.string() + ": a git repository that could not be opened (" +
                              error.what() + "); its history is not scanned");
    }
    return true;
  }

  void file(const fs::path& path, OpenFile& file) override {
    if (ignored(path, false)) return;
    if (file.size() > options_.maximumFileSize) {
      noteOversized(path.string());
      return;
    }
    search_.restart();
    std::uint64_t total = 0;
    try {
      for (;;) {
        const std::span<std::uint8_t> space = search_.space();
        const std::size_t got = file.read(space);
        if (got == 0) break;
        // Only the first piece read decides whether the file is binary, as total is zero just
        // then. Such files are counted, and finish writes one note for all.
        if (total == 0 && looksBinary(space.first(got))) {
          ++binaryFiles_;
          return;
        }
        total += got;
        // A file that grew past the limit while it was read.
        if (total > options_.maximumFileSize) {
          noteOversized(path.string());
          return;
        }
        search_.added(got);
      }
    } catch (const std::system_error& error) {
      // Control goes on to record, so keys found before the read failed are still reported. The
      // returns above skip it and drop their hits.
      report_.notes.push_back(path.string() + ": could not be read: " + error.code().message());
    }
    record(LeakPlace{.file = path}, total);
  }

  void passedOver(const fs::path& path, PassedOver why, int error) override {
    switch (why) {
      case PassedOver::symbolicLink:
        report_.notes.push_back(path.string() +
                                ": skipped, a symbolic link (links are not followed)");
        break;
      case PassedOver::notRegularFile:
        report_.notes.push_back(path.string() +
                                ": skipped, not a regular file (FIFOs, sockets and devices "
                                "are never read)");
        break;
      case PassedOver::unreadable:
        // ENOENT on the given path means it does not exist, which is noted only on request. An
        // entry below it that is gone when the walk reaches it is noted as unreadable. Only this
        // case uses error as an errno value.
        if (error == ENOENT && path == root_) {
          if (options_.noteMissingPaths) report_.notes.push_back(path.string() + ": not found");
        } else {
          report_.notes.push_back(path.string() + ": could not be read: " + std::strerror(error));
        }
        break;
      case PassedOver::tooDeep:
        report_.notes.push_back(path.string() + ": skipped, more than " +
                                std::to_string(platform::files::maximumFolderDepth) +
                                " folders deep");
        break;
    }
  }

  // HistoryVisitor
  void blob(const BlobPlace& place, BytesView content) override {
    if (looksBinary(content)) {
      ++binaryBlobs_;
      return;
    }
    search_.restart();
    search_.add(content);
    record(historyPlace(place), content.size());
  }

  void oversized(const BlobPlace& place, std::uint64_t) override {
    noteOversized(describePlace(historyPlace(place)));
  }

  void broken(const std::string& what) override {
    report_.notes.push_back("history of " + history_.string() + ": " + what);
  }

  bool cancelled() override { return options_.stop.stop_requested(); }

  // Static, since LeakScanReport::foundLines uses it without a Scan. An empty commit marks a file
  // found on disk.
  static std::string describePlace(const LeakPlace& place) {
    if (place.commit.empty()) return place.file.string();
    return place.file.string() + " at commit " + place.commit + ", " + place.pathInCommit;
  }

 private:
  // The repository that a given path lies in, found upwards from it.
  void rootRepository() {
    try {
      if (std::optional<Repository> found = Repository::discover(root_)) {
        const Repository& repository = remember(std::move(*found));
        // A given folder that git ignores is read whole, as if outside.
        if (repository.workTree() && !repository.ignoredAndUntracked(root_, true))
          enclosing_.push_back(&repository);
      }
    } catch (const GitError& error) {
      report_.notes.push_back(root_.string() +
                              ": lies in a git repository that could not be "
                              "opened (" +
                              error.what() + "); its history is not scanned");
    }
  }

  // The repository, kept once among those whose history is read.
  const Repository& remember(Repository repository) {
    // The git folder identifies a repository, so one reached through two given paths has its
    // history read once. Callers must use the returned reference, not their own copy.
    for (const Repository& known : repositories_) {
      if (known.gitFolder() == repository.gitFolder()) return known;
    }
    return repositories_.emplace_back(std::move(repository));
  }

  // Whether the innermost work tree around `path` ignores it. A path given
  // to the scan is read even so: the user asked for it by name (and the
  // content of a given folder that git ignores, rootRepository).
  bool ignored(const fs::path& path, bool isFolder) {
    while (!enclosing_.empty() && !isWithin(path, *enclosing_.back()->workTree()))
      enclosing_.pop_back();
    return path != root_ && !enclosing_.empty() &&
           enclosing_.back()->ignoredAndUntracked(path, isFolder);
  }

  LeakPlace historyPlace(const BlobPlace& place) const {
    return LeakPlace{.file = history_, .commit = place.commit, .pathInCommit = place.path};
  }

  void noteOversized(const std::string& place) {
    report_.notes.push_back(place + ": skipped, over " + sizeText(options_.maximumFileSize));
  }

  // The findings of the file or blob just searched.
  void record(const LeakPlace& where, std::uint64_t bytes) {
    progress_.files += 1;
    progress_.bytes += bytes;
    const std::vector<LineHit>& hits = search_.hits();
    for (auto first = hits.begin(); first != hits.end();) {
      auto last = first;
      std::set<std::uint32_t> keys;
      while (last != hits.end() && last->line == first->line) keys.insert((last++)->secret);
      LeakFinding finding{where, {}};
      finding.place.line = first->line;
      for (const std::uint32_t key : keys) finding.labels.push_back(labels_[key]);
      report_.findings.push_back(std::move(finding));
      found_.insert(keys.begin(), keys.end());
      first = last;
    }
    if (options_.progress) options_.progress(progress_);
  }

  LeakScanReport finish() {
    for (const std::uint32_t key : found_) report_.labelsFound.push_back(labels_[key]);
    if (binaryFiles_ != 0)
      report_.notes.push_back("binary files skipped: " + std::to_string(binaryFiles_));
    if (binaryBlobs_ != 0)
      report_.notes.push_back("binary blobs in git history skipped: " +
                              std::to_string(binaryBlobs_));
    // Asked again at the end, so a stop requested after the last blob also marks the report as
    // stopped.
    report_.stopped = cancelled();
    if (report_.stopped) report_.notes.push_back("the scan was stopped before it was done");
    return std::move(report_);
  }

  // Must stay declared before search_, which is constructed from it.
  masking::Masker masker_;
  TextSearch search_;  // one for every file and blob, read one at a time
  // Not a copy: the caller's options must live until run has returned.
  const LeakScanOptions& options_;
  std::vector<std::string> labels_;
  fs::path root_;
  // The repositories whose history is read; a deque, so that the pointers
  // in enclosing_ stay valid as more are found.
  std::deque<Repository> repositories_;
  // The work trees around the current entry of the walk, innermost last.
  std::vector<const Repository*> enclosing_;
  fs::path history_;  // the repository whose history is being read
  std::set<std::uint32_t> found_;
  std::uint64_t binaryFiles_ = 0;
  std::uint64_t binaryBlobs_ = 0;
  ScanProgress progress_;
  LeakScanReport report_;
};

}  // namespace

std::vector<std::string> LeakScanReport::foundLines() const {
  std::vector<std::string> lines;
  for (const LeakFinding& finding : findings) {
    std::string line(LeakScanCommand::foundPrefix);
    for (std::size_t i = 0; i < finding.labels.size(); ++i) {
      if (i != 0) line += ", ";
      line += finding.labels[i];
    }
    line += " in " + Scan::describePlace(finding.place) + ", line " +
            std::to_string(finding.place.line);
    lines.push_back(std::move(line));
  }
  return lines;
}

LeakScanReport scanForLeaks(std::span<const masking::Secret> keys, std::span<const fs::path> paths,
                            const LeakScanOptions& options) {
  return Scan(keys, options).run(paths);
}

}  // namespace orvo::leakscan
