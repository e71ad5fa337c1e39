#pragma once
// Hook events waiting for progress.lock: one file each in the context's
// hook-spool directory, named so that they sort in the order they were left.
//
// A hook leaves its event here before it waits for the lock, and whoever
// holds the lock takes in every event waiting, oldest first, before its own
// work. The order of the record and of the post queue is then the order in
// which the hooks arrived, whichever waiter the kernel hands the lock to, and
// a hook that could not have the lock in time loses nothing: its event waits
// for the next holder.
#include <cstddef>
#include <string>
#include <vector>

#include "TalvoPlatform/Json.h"

namespace talvo::runtime::RuntimeHookSpool {

inline constexpr const char* directoryName = "hook-spool";
/// The most events kept, so a lock held for good cannot fill the disk. A hook
/// that finds this many leaves none: each one waiting was told it would be
/// recorded.
inline constexpr std::size_t capacity = 200;
/// The largest file read; a hook's event is a few hundred bytes.
inline constexpr std::size_t fileLimit = 64 * 1024;

struct Item {
  std::string file;
  platform::Json content;
};

/// The spool directory of a context directory.
std::string directory(const std::string& contextDirectory);

/// Leaves `content` (an object) as a new owner-only file, written whole or
/// not at all, named to sort after every file left before it. Creates the
/// spool directory, never the context directory. Returns the file. Throws
/// when it cannot be written: the spool is full, is no directory of this
/// user (a file, a link, another user's), or the write failed.
std::string leave(const std::string& contextDirectory, const platform::Json& content);

/// Makes a left file survive a power cut: for a file that will wait.
void keep(const std::string& file);

/// The events waiting, oldest first (those left before the machine last
/// started come first). Whatever is not a whole file of ours (cut, foreign,
/// too large, not a regular file, a write that died long ago) is removed.
/// A spool that is no directory of this user holds none, and is left alone.
std::vector<Item> waiting(const std::string& contextDirectory);

/// Whether an event waits (a glance at the names only).
bool anyWaiting(const std::string& contextDirectory);

/// Removes a file taken in; one already gone is no failure.
void remove(const std::string& file);

}  // namespace talvo::runtime::RuntimeHookSpool
