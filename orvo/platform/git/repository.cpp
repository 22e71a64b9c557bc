/*
 * Opens Git repositories through libgit2, tells whether a path is ignored and absent from the
 * index, and shows a visitor the blobs that the history holds. A history walk runs in two passes:
 * it first gathers the commits reachable from HEAD and the references, then goes through their
 * trees with parents before children. The sets of trees and blobs already met last for the whole
 * walk, so a blob is handled once, at the first commit and path where it turns up. An object that
 * cannot be read is told to the visitor and the walk goes on with the rest.
 */
#include "orvo/platform/git/repository.hpp"

#include <git2.h>

#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace orvo::platform::git {
namespace fs = std::filesystem;

namespace {

// libgit2 keeps global state that must be set up once before any call; it
// is never torn down, as other threads may still use it at exit.
void initialiseOnce() { [[maybe_unused]] static const int initialised = git_libgit2_init(); }

// Call this right after the libgit2 call that failed, as a later call on the same thread may
// replace the message. The text is copied, so the result outlives it.
std::string lastError() {
  const git_error* const error = git_error_last();
  return error != nullptr && error->message != nullptr ? error->message : "unknown error";
}

std::string hex(const git_oid& id) {
  // The extra byte holds the final null; without it git_oid_tostr would cut off the last digit.
  char text[GIT_OID_HEXSZ + 1];
  git_oid_tostr(text, sizeof text, &id);
  return text;
}

// Frees a libgit2 object with `release` when it goes out of scope. `object` is open so that its
// address can be passed to the call that fills it; it stays null when nothing was filled in, and
// then nothing is freed. Fill it once only, as a second object would replace the first without
// freeing it. It cannot be copied, as two owners would free the same object twice.
template <typename Object, void (*release)(Object*)>
struct Owned {
  Object* object = nullptr;
  Owned() = default;
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() {
    if (object != nullptr) release(object);
  }
};
using OwnedCommit = Owned<git_commit, git_commit_free>;
using OwnedTree = Owned<git_tree, git_tree_free>;
using OwnedBlob = Owned<git_blob, git_blob_free>;
using OwnedIndex = Owned<git_index, git_index_free>;
using OwnedDatabase = Owned<git_odb, git_odb_free>;

// The raw bytes of an object id, as a key of the sets of objects met.
std::string key(const git_oid& id) {
  // The length is given because an id may contain zero bytes, which would otherwise end the string
  // early.
  return std::string(reinterpret_cast<const char*>(id.id), GIT_OID_RAWSZ);
}

// The state of a single walk. It borrows the repository, the database and the visitor, which must
// outlive it.
class HistoryWalk {
 public:
  HistoryWalk(git_repository* repository, git_odb* database, HistoryVisitor& visitor,
              std::uint64_t maximumBlobSize)
      : repository_(repository),
        database_(database),
        visitor_(visitor),
        maximumBlobSize_(maximumBlobSize) {}

  // Every tip is collected before any tree is read, because a commit's parents and children may be
  // reached from different tips and the order needs them all. Cancelling is asked about between
  // tips, between commits and between tree entries, but not while one tip's commits are being
  // collected.
  void run() {
    for (const Tip& tip : tips()) {
      if (visitor_.cancelled()) return;
      if (std::optional<git_oid> commit = commitOfTip(tip)) collect(*commit);
    }
    for (const std::size_t index : oldestFirst()) {
      if (visitor_.cancelled()) return;
      walkTree(commits_[index]);
    }
  }

 private:
  // A commit that was read, with what the walk needs of it.
  struct Commit {
    git_oid id;
    git_oid tree;
    // Includes parents that could not be read; oldestFirst leaves those out.
    std::vector<git_oid> parents;
  };
  // Where the walk starts: the object a reference names.
  struct Tip {
    git_oid id;
    std::string reference;
  };

