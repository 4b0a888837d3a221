#include "library/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "core/log.h"
#include "core/paths.h"
#include "core/sys.h"

namespace vorlek {
namespace fs = std::filesystem;

LoadedDoc read_json_doc(const fs::path& file, json::value_t wanted) {
  LoadedDoc doc;
  std::error_code ec;
  auto st = fs::symlink_status(file, ec);
  if (ec || st.type() == fs::file_type::not_found) {
    doc.state = (ec && ec != std::errc::no_such_file_or_directory) ? DocState::bad : DocState::missing;
    return doc;
  }
  doc.state = DocState::bad;
  // Read in one piece: the index of a large library is megabytes.
  std::string text;
  {
    std::ifstream in(file, std::ios::binary | std::ios::ate);
    if (!in) return doc;
    const std::streamoff size = in.tellg();
    if (size < 0) return doc;
    text.resize(static_cast<std::size_t>(size));
    in.seekg(0);
    if (!in.read(text.data(), size) || in.peek() != std::char_traits<char>::eof()) return doc;
  }
  // The parser allows white space only around the value; anything else after
  // it makes the document invalid.
  json value = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded() || value.type() != wanted) return doc;
  doc.state = DocState::good;
  doc.value = std::move(value);
  return doc;
}

LibraryFileLoad load_library_file(const fs::path& file, json::value_t wanted) {
  LibraryFileLoad out;
  out.value = json(wanted);
  LoadedDoc doc = read_json_doc(file, wanted);
  std::vector<fs::path> temps = leftover_temporaries(file);
  if (doc.state == DocState::good) {
    out.value = std::move(doc.value);
  } else {
    if (doc.state == DocState::bad) {
      out.was_bad = true;
      fs::path aside = file;
      aside += ".bad-" + std::to_string(now_ms());
      std::error_code ec;
      fs::rename(file, aside, ec);
      if (ec) {
        log_warn("[library] {} is onleesbaar en kon niet opzij worden gezet: {}", path_to_string(file),
                 ec.message());
      } else {
        log_warn("[library] {} is onleesbaar; bewaard als {}", path_to_string(file), path_to_string(aside));
      }
    }
    // A temporary file only exists when a save was cut short; a complete one
    // holds the newest state the program wrote.
    for (const fs::path& t : temps) {
      LoadedDoc cand = read_json_doc(t, wanted);
      if (cand.state != DocState::good) continue;
      log_warn("[library] {} hersteld uit {}", path_to_string(file), path_to_string(t));
      out.value = std::move(cand.value);
      break;
    }
  }
  for (const fs::path& t : temps) {
    std::error_code ec;
    fs::remove(t, ec);
  }
  return out;
}

std::string library_file_text(const json& doc) {
  return doc.dump(2, ' ', false, json::error_handler_t::replace);
}

}  // namespace vorlek
