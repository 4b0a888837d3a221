/*
 * Keeps each clip record's text between writes, keyed by id: the pretty text for the index file
 * and the compact view for the list answer. changed and all_changed mark pieces stale, refresh
 * drops or empties them before each read, and the texts are rebuilt only for empty pieces.
 * same_ids compares ids position by position, so pieces_ (sorted by id) and the clip map must
 * iterate in the same order. Any mismatch makes everything be rebuilt.
 */
#include "library/texts.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "core/log.h"
#include "core/store.h"
#include "library/files.h"

namespace vorlek {

namespace {

// The id as a JSON string literal, escaped; invalid UTF-8 is replaced.
std::string key_text(const std::string& key) { return json(key).dump(-1, ' ', false, json::error_handler_t::replace); }

// The record as library_file_text writes it inside the top-level object:
// every line after the first two spaces further in.
std::string nested_pretty(const json& record) {
  const std::string flat = record.dump(2, ' ', false, json::error_handler_t::replace);
  std::string out;
  out.reserve(flat.size() + flat.size() / 8);
  for (char c : flat) {
    out += c;
    // Example: "{\n  \"a\": 1\n}" becomes "{\n    \"a\": 1\n  }".
    if (c == '\n') out += "  ";  // strings hold their line feeds escaped
  }
  return out;
}

}  // namespace

void RecordTexts::changed(const std::string& id) {
  // Once everything is stale, single ids are not tracked. The cached list is dropped either way.
  if (!all_dirty_) dirty_.insert(id);
  list_.reset();
}

void RecordTexts::all_changed() {
  all_dirty_ = true;
  dirty_.clear();
  list_.reset();
}

bool RecordTexts::same_ids(const json& clips) const {
  if (!clips.is_object() || clips.size() != pieces_.size()) return false;
  auto p = pieces_.begin();
  for (auto it = clips.begin(); it != clips.end(); ++it, ++p) {
    if (it.key() != p->first) return false;
  }
  return true;
}

bool RecordTexts::refresh(const json& clips) {
  if (!clips.is_object()) return false;
  if (all_dirty_) {
    pieces_.clear();
    // The hint at the end suits keys that arrive in ascending order.
    for (auto it = clips.begin(); it != clips.end(); ++it) pieces_.emplace_hint(pieces_.end(), it.key(), Piece{});
    all_dirty_ = false;
    dirty_.clear();
    list_.reset();
    return true;
  }
  for (const std::string& id : dirty_) {
    if (clips.contains(id)) {
      // An empty piece has neither text ready, so both are rebuilt when next read.
      pieces_[id] = Piece{};
    } else {
      pieces_.erase(id);
    }
  }
  dirty_.clear();
  // Unequal sizes reveal an add or remove nobody announced. Equal sizes with other ids are left to
  // same_ids.
  if (pieces_.size() != clips.size()) return false;
  return true;
}

std::string RecordTexts::index_text(const json& clips) {
  if (!refresh(clips) || !same_ids(clips)) {
    log_warn("[library] onaangekondigde wijziging van de clips; alles opnieuw geschreven");
    all_changed();
    refresh(clips);
    // Still different after a full rebuild: the text is written straight from the map.
    if (!same_ids(clips)) return library_file_text(clips);
  }
  if (clips.empty()) return library_file_text(clips);
  // 4 covers "{\n" and "\n}"; each piece adds ",\n  " at most.
  std::size_t size = 4;
  auto p = pieces_.begin();
  for (auto it = clips.begin(); it != clips.end(); ++it, ++p) {
    Piece& piece = p->second;
    if (!piece.pretty_ok) {
      piece.pretty = key_text(it.key()) + ": " + nested_pretty(*it);
      piece.pretty_ok = true;
    }
    size += piece.pretty.size() + 4;
  }
  std::string out;
  out.reserve(size);
  out += "{\n";
  bool first = true;
  for (const auto& [id, piece] : pieces_) {
    out += first ? "  " : ",\n  ";
    first = false;
    out += piece.pretty;
  }
  out += "\n}";
#ifdef VORLEK_TESTING
  if (check_every_write && out != library_file_text(clips)) {
    std::fputs("[library] kept index text differs from the clips: a change was not announced\n", stderr);
    std::abort();
  }
#endif
  return out;
}

std::shared_ptr<const std::string> RecordTexts::list_text(const json& clips, const std::filesystem::path& dir,
                                                          const ViewOf& view) {
  if (!refresh(clips) || !same_ids(clips)) {
    log_warn("[library] onaangekondigde wijziging van de clips; alles opnieuw geschreven");
    all_changed();
    refresh(clips);
  }
  // A view depends on the folder, so every view is rebuilt when it changes.
  if (dir != view_dir_) {
    for (auto& [id, piece] : pieces_) piece.view_ok = false;
    view_dir_ = dir;
    list_.reset();
  }
  if (list_) return list_;
  std::vector<const Piece*> order;
  order.reserve(pieces_.size());
  std::size_t size = 2;
  auto p = pieces_.begin();
  for (auto it = clips.begin(); it != clips.end() && p != pieces_.end(); ++it, ++p) {
    Piece& piece = p->second;
    if (!piece.view_ok) {
      piece.listed = it->is_object();  // hand-edited junk is no clip
      if (piece.listed) {
        piece.view = view(*it).dump(-1, ' ', false, json::error_handler_t::replace);
        auto created = it->find("createdAt");
        // A record without "createdAt" counts as time 0 and is listed last.
        piece.created = created != it->end() ? json_as_f64(*created, 0) : 0;
      }
      piece.view_ok = true;
    }
    if (!piece.listed) continue;
    order.push_back(&piece);
    size += piece.view.size() + 1;
  }
  // Descending and stable, so equal times keep id order. Example: times 5, 9, 9 are listed as 9,
  // 9, 5.
  std::stable_sort(order.begin(), order.end(), [](const Piece* a, const Piece* b) { return a->created > b->created; });
  auto text = std::make_shared<std::string>();
  text->reserve(size);
  *text += '[';
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (i) *text += ',';
    *text += order[i]->view;
  }
  *text += ']';
  // Stays cached until a change or a new folder resets it. Callers that already hold the old
  // pointer keep their text.
  list_ = std::move(text);
  return list_;
}

}  // namespace vorlek
