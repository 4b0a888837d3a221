/*
 * Copies chosen video and image files into the save folder and adds each as a library clip of kind
 * "import", with the dialog description and toast text around it. Each file passes the same steps:
 * extension check against import_extensions, copy to a partial name beside a free final name, move
 * into place, then add the record.
 */
#include "edit/import.h"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "core/paths.h"
#include "edit/output_file.h"
#include "library/media.h"

namespace vorlek {
namespace fs = std::filesystem;

const std::vector<std::string>& import_extensions() {
  static const std::vector<std::string> kExtensions = {"mp4", "mov", "mkv", "webm", "png", "jpg", "jpeg", "gif"};
  return kExtensions;
}

platform::FileDialogSpec set_import_dialog_title(platform::FileDialogSpec spec) {
  spec.title = "Clips importeren (bijv. van je console of telefoon)";
  return spec;
}

platform::FileDialogSpec import_dialog_spec() {
  platform::FileDialogSpec spec;
  spec.filter_name = "Video's en afbeeldingen";
  spec.extensions = import_extensions();
  return set_import_dialog_title(std::move(spec));
}

Result<json> import_clips(ClipLibrary& lib, const std::vector<fs::path>& paths) {
  std::error_code ec;
  const fs::path save = fs::absolute(save_dir(lib), ec);
  fs::create_directories(save, ec);
  json out = json::array();
  const auto& accepted = import_extensions();
  for (const fs::path& source : paths) {
    const std::string ext = file_ext_lower(source);
    // The extension is compared lower-cased, so "CLIP.MP4" passes; a file with no extension or
    // another one is skipped without an error.
    if (std::find(accepted.begin(), accepted.end(), ext) == accepted.end()) continue;
    std::string stem = path_to_string(source.stem());
    if (stem.empty()) stem = "Import";
    auto next_free = [&] { return unique_path(save, stem, ext); };
    // Copied under a name the scan passes over, so a half-copied file never
    // shows as a clip and a failed copy leaves nothing behind.
    const fs::path partial = partial_path_for(next_free());
    // copy_options::none makes the copy fail rather than overwrite when the partial path already
    // exists.
    if (!fs::copy_file(source, partial, fs::copy_options::none, ec)) {
      std::string why = ec.message();
      fs::remove(partial, ec);
      return Err{fmt::format("Kopiëren mislukt: {}", why)};
    }
    auto placed = move_into_place(partial, next_free(), next_free);
    if (!placed) return Err{fmt::format("Kopiëren mislukt: {}", placed.error())};
    NewClipOptions opts;
    opts.kind = "import";
    auto added = add_clip_record(lib, *placed, opts);
    if (!added) return Err{added.error()};
    out.push_back(*added);
  }
  return out;
}

std::string import_toast_title(std::size_t n) {
  // Only n == 1 takes the singular, so 0 reads "0 bestanden geïmporteerd".
  return fmt::format("{} {} geïmporteerd", n, n == 1 ? "bestand" : "bestanden");
}

}  // namespace vorlek
