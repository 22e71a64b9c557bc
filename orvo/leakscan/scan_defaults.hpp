// The places a leak scan searches when the user names none.
//
// Keys leak most often where text about a shell session is kept: the coding
// agents' transcripts (which hold every command and its output), the
// shells' histories, and the folders the keys came from (a project's .env
// and its repository). The places are derived from the home folder, the
// environment and the keys' folders alone, so that a caller, or a test, can
// point them anywhere; nothing here touches the disk.
//
//   const auto paths = defaultScanPaths(home, environment, keyFolders);
//   scanForLeaks(keys, paths, {.noteMissingPaths = false});
#pragma once

#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace orvo::leakscan {

// In this order, each once:
// - each agent's transcripts: Claude Code's "projects" folder in its folder
//   ($CLAUDE_CONFIG_DIR, else ~/.claude) and Codex's "sessions" folder in
//   its own ($CODEX_HOME, else ~/.codex), by the agents' table;
// - the shell histories: ~/.bash_history, ~/.zsh_history, the file that
//   $HISTFILE names (when set), and fish's fish_history in
//   $XDG_DATA_HOME/fish (else ~/.local/share/fish);
// - each of `keyFolders` (the scan finds their repositories from them).
// A relative $HISTFILE or $XDG_DATA_HOME is taken from the home folder.
std::vector<std::filesystem::path> defaultScanPaths(
    const std::filesystem::path& home, const std::map<std::string, std::string>& environment,
    std::span<const std::filesystem::path> keyFolders);

}  // namespace orvo::leakscan
