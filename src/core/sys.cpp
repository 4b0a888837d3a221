/*
 * Gathers the Linux system helpers: the executable's own path and the helper programs beside it,
 * the autostart desktop entry, wall-clock time and file timestamps, random hex ids, and text
 * encoders for file names, form values and path segments. Names written for another platform
 * ('x.exe') are also matched as the plain Linux name. The UTF-8 decoder here turns each bad byte
 * into U+FFFD, which lets the file-name cleaner keep going through broken text.
 */
#include "core/sys.h"

#include "core/files.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "core/log.h"

namespace vorlek {
namespace fs = std::filesystem;

namespace {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

// "ffmpeg.exe" -> "ffmpeg"; other names unchanged.
std::string_view without_exe(std::string_view name) {
  constexpr std::string_view kExe = ".exe";
  // The name must be longer than '.exe', so '.exe' alone stays; 'Tool.EXE' becomes 'Tool'.
  if (name.size() > kExe.size() && equal_ignoring_case(name.substr(name.size() - kExe.size()), kExe)) {
    return name.substr(0, name.size() - kExe.size());
  }
  return name;
}

fs::path config_home() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is ignored; with no HOME either, the empty path makes set_autostart
  // do nothing.
  if (xdg && xdg[0] == '/') return xdg;
  const char* home = std::getenv("HOME");
  if (home && *home) return fs::path(home) / ".config";
  return {};
}


}  // namespace

// One argument of a desktop file's Exec key, quoted: first the Exec quoting,
// then the string-value escapes that apply to the whole key.
std::string desktop_exec_quote(const std::string& arg) {
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  // The second pass applies the string escapes to the whole quoted text, so each backslash from
  // the first pass doubles again: a"b ends as "a\\"b".
  std::string escaped;
  for (char c : quoted) {
    switch (c) {
      case '\\': escaped += "\\\\"; break;
      case '\n': escaped += "\\n"; break;
      case '\t': escaped += "\\t"; break;
      case '\r': escaped += "\\r"; break;
      default: escaped += c;
    }
  }
  return escaped;
}

namespace {

// ---- UTF-8 -------------------------------------------------------------------

// Decodes one code point at s[i]; an invalid sequence yields U+FFFD for one byte.
char32_t decode_utf8(std::string_view s, std::size_t& i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (len == 1) {
    ++i;
    return c;
  }
  // A sequence cut off by the end of the text yields U+FFFD for its lead byte alone, and decoding
  // resumes at the next byte.
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  char32_t cp = len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are refused the same way, consuming only
  // one byte.
  if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
      (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
    ++i;
    return 0xFFFD;
  }
  i += len;
  return cp;
}

// Every code point here comes from decode_utf8, so none exceeds U+10FFFF and the four-byte branch
// covers the rest.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Unicode's White_Space property.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool forbidden_in_file_name(char32_t c) {
  // C0 and C1 control characters are dropped, along with the characters Windows reserves in file
  // names.
  if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
  constexpr std::u32string_view kReserved = U"<>:\"/\\|?*";
  return kReserved.find(c) != std::u32string_view::npos;
}

}  // namespace

// ---- program names ---------------------------------------------------------------

bool exe_name_matches(std::string_view design_name, std::string_view exe_name) {
  // 'ffmpeg.exe' matches a process named 'ffmpeg' or 'FFMPEG.EXE'; case is folded for ASCII
  // letters only.
  return equal_ignoring_case(design_name, exe_name) || equal_ignoring_case(without_exe(design_name), exe_name);
}

// ---- autostart -----------------------------------------------------------------------

std::string autostart_entry(const fs::path& program) {
  // The program path is quoted so spaces and special characters survive, and --autostart follows
  // it as a separate argument.
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Vorlek\n"
         "Exec=" + desktop_exec_quote(program.string()) + " --autostart\n";
}

void set_autostart(bool on) {
  fs::path config = config_home();
  if (config.empty()) return;
  fs::path dir = config / "autostart";
  fs::path file = dir / "vorlek.desktop";
  std::error_code ec;
  if (!on) {
    // Turning off removes only the entry file; a missing file or an error is ignored.
    fs::remove(file, ec);
    return;
  }
  fs::path program = exe_path();
  if (program.empty()) return;  // an entry without a program would start nothing
  // Folder errors are ignored; if the write then fails, that is ignored too and no entry exists.
  fs::create_directories(dir, ec);
  (void)write_file_replacing(file, autostart_entry(program));
}

// ---- program paths --------------------------------------------------------------------

