// An on-disk cache of what indexing makes of each file (its record and binding summary), kept
// under a digest of the file's text, so that a restart on an unchanged workspace reads entries
// instead of parsing.
//
// Files: `<directory>/<first two hex digits of key>/<key>` (the fan-out keeps directories small
// for large workspaces); a store writes `<same directory>/.tmp-<key>-<pid>-<n>` first and renames
// it over the final name, so that a final name only ever holds a whole entry. Directories are
// made mode 0700 and entries 0600: they hold names and text from the user's code.
//
// Entry layout; a "varint" is a 32-bit LEB128 varint, a u64 is 8 bytes little-endian:
//   magic            8 bytes  "ZORBIDX\n"
//   format version   varint   kIndexCacheFormat
//   program version  varint length, bytes (app/version.h kVersion)
//   key              varint length, bytes
//   names length     u64      exactly the bytes of the names section
//   names checksum   u64      FNV-1a 64 of the names section (as the payload's, below)
//   payload length   u64      exactly the bytes after the names section
//   payload checksum u64      FNV-1a 64 of the payload, over its little-endian 64-bit words
//                             (the last bytes, under 8, one at a time)
//   names section    the text's size (varint) and whether it is all ASCII (u8), then the names
//                    of its entries in the index's tables (index_names.h)
//   payload          the record's binary form (record_binary.h), then the summary's
//                    (summary_binary.h), then the text's layout: its size (varint), whether it
//                    is all ASCII (u8), its line starts (a count, then each as its rise from the
//                    one before) and its functions' name starts (a count, then each)
// A restart reads the names section alone (load_names); the payload is read when an answer
// needs the content (load).
// An entry that differs from this anywhere is read as missing, never trusted: the checksum
// catches torn or flipped bytes (also those a power loss leaves, since entries are not synced),
// and the readers bound every count, offset and index against what they read.
//
// Thread-safe: load and store may run on several threads at once, for the same key or
// different ones (a load sees either the whole old entry or the whole new one); trim runs on
// one thread at a time, alongside loads and stores. The object holds no mutable state; the file
// system serialises.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/parser/binding_summary.h"
#include "app/parser/record.h"
#include "app/services/index_names.h"
#include "app/services/text_layout.h"

namespace zorbel {

// The version of the entry layout and of the binary forms within it; another value never matches.
inline constexpr uint32_t kIndexCacheFormat = 5;

struct CachedAnalysis {
  RecordPtr record;    // never null
  SummaryPtr summary;  // never null
  TextLayout layout;   // of the text analysed; a name start per function of the record
};

// What a restart needs of an entry: the text's size, whether it is ASCII, and its names.
struct CachedNames {
  uint32_t text_size = 0;
  bool ascii = true;
  IndexNames names;
};

class IndexCache {
 public:
  // `directory` is the cache's root, made (mode 0700, with missing parents) on the first store.
  // `max_bytes` bounds the total size of entries, as trim keeps it.
  IndexCache(std::string directory, std::size_t max_bytes);

  // $XDG_CACHE_HOME/zorbel when XDG_CACHE_HOME is an absolute path, else $HOME/.cache/zorbel
  // when HOME is one; nullopt when neither is.
  static std::optional<std::string> default_directory();

  // The key of a text: the SHA-256, in 64 lower-case hex digits, of the program's version, the
  // entry format's version and the text, so that another build's entries never match.
  static std::string key_of(std::string_view text);

  // The entry under `key`, or nullopt when there is none, or it is torn, truncated, of another
  // format or program version, of another key, or fails its checksum or any bounds check (also
  // when `key` is not a key as key_of makes them). Never throws, but for want of memory. A hit
  // sets the entry's modification time to now, so that trim removes the least recently used.
  std::optional<CachedAnalysis> load(const std::string& key) const;

  // Writes the entry under `key` atomically (a temporary file, then rename(2)). False, and no
  // exception, when it cannot: a bad key, a directory that cannot be made or written, a full disk.
  bool store(const std::string& key, const AnalysisRecord& record, const BindingSummary& summary,
             const TextLayout& layout) const;
  // The same, with the names of record and summary made already (index_names_of).
  bool store(const std::string& key, const AnalysisRecord& record, const BindingSummary& summary,
             const TextLayout& layout, const IndexNames& names) const;

  // The names section of the entry under `key`: a miss as for load, but that the payload is not
  // read, so a payload damaged inside an entry of the right size is found only by load. Sets the
  // entry's modification time as a hit of load does.
  std::optional<CachedNames> load_names(const std::string& key) const;

  // Removes entries, oldest modification time first, until their total size is at most
  // max_bytes, and the temporary files older than a minute (left by a store that died). Only
  // files named as entries and temporary files are touched. Returns the bytes removed.
  std::size_t trim() const;

  const std::string& directory() const { return directory_; }
  std::size_t max_bytes() const { return max_bytes_; }

  // The path an entry under `key` has.
  std::string path_of(const std::string& key) const;

 private:
  std::string directory_;
  std::size_t max_bytes_;
};

}  // namespace zorbel
