#include "app/services/index_cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "app/parser/binary_io.h"
#include "app/parser/record_binary.h"
#include "app/parser/summary_binary.h"
#include "app/services/text_digest.h"
#include "app/strings.h"
#include "app/version.h"

namespace zorbel {
namespace {

constexpr std::string_view kMagic{"ZORBIDX\n", 8};
constexpr std::string_view kTempPrefix = ".tmp-";
constexpr std::size_t kKeyLength = 64;
// No entry comes near this; a file that does is not read into memory.
constexpr uint64_t kMaxEntryBytes = uint64_t{1} << 32;
constexpr time_t kTempMaxAgeSeconds = 60;

// FNV-1a 64 taken a little-endian 64-bit word at a time (the last bytes, under 8, one at a
// time): a checksum, not a defence against forgery. Each step is a bijection of the state, so an
// entry that differs from the written one in a single word always fails it.
uint64_t checksum_of(std::string_view bytes) {
  constexpr uint64_t kPrime = 0x100000001b3ULL;
  uint64_t hash = 0xcbf29ce484222325ULL;
  std::size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    uint64_t word = 0;
    for (std::size_t b = 0; b < 8; ++b)
      word |= static_cast<uint64_t>(static_cast<uint8_t>(bytes[i + b])) << (8 * b);
    hash = (hash ^ word) * kPrime;
  }
  for (; i < bytes.size(); ++i) hash = (hash ^ static_cast<uint8_t>(bytes[i])) * kPrime;
  return hash;
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool is_key(std::string_view s) {
  return s.size() == kKeyLength && std::all_of(s.begin(), s.end(), is_hex_digit);
}

bool is_fan_out_name(std::string_view s) { return s.size() == 2 && is_hex_digit(s[0]) && is_hex_digit(s[1]); }

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Makes `path` and its missing parents, each mode 0700.
bool make_directories(const std::string& path) {
  if (path.empty()) return false;
  if (is_directory(path)) return true;
  for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    const std::string prefix = path.substr(0, slash);
    if (!prefix.empty() && prefix.back() != '/' && ::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
      return false;
    }
    if (slash == std::string::npos) break;
  }
  return is_directory(path);
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Bytes read from an entry file. The buffer is not zeroed first: entries are read back by the
// thousand in a long reading, and zeroing a buffer only to overwrite it cost as much as the copy.
struct ReadBytes {
  std::unique_ptr<char[]> data;
  std::size_t size = 0;
  std::string_view view() const { return {data.get(), size}; }
};

// Up to `size` bytes of the file open as `fd` from `offset`; fewer when it ends first.
ReadBytes read_at(int fd, std::size_t offset, std::size_t size) {
  ReadBytes out{std::make_unique_for_overwrite<char[]>(size), 0};
  while (out.size < size) {
    const ssize_t n =
        ::pread(fd, out.data.get() + out.size, size - out.size, static_cast<off_t>(offset + out.size));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.size += static_cast<std::size_t>(n);
  }
  return out;
}

// An entry read within this long of its last use is not marked used again: trim's order is
// that of use to within this window, and a long reading does not write an inode per entry.
constexpr time_t kUseMarkSeconds = 600;

// What `read` (given the open regular file and its status) makes of the entry file at `path`;
// nullopt when the file cannot be opened or is too large, `read` gives nothing or throws (an
// entry too large for memory is a miss too). A hit marks the file used (its modification time
// set to now), so that trim removes the least recently used first.
template <typename Read>
auto read_entry(const std::string& path, Read read) -> decltype(read(0, std::declval<const struct stat&>())) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  decltype(read(0, std::declval<const struct stat&>())) out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0 &&
      static_cast<uint64_t>(st.st_size) <= kMaxEntryBytes) {
    try {
      out = read(fd, st);
    } catch (const std::exception&) {
      out.reset();
    }
  }
  if (out && st.st_mtim.tv_sec + kUseMarkSeconds < std::time(nullptr)) ::futimens(fd, nullptr);
  ::close(fd);
  return out;
}