  // What every reference and HEAD name, once each. Symbolic references are
  // followed; a HEAD with no commit yet names nothing.
  std::vector<Tip> tips() {
    std::vector<Tip> tips;
    std::unordered_set<std::string> named;
    const auto add = [&](const char* reference) {
      git_oid id;
      if (git_reference_name_to_id(&id, repository_, reference) != 0) {
        if (git_error_last() != nullptr && std::string_view(reference) != "HEAD")
          visitor_.broken("reference " + std::string(reference) +
                          " could not be read: " + lastError());
        return;
      }
      // Compared by id, so when HEAD and refs/heads/main name the same commit there is one tip,
      // and it carries the name that was added first, "HEAD".
      if (named.insert(key(id)).second) tips.push_back({id, reference});
    };
    add("HEAD");
    Owned<git_reference_iterator, git_reference_iterator_free> references;
    if (git_reference_iterator_new(&references.object, repository_) != 0) {
      visitor_.broken("the references could not be listed: " + lastError());
      return tips;
    }
    // The iterator owns the name and may replace it at the next step; the tip keeps its own copy.
    const char* name = nullptr;
    for (int result;
         (result = git_reference_next_name(&name, references.object)) != GIT_ITEROVER;) {
      // The tips found before the failure are still returned and walked.
      if (result != 0) {
        visitor_.broken("the references could not be listed: " + lastError());
        break;
      }
      add(name);
    }
    return tips;
  }

  // The commit a tip names, through annotated tags; nothing for a tip that
  // names no commit (a tag of a blob) or cannot be read (told).
  std::optional<git_oid> commitOfTip(const Tip& tip) {
    Owned<git_object, git_object_free> object;
    Owned<git_object, git_object_free> commit;
    if (git_object_lookup(&object.object, repository_, &tip.id, GIT_OBJECT_ANY) != 0) {
      visitor_.broken("object " + hex(tip.id) + " (" + tip.reference +
                      ") could not be read: " + lastError());
      return std::nullopt;
    }
    const int peeled = git_object_peel(&commit.object, object.object, GIT_OBJECT_COMMIT);
    // The object leads to no commit, which is no error, so the visitor is not told.
    if (peeled == GIT_EPEEL || peeled == GIT_EINVALIDSPEC) return std::nullopt;
    if (peeled != 0) {
      visitor_.broken("object " + hex(tip.id) + " (" + tip.reference +
                      ") could not be read: " + lastError());
      return std::nullopt;
    }
    // The id is copied out here, before the commit that holds it is freed.
    return *git_object_id(commit.object);
  }

  // Reads every commit `start` reaches that was not read yet. A commit that
  // cannot be read is told, and the commits reached only through it are
  // lost; all others are still read.
  void collect(const git_oid& start) {
    // A list of its own instead of recursion, so a long history does not deepen the call stack.
    std::vector<git_oid> pending{start};
    while (!pending.empty()) {
      const git_oid id = pending.back();
      pending.pop_back();
      // The position entered is the one this commit takes if it is read, since commits_ grows only
      // at the end of this round. Entering it before the read also means that an unreadable commit
      // is tried and told once, however many children name it.
      const auto [seen, isNew] = seenCommits_.emplace(key(id), commits_.size());
      if (!isNew) continue;
      OwnedCommit commit;
      if (git_commit_lookup(&commit.object, repository_, &id) != 0) {
        // Without this the entry would point at whichever commit is read next.
        seen->second = unread;
        visitor_.broken("commit " + hex(id) + " could not be read: " + lastError());
        continue;
      }
      Commit read{id, *git_commit_tree_id(commit.object), {}};
      for (unsigned i = 0; i < git_commit_parentcount(commit.object); ++i) {
        read.parents.push_back(*git_commit_parent_id(commit.object, i));
        pending.push_back(read.parents.back());
      }
      commits_.push_back(std::move(read));
    }
  }

  // The positions in commits_ of the commits, each after all its parents
  // that were read (Kahn's algorithm over the parent links).
  std::vector<std::size_t> oldestFirst() const {
    // For each commit, how many of its parents are not yet in the order. A parent listed twice is
    // counted twice and also appears twice in `children`, so the count still comes down to zero.
    std::vector<std::size_t> waitingFor(commits_.size(), 0);
    std::vector<std::vector<std::size_t>> children(commits_.size());
    for (std::size_t index = 0; index < commits_.size(); ++index) {
      for (const git_oid& parent : commits_[index].parents) {
        const auto found = seenCommits_.find(key(parent));
        // Waiting for a parent that was never read would keep this commit, and all its
        // descendants, out of the order.
        if (found == seenCommits_.end() || found->second == unread) continue;
        children[found->second].push_back(index);
        ++waitingFor[index];
      }
    }
    std::vector<std::size_t> ready;
    // Filled from the back, so that the lowest position is taken first.
    for (std::size_t index = commits_.size(); index-- > 0;)
      if (waitingFor[index] == 0) ready.push_back(index);
    std::vector<std::size_t> order;
    // Say commits_ holds C, B, A at 0, 1, 2, where C's parent is B and B's is A. The counts are 1,
    // 1, 0, so only 2 is ready; placing it frees 1, which frees 0, and the order is 2, 1, 0.
    while (!ready.empty()) {
      const std::size_t index = ready.back();
      ready.pop_back();
      order.push_back(index);
      for (const std::size_t child : children[index])
        if (--waitingFor[child] == 0) ready.push_back(child);
    }
    return order;
  }

