// Repository: what the leak scan asks of a git repository, through libgit2.
//
// A repository is found from any path inside its work tree or its git
// folder. It answers two questions: whether git ignores a path of its work
// tree while tracking nothing there (so that a scan of the work tree can
// pass over what git itself would never show), and what every blob of its
// history holds. The history walk starts from every reference (branches,
// tags, remote branches, stashes) and HEAD, goes through every commit they
// reach, oldest first in topological order, and gives each blob once, at
// the first commit and path where the walk meets it: usually the commit
// that brought it in. A tree met before is not entered again, as all its
// blobs were given already, so the walk costs one visit per object rather
// than one per file of every commit.
//
// Nothing here writes to the repository or runs anything it names (libgit2
// runs no hooks and no filters for reading objects). A broken reference,
// commit, tree or blob is told to the visitor and passed over, and the walk
// goes on with what remains readable: a commit that cannot be read loses
// only itself and the commits that no readable one reaches (the graph is
// followed commit by commit rather than by libgit2's revision walk, which
// gives up on the whole graph at the first broken commit).
//
//   if (auto repository = Repository::discover("/home/me/shop/src")) {
//     repository->walkHistory(visitor, 64 << 20);
//   }
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "orvo/base/bytes.hpp"

struct git_repository;

namespace orvo::platform::git {

// A repository that is there but cannot be opened, with libgit2's message.
class GitError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Where the history walk met a blob: the commit's id (40 hexadecimal
// digits) and the blob's path in that commit's tree.
struct BlobPlace {
  std::string commit;
  std::string path;
};

class HistoryVisitor {
 public:
  virtual ~HistoryVisitor() = default;
  // A blob no larger than the walk's limit, and its whole content.
  virtual void blob(const BlobPlace& place, BytesView content) = 0;
  // A blob larger than the limit, which was not read.
  virtual void oversized(const BlobPlace& place, std::uint64_t size) = 0;
  // A part of the history that could not be read, said in a sentence that
  // names the object and gives libgit2's reason.
  virtual void broken(const std::string& what) = 0;
  // Asked before each commit and blob: true ends the walk there.
  virtual bool cancelled() { return false; }
};

class Repository {
 public:
  // The repository whose work tree or git folder holds `path`, looked for
  // from `path` upwards, not across file systems; nothing when there is
  // none. Throws GitError when one is there but cannot be opened (a broken
  // configuration, a repository of another user).
  static std::optional<Repository> discover(const std::filesystem::path& path);
  // The repository whose work tree, or whose bare git folder, is exactly
  // `folder`; nothing when there is none. Throws GitError as discover does.
  static std::optional<Repository> open(const std::filesystem::path& folder);

  Repository(Repository&&) noexcept;
  Repository& operator=(Repository&&) noexcept;
  ~Repository();

  // The git folder that the repository shares with its linked work trees,
  // which names it: two Repository objects with the same one are the same
  // repository, with the same history.
  const std::filesystem::path& gitFolder() const { return gitFolder_; }
  // The work tree; nothing for a bare repository.
  const std::optional<std::filesystem::path>& workTree() const { return workTree_; }

  // Whether git ignores the file or folder at `path` (in the work tree) and
  // has nothing of it in the index: an ignored file that is tracked, or an
  // ignored folder that holds a tracked file, is not. False for a path
  // outside the work tree and for a bare repository. Never fails: a
  // question libgit2 cannot answer counts as not ignored.
  bool ignoredAndUntracked(const std::filesystem::path& path, bool isFolder) const;

  // Walks the whole history as described above, reading no blob larger
  // than `maximumBlobSize` bytes. Never throws for what it reads: each
  // failure goes to visitor.broken. Exceptions from the visitor pass
  // through.
  void walkHistory(HistoryVisitor& visitor, std::uint64_t maximumBlobSize) const;

 private:
  struct Free {
    void operator()(git_repository* repository) const;
  };
  explicit Repository(git_repository* repository);

  std::unique_ptr<git_repository, Free> repository_;
  std::filesystem::path gitFolder_;
  std::optional<std::filesystem::path> workTree_;
};

}  // namespace orvo::platform::git