// Line starts rise, so each is written as its distance from the one before: a byte or two
// each, where the offsets themselves take up to five.
void write_layout(std::string& out, const TextLayout& layout) {
  binary::put_u32(out, layout.text_size);
  binary::put_bool(out, layout.ascii);
  binary::put_count(out, layout.line_starts.size());
  uint32_t previous = 0;
  for (const uint32_t v : layout.line_starts) {
    binary::put_u32(out, v - previous);
    previous = v;
  }
  binary::put_count(out, layout.name_starts.size());
  for (const uint32_t v : layout.name_starts) binary::put_u32(out, v);
}

// The layout at the front of `in`, which it then leaves: line starts that begin at 0 and rise
// within the text, and a name start within the text for each of `functions` functions.
std::optional<TextLayout> read_layout(std::string_view& in, std::size_t functions) {
  binary::ByteReader r(in);
  TextLayout out;
  out.text_size = r.u32();
  out.ascii = r.boolean();
  const std::size_t lines = r.count(1);
  out.line_starts.reserve(lines);
  uint64_t at = 0;
  for (std::size_t i = 0; i < lines && r.ok(); ++i) {
    at += r.u32();
    if (at > out.text_size) r.fail();
    out.line_starts.push_back(static_cast<uint32_t>(at));
  }
  const std::size_t names = r.count(1);
  out.name_starts.reserve(names);
  for (std::size_t i = 0; i < names && r.ok(); ++i) {
    const uint32_t v = r.u32();
    if (v > out.text_size) r.fail();
    out.name_starts.push_back(v);
  }
  if (!r.ok() || out.line_starts.empty() || out.line_starts.front() != 0 ||
      out.name_starts.size() != functions) {
    return std::nullopt;
  }
  in = r.rest();
  return out;
}

// An entry's header, as read.
struct EntryHeader {
  uint64_t names_length = 0;
  uint64_t names_checksum = 0;
  uint64_t payload_length = 0;
  uint64_t payload_checksum = 0;
  std::size_t size = 0;  // of the header itself
};

// The header at the front of `entry` when it is one of this format and program under `key`.
std::optional<EntryHeader> parse_header(std::string_view entry, std::string_view key) {
  binary::ByteReader in(entry);
  const std::string_view magic = in.take(kMagic.size());
  const uint32_t format = in.u32();
  const std::string_view version = in.string_view();
  const std::string_view stored_key = in.string_view();
  EntryHeader h;
  h.names_length = in.u64();
  h.names_checksum = in.u64();
  h.payload_length = in.u64();
  h.payload_checksum = in.u64();
  if (!in.ok() || magic != kMagic || format != kIndexCacheFormat || version != kVersion ||
      stored_key != key || h.names_length > kMaxEntryBytes || h.payload_length > kMaxEntryBytes) {
    return std::nullopt;
  }
  h.size = entry.size() - in.rest().size();
  return h;
}

// The names section `section` when it is whole and valid.
std::optional<CachedNames> parse_names(std::string_view section) {
  binary::ByteReader in(section);
  CachedNames out;
  out.text_size = in.u32();
  out.ascii = in.boolean();
  if (!in.ok()) return std::nullopt;
  std::string_view rest = in.rest();
  std::optional<IndexNames> names = read_binary_names(rest);
  if (!names || !rest.empty()) return std::nullopt;
  out.names = std::move(*names);
  return out;
}

