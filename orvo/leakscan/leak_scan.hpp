// LeakScan: where stored keys stand in plain text on this machine.
//
// Given the stored keys (each with its reference text as its label) and the
// paths to search, the scan reads every file under them and every blob in
// the history of each git repository it meets, and reports each line on
// which a key stands, in any form the masking engine knows (raw, Base64,
// percent-encoded, JSON-escaped, hexadecimal, or a window of the raw value).
// It reports where, and the key's label; never a byte of a value.
//
// What it reads, and what it passes over (each said in a note):
// - Files and folders, recursively, as FileTree walks them: no symbolic link
//   is followed, not even a path given that is one, and nothing but a
//   regular file is ever opened for reading (a FIFO, socket or device is
//   passed over unread). Each ".git" folder is passed over, as its content
//   is read through the history below.
// - Binary files (a NUL byte in the first block, as git and grep judge)
//   and files larger than the size limit are passed over; the notes count
//   the binary ones and name the large ones.
// - In a git work tree, what git ignores and does not track is passed over,
//   as git itself would never show it, unless it is a path given to the
//   scan; outside any work tree, everything is read.
// - The history of every repository met: the one each given path lies in
//   (looked for upwards from it) and each one found below. Every blob that
//   any reference reaches is read once, and reported at the first commit
//   and path of a walk from the oldest commits (Repository::walkHistory).
//
// The caller may follow the scan's progress and stop it from another thread.
//
//   const LeakScanReport report = scanForLeaks(keys, {"/home/me/shop"}, {});
//   for (const std::string& line : report.foundLines()) answer(line);
//   for (const std::string& label : report.labelsFound) flagExposed(label);
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "orvo/masking/pattern_index.hpp"

namespace orvo::leakscan {

// Where a key stands: a line of a file, or of a blob in a repository's
// history (`commit` and `pathInCommit` set, `file` the repository's work
// tree, or its git folder when it has none).
struct LeakPlace {
  std::filesystem::path file = {};
  std::string commit = {};
  std::string pathInCommit = {};
  std::uint64_t line = 0;

  friend bool operator==(const LeakPlace&, const LeakPlace&) = default;
};

struct LeakFinding {
  LeakPlace place;
  std::vector<std::string> labels;  // of the keys on that line, in the keys' order
};

// What the scan has done so far: files and blobs read, and their bytes.
struct ScanProgress {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
};

struct LeakScanOptions {
  // Files and blobs above this size are passed over with a note. Keys leak
  // into configuration, logs, transcripts and source, which are far
  // smaller; what is larger is mostly data and archives, whose reading
  // would slow a scan of a home folder more than it finds.
  std::uint64_t maximumFileSize = std::uint64_t{64} << 20;
  // Called after each file and blob read, on the scanning thread.
  std::function<void(const ScanProgress&)> progress = {};
  // A stop requested here ends the scan at the next file or blob.
  std::stop_token stop = {};
  // Whether a given path that does not exist gets a note. The default
  // places (defaultScanPaths) need none, as most machines lack some.
  bool noteMissingPaths = true;
};

struct LeakScanReport {
  // In the order found: the files path by path, then the histories.
  std::vector<LeakFinding> findings;
  // The labels of the keys found anywhere, once each, in the keys' order.
  std::vector<std::string> labelsFound;
  // Sentences on what was passed over or could not be read.
  std::vector<std::string> notes;
  // Whether a stop ended the scan before it was done.
  bool stopped = false;

  // One line per finding, each beginning with LeakScanCommand::foundPrefix:
  //   Found orvo://shop/STRIPE in /home/me/shop/.env, line 3
  //   Found orvo://shop/STRIPE in /home/me/shop at commit 1f0e…c2, config.js, line 12
  std::vector<std::string> foundLines() const;
};

// Scans `paths` for `keys` as described above. Never throws for what it
// reads or cannot read: all of that goes into the notes. Throws
// std::length_error only for keys too large to search for (PatternIndex),
// and std::bad_alloc.
LeakScanReport scanForLeaks(std::span<const masking::Secret> keys,
                            std::span<const std::filesystem::path> paths,
                            const LeakScanOptions& options);

}  // namespace orvo::leakscan