  void walkTree(const Commit& commit) {
    // Commits with the same root tree, such as one that undoes the change before it, are walked
    // once. The tree is marked before it is read, so a broken one is told once too.
    if (!seenTrees_.insert(key(commit.tree)).second) return;
    const std::string commitId = hex(commit.id);
    OwnedTree tree;
    if (git_tree_lookup(&tree.object, repository_, &commit.tree) != 0) {
      visitor_.broken("tree " + hex(commit.tree) + " (the root of commit " + commitId +
                      ") could not be read: " + lastError());
      return;
    }
    // The local variable hides the method of the same name, hence `this->`.
    this->tree(tree.object, "", commitId);
  }

  // Goes through one folder, and by way of subtree through those below it. `prefix` is empty at
  // the root and otherwise ends in "/", so that a name can be appended directly.
  void tree(const git_tree* tree, const std::string& prefix, const std::string& commitId) {
    const std::size_t count = git_tree_entrycount(tree);
    for (std::size_t i = 0; i < count; ++i) {
      // This return leaves one level only; the callers ask again, so a visitor that cancels must
      // keep answering true.
      if (visitor_.cancelled()) return;
      const git_tree_entry* const entry = git_tree_entry_byindex(tree, i);
      const git_oid& id = *git_tree_entry_id(entry);
      const std::string path = prefix + git_tree_entry_name(entry);
      switch (git_tree_entry_type(entry)) {
        case GIT_OBJECT_TREE:
          // An unchanged folder has the same id in the next commit, so everything below it is
          // skipped at once.
          if (seenTrees_.insert(key(id)).second) subtree(id, path, commitId);
          break;
        case GIT_OBJECT_BLOB:
          // The same content under a second path or in a later commit is not shown again.
          if (seenBlobs_.insert(key(id)).second) blob(id, BlobPlace{commitId, path});
          break;
        default:  // a submodule's commit, which lives in another repository
          break;
      }
    }
  }

  void subtree(const git_oid& id, const std::string& path, const std::string& commitId) {
    OwnedTree subtree;
    if (git_tree_lookup(&subtree.object, repository_, &id) != 0) {
      visitor_.broken("tree " + hex(id) + " (" + path + " in commit " + commitId +
                      ") could not be read: " + lastError());
      return;
    }
    tree(subtree.object, path + "/", commitId);
  }

  void blob(const git_oid& id, const BlobPlace& place) {
    std::size_t size = 0;
    git_object_t type{};
    // The size is looked up first, so that a blob over the limit is reported without being loaded.
    // One of exactly the limit is still read.
    if (git_odb_read_header(&size, &type, database_, &id) != 0) {
      broken(id, place);
      return;
    }
    if (size > maximumBlobSize_) {
      visitor_.oversized(place, size);
      return;
    }
    OwnedBlob blob;
    if (git_blob_lookup(&blob.object, repository_, &id) != 0) {
      broken(id, place);
      return;
    }
    const auto* const bytes = static_cast<const std::uint8_t*>(git_blob_rawcontent(blob.object));
    // The bytes belong to `blob` and are gone after this call; a visitor that wants to keep them
    // must copy them.
    visitor_.blob(place, BytesView(bytes, static_cast<std::size_t>(git_blob_rawsize(blob.object))));
  }

  void broken(const git_oid& id, const BlobPlace& place) {
    visitor_.broken("blob " + hex(id) + " (" + place.path + " in commit " + place.commit +
                    ") could not be read: " + lastError());
  }