fs::path exe_path() {
  std::error_code ec;
  // Reads the kernel's link to the running executable; when it cannot be read the result is empty
  // and exe_dir is empty too.
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  // An executable replaced (by an update) while it runs shows its old path so.
  std::string text = p.string();
  const std::string deleted = " (deleted)";
  if (text.ends_with(deleted)) text.resize(text.size() - deleted.size());
  return text;
}

fs::path exe_dir() {
  fs::path p = exe_path();
  return p.empty() ? fs::path() : p.parent_path();
}

std::optional<fs::path> helper_bin_dir(std::string_view file_name) {
  fs::path dir = exe_dir();
  if (dir.empty()) return std::nullopt;  // never look in whatever the current folder is
  return helper_bin_in(dir, file_name);
}

std::optional<fs::path> helper_bin_in(const fs::path& folder, std::string_view file_name) {
  // A design name "x.exe" is the Linux program "x".
  std::vector<std::string_view> names{file_name};
  // Example: 'ffmpeg.exe' tries 'ffmpeg.exe' and then 'ffmpeg' in each folder; a plain name is
  // tried once.
  if (without_exe(file_name) != file_name) names.push_back(without_exe(file_name));
  // Folders are searched in this order, bin first, and the first existing match wins; an exists
  // error counts as absent.
  for (const fs::path& dir : {folder / "bin", folder, folder / "resources" / "bin"}) {
    for (const auto& name : names) {
      fs::path candidate = dir / name;
      std::error_code ec;
      if (fs::exists(candidate, ec)) return candidate;
    }
  }
  return std::nullopt;
}

// ---- time, ids, text --------------------------------------------------------------------

std::uint64_t now_ms() {
  timespec ts{};
  // A failed clock or a time before the epoch gives 0, so callers never see a wrapped value.
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) return 0;
  // Example: 12 s and 345678901 ns give 12345 ms; nanoseconds are truncated, not rounded.
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000 + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000;
}

std::string file_timestamp() {
  std::time_t t = std::time(nullptr);
  tm local{};
  localtime_r(&t, &local);
  char buf[32];
  // Dashes stand in for colons so the text can be part of a file name; if strftime cannot fit the
  // text it returns 0 and the result is empty.
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H-%M-%S", &local);
  return std::string(buf, n);
}

std::string random_id(std::size_t n_bytes) {
  std::vector<unsigned char> bytes(n_bytes);
  std::size_t got = 0;
  while (got < n_bytes) {
    // getrandom may return fewer bytes than asked, so the loop goes on filling from where it
    // stopped.
    ssize_t r = ::getrandom(bytes.data() + got, n_bytes - got, 0);
    if (r < 0 && errno == EINTR) continue;
    // Ids guard links and folders: better no id than a guessable one.
    if (r <= 0) throw std::runtime_error("getrandom failed");
    got += static_cast<std::size_t>(r);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(n_bytes * 2);
  // Each byte becomes two lower-case hex digits, so n bytes give 2n characters.
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

std::string sanitize_filename(std::string_view text) {
  std::u32string kept;
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = decode_utf8(text, i);
    // Bad bytes decode to U+FFFD, which is not forbidden, so they stay as replacement characters.
    if (!forbidden_in_file_name(c)) kept += c;
  }
  std::size_t first = 0;
  std::size_t last = kept.size();
  while (first < last && is_unicode_space(kept[first])) ++first;
  while (last > first && is_unicode_space(kept[last - 1])) --last;
  // The limit counts code points, not bytes: at most 60 characters after leading and trailing
  // Unicode blanks are removed.
  last = std::min(last, first + 60);  // a cut may leave a blank at the end; that is kept
  // Empty or all-blank input, or input made only of forbidden characters, gets the fixed name.
  if (first == last) return "Vorlek";
  std::string out;
  for (std::size_t k = first; k < last; ++k) append_utf8(out, kept[k]);
  return out;
}

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    // Form encoding: letters, digits and * - . _ stay, a space becomes '+', and every other byte
    // becomes %XX in upper case, so 'a b&c' gives 'a+b%26c'.
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::string percent_encode_path_segment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // A segment made only of dots ('.' or '..') would be read as a path step, so its dots are
  // encoded as well: '..' becomes '%2E%2E'.
  const bool only_dots = !text.empty() && text.find_first_not_of('.') == std::string_view::npos;
  std::string out;
  for (char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    // The unreserved characters of RFC 3986 stay as they are; a space becomes %20 here, not '+'.
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '_' || c == '~' || (c == '.' && !only_dots);
    if (plain) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

}  // namespace vorlek
