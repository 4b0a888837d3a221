// The clip records written out as text and kept between changes: the index
// file and the "lib:list" answer are put together from the kept pieces, so a
// change writes only the records it touched again. Each change of the clip
// map must be announced (changed / all_changed) under the clips lock; the
// texts are read under that lock as well.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "core/json.h"

namespace vorlek {

class RecordTexts {
 public:
  void changed(const std::string& id);
  void all_changed();

  // library_file_text(clips), from the kept pieces.
  std::string index_text(const json& clips);
#ifdef VORLEK_TESTING
  // Tests set it: every index text is checked against a full write, and a
  // difference (a change nobody announced) stops the program.
  static inline std::atomic<bool> check_every_write{false};
#endif

  // The records that are objects, each turned into its view by `view` and
  // written compactly, newest ("createdAt") first, records of the same time
  // by id, as one JSON array. Views are kept per `dir`.
  using ViewOf = std::function<json(const json& record)>;
  std::shared_ptr<const std::string> list_text(const json& clips, const std::filesystem::path& dir, const ViewOf& view);

 private:
  struct Piece {
    std::string pretty;  // the record as the index file holds it, one level in
    std::string view;    // its view, compact
    double created = 0;
    bool pretty_ok = false;
    bool view_ok = false;
    bool listed = false;  // an object: it is a clip
  };
  // Brings the pieces in step with the announced changes; false when the
  // map's ids differ from the pieces' (a change nobody announced).
  bool refresh(const json& clips);
  bool same_ids(const json& clips) const;

  std::map<std::string, Piece, std::less<>> pieces_;
  std::set<std::string> dirty_;
  bool all_dirty_ = true;
  std::filesystem::path view_dir_;
  std::shared_ptr<const std::string> list_;
};

}  // namespace vorlek