  git_repository* repository_;
  git_odb* database_;
  HistoryVisitor& visitor_;
  std::uint64_t maximumBlobSize_;
  // Only ever appended to, as seenCommits_ refers to its elements by position.
  std::vector<Commit> commits_;
  // Every commit met, by id: its position in commits_, or `unread`.
  static constexpr std::size_t unread = SIZE_MAX;
  std::unordered_map<std::string, std::size_t> seenCommits_;
  // Holds root trees and subfolders alike, so a folder equal to an earlier root is skipped as
  // well.
  std::unordered_set<std::string> seenTrees_;
  std::unordered_set<std::string> seenBlobs_;
};

// A folder path as libgit2 gives it, "/home/me/shop/", without the final "/".
fs::path folderPath(const char* path) {
  fs::path folder = fs::path(path).lexically_normal();
  // The final "/" leaves an empty file name, which parent_path drops; "/" alone stays "/".
  return folder.has_filename() ? folder : folder.parent_path();
}

// `path` relative to the work tree, or nothing when it lies outside.
std::optional<std::string> relativeTo(const fs::path& workTree, const fs::path& path) {
  // Works on the text of the paths and resolves no links, so `path` must be written in the same
  // form as the work tree. For /home/me/shop, the path /home/me/shop/src/../a.txt gives "a.txt",
  // and /home/me/other gives "../other" and so nothing.
  const fs::path relative = path.lexically_normal().lexically_relative(workTree);
  if (relative.empty() || *relative.begin() == "..") return std::nullopt;
  // The work tree itself has no name inside itself, so it gives nothing as well.
  if (relative == ".") return std::nullopt;
  return relative.generic_string();
}

}  // namespace

void Repository::Free::operator()(git_repository* repository) const {
  git_repository_free(repository);
}

// Takes over the handle. In a linked work tree the common folder is the one shared with the main
// repository. A bare repository has no work tree, and workTree_ then stays empty.
Repository::Repository(git_repository* repository) : repository_(repository) {
  gitFolder_ = folderPath(git_repository_commondir(repository));
  if (const char* const workTree = git_repository_workdir(repository))
    workTree_ = folderPath(workTree);
}

Repository::Repository(Repository&&) noexcept = default;
Repository& Repository::operator=(Repository&&) noexcept = default;
Repository::~Repository() = default;

namespace {

// Gives null when there is no repository and throws GitError for any other failure. The caller
// must take ownership of the handle.
git_repository* openRepository(const fs::path& path, unsigned flags) {
  initialiseOnce();
  git_repository* repository = nullptr;
  const int result = git_repository_open_ext(&repository, path.c_str(), flags, nullptr);
  if (result == GIT_ENOTFOUND) return nullptr;
  if (result != 0) throw GitError(lastError());
  return repository;
}

}  // namespace

std::optional<Repository> Repository::discover(const fs::path& path) {
  // Without flags libgit2 also searches the parent folders, so `path` may lie deep inside a work
  // tree.
  if (git_repository* const repository = openRepository(path, 0)) return Repository(repository);
  return std::nullopt;
}

std::optional<Repository> Repository::open(const fs::path& folder) {
  // Only `folder` itself is tried, not its parents.
  if (git_repository* const repository = openRepository(folder, GIT_REPOSITORY_OPEN_NO_SEARCH))
    return Repository(repository);
  return std::nullopt;
}

// True only when both halves are certain: a path outside the work tree, a bare repository or a
// failed lookup gives false.
bool Repository::ignoredAndUntracked(const fs::path& path, bool isFolder) const {
  if (!workTree_) return false;
  std::optional<std::string> relative = relativeTo(*workTree_, path);
  if (!relative) return false;
  // The slash lets a pattern for folders only, such as "build/", match, and keeps the prefix
  // search below from taking "build.txt" for something inside "build".
  if (isFolder) *relative += '/';
  int ignored = 0;
  if (git_status_should_ignore(&ignored, repository_.get(), relative->c_str()) != 0 || !ignored)
    return false;
  OwnedIndex index;
  if (git_repository_index(&index.object, repository_.get()) != 0) return false;
  if (isFolder) {
    std::size_t position = 0;
    // The index lists files and not folders, so a folder counts as untracked when no entry begins
    // with its path.
    return git_index_find_prefix(&position, index.object, relative->c_str()) == GIT_ENOTFOUND;
  }
  return git_index_get_bypath(index.object, relative->c_str(), 0) == nullptr;
}

void Repository::walkHistory(HistoryVisitor& visitor, std::uint64_t maximumBlobSize) const {
  OwnedDatabase database;
  if (git_repository_odb(&database.object, repository_.get()) != 0) {
    visitor.broken("the object database could not be opened: " + lastError());
    return;
  }
  // Each call makes a new walk with empty sets, so a second call shows every blob again.
  // `database` is declared before it and so outlives it.
  HistoryWalk(repository_.get(), database.object, visitor, maximumBlobSize).run();
}

}  // namespace orvo::platform::git