// The analysis in `entry` when it is a whole, valid entry under `key`.
std::optional<CachedAnalysis> parse_entry(std::string_view entry, std::string_view key) {
  const std::optional<EntryHeader> h = parse_header(entry, key);
  if (!h || entry.size() - h->size != h->names_length + h->payload_length) return std::nullopt;
  // The names are not read here, but an entry that differs anywhere is not trusted.
  const std::string_view names = entry.substr(h->size, h->names_length);
  std::string_view payload = entry.substr(h->size + h->names_length);
  if (checksum_of(names) != h->names_checksum || checksum_of(payload) != h->payload_checksum)
    return std::nullopt;
  std::optional<AnalysisRecord> record = read_binary_record(payload);
  if (!record) return std::nullopt;
  std::optional<BindingSummary> summary = read_binary_summary(payload);
  if (!summary || !fits_record(*summary, record->functions.size())) return std::nullopt;
  std::optional<TextLayout> layout = read_layout(payload, record->functions.size());
  if (!layout || !payload.empty()) return std::nullopt;
  return CachedAnalysis{std::make_shared<const AnalysisRecord>(std::move(*record)),
                        std::make_shared<const BindingSummary>(std::move(*summary)), std::move(*layout)};
}

// A temporary file name no other store uses at the same time: the process id, and a number
// counted across the threads of the process.
std::string temp_name(const std::string& key) {
  static std::atomic<uint64_t> counter{0};
  return std::string(kTempPrefix) + key + "-" + std::to_string(::getpid()) + "-" +
         std::to_string(counter.fetch_add(1, std::memory_order_relaxed));
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

bool older(const timespec& a, const timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec < b.tv_sec : a.tv_nsec < b.tv_nsec;
}

}  // namespace

IndexCache::IndexCache(std::string directory, std::size_t max_bytes)
    : directory_(std::move(directory)), max_bytes_(max_bytes) {}

std::optional<std::string> IndexCache::default_directory() {
  const auto absolute = [](const char* value) { return value != nullptr && value[0] == '/'; };
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); absolute(xdg)) return std::string(xdg) + "/zorbel";
  if (const char* home = std::getenv("HOME"); absolute(home)) return std::string(home) + "/.cache/zorbel";
  return std::nullopt;
}

std::string IndexCache::key_of(std::string_view text) {
  // Versions first, each ended by a NUL that neither holds, then the text.
  std::string prefix = "zorbel index cache";
  prefix.push_back('\0');
  prefix += kVersion;
  prefix.push_back('\0');
  prefix += std::to_string(kIndexCacheFormat);
  prefix.push_back('\0');
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!ctx || EVP_DigestInit_ex(ctx.get(), sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), prefix.data(), prefix.size()) != 1 ||
      EVP_DigestUpdate(ctx.get(), text.data(), text.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) {
    throw std::runtime_error("SHA-256 digest failed");
  }
  return hex_encode(digest, length);
}

std::string IndexCache::path_of(const std::string& key) const {
  return directory_ + "/" + key.substr(0, 2) + "/" + key;
}

std::optional<CachedAnalysis> IndexCache::load(const std::string& key) const {
  if (!is_key(key)) return std::nullopt;
  return read_entry(path_of(key), [&](int fd, const struct stat& st) -> std::optional<CachedAnalysis> {
    const std::size_t size = static_cast<std::size_t>(st.st_size);
    const ReadBytes bytes = read_at(fd, 0, size);
    if (bytes.size != size) return std::nullopt;  // cut off while read
    return parse_entry(bytes.view(), key);
  });
}

std::optional<CachedNames> IndexCache::load_names(const std::string& key) const {
  if (!is_key(key)) return std::nullopt;
  return read_entry(path_of(key), [&](int fd, const struct stat& st) -> std::optional<CachedNames> {
    // The header and, most often, the whole names section in one read.
    constexpr std::size_t kFirstRead = 8192;
    ReadBytes bytes = read_at(fd, 0, std::min(kFirstRead, static_cast<std::size_t>(st.st_size)));
    const std::optional<EntryHeader> h = parse_header(bytes.view(), key);
    if (!h || static_cast<uint64_t>(st.st_size) != h->size + h->names_length + h->payload_length) {
      return std::nullopt;
    }
    const std::size_t end = h->size + static_cast<std::size_t>(h->names_length);
    if (bytes.size < end) bytes = read_at(fd, 0, end);  // a long names section: read it whole
    if (bytes.size < end) return std::nullopt;
    const std::string_view section = bytes.view().substr(h->size, end - h->size);
    if (checksum_of(section) != h->names_checksum) return std::nullopt;
    return parse_names(section);
  });
}

bool IndexCache::store(const std::string& key, const AnalysisRecord& record, const BindingSummary& summary,
                       const TextLayout& layout) const {
  if (!is_key(key)) return false;
  return store(key, record, summary, layout, index_names_of(record, &summary));
}

bool IndexCache::store(const std::string& key, const AnalysisRecord& record, const BindingSummary& summary,
                       const TextLayout& layout, const IndexNames& names) const {
  if (!is_key(key)) return false;
  std::string fan_out;
  std::string temp;
  std::string final_path;
  std::string entry;  // the header, then the names and the payload: written at once
  try {
    std::string section;
    binary::put_u32(section, layout.text_size);
    binary::put_bool(section, layout.ascii);
    write_binary(section, names);
    std::string payload;
    write_binary(payload, record);
    write_binary(payload, summary);
    write_layout(payload, layout);
    entry.append(kMagic);
    binary::put_u32(entry, kIndexCacheFormat);
    binary::put_string(entry, kVersion);
    binary::put_string(entry, key);
    binary::put_u64(entry, section.size());
    binary::put_u64(entry, checksum_of(section));
    binary::put_u64(entry, payload.size());
    binary::put_u64(entry, checksum_of(payload));
    entry.append(section);
    entry.append(payload);
    fan_out = directory_ + "/" + key.substr(0, 2);
    temp = fan_out + "/" + temp_name(key);
    final_path = path_of(key);
  } catch (const std::exception&) {
    return false;
  }
  // The fan-out directory is made when the first entry that needs it is written (or again, when
  // it was removed since): no look before each write.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0 && errno == ENOENT && make_directories(fan_out)) {
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  }
  if (fd < 0) return false;
  bool ok = write_all(fd, entry);
  ok = ::close(fd) == 0 && ok;
  if (ok && ::rename(temp.c_str(), final_path.c_str()) == 0) return true;
  ::unlink(temp.c_str());
  return false;
}

std::size_t IndexCache::trim() const {
  struct Entry {
    timespec mtime;
    uint64_t size;
    std::string path;
  };
  std::vector<Entry> entries;
  uint64_t total = 0;
  std::size_t removed = 0;
  const time_t temp_deadline = std::time(nullptr) - kTempMaxAgeSeconds;
  try {
    const DirPtr top(::opendir(directory_.c_str()));
    if (!top) return 0;
    while (const dirent* fan_out = ::readdir(top.get())) {
      const std::string_view prefix = fan_out->d_name;
      if (!is_fan_out_name(prefix)) continue;
      const std::string fan_out_path = directory_ + "/" + std::string(prefix);
      const DirPtr dir(::opendir(fan_out_path.c_str()));
      if (!dir) continue;
      while (const dirent* file = ::readdir(dir.get())) {
        const std::string_view name = file->d_name;
        const bool entry = is_key(name) && name.starts_with(prefix);
        if (!entry && !name.starts_with(kTempPrefix)) continue;
        std::string path = fan_out_path + "/" + std::string(name);
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        const auto size = static_cast<uint64_t>(st.st_size);
        if (entry) {
          entries.push_back(Entry{st.st_mtim, size, std::move(path)});
          total += size;
        } else if (st.st_mtim.tv_sec < temp_deadline && ::unlink(path.c_str()) == 0) {
          removed += size;
        }
      }
    }
  } catch (const std::exception&) {
    return removed;  // out of memory listing: what was removed so far
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return older(a.mtime, b.mtime) || (!older(b.mtime, a.mtime) && a.path < b.path);
  });
  for (const Entry& e : entries) {
    if (total <= max_bytes_) break;
    if (::unlink(e.path.c_str()) == 0) {
      removed += e.size;
      total -= e.size;
    } else if (errno == ENOENT) {
      total -= e.size;
    }
  }
  return removed;
}

}  // namespace zorbel
