#include "platform/clipboard.h"

#include <gtk/gtk.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace vorlek::platform {
namespace {

constexpr auto kWait = std::chrono::seconds(2);

// Runs `work` on the thread of the default main context (GTK's). The main
// thread runs it at once; another thread queues it and waits up to kWait, so
// a missing or stuck loop costs a short delay and nothing else. True when
// the work ran within that time.
bool on_main_loop(std::function<void()> work) {
  GMainContext* main = g_main_context_default();
  if (g_main_context_is_owner(main)) {
    work();
    return true;
  }
  struct Job {
    std::function<void()> work;
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  auto job = std::make_shared<Job>();
  job->work = std::move(work);
  auto* held = new std::shared_ptr<Job>(job);
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        auto& j = *static_cast<std::shared_ptr<Job>*>(data);
        try {
          j->work();
        } catch (...) {
        }
        {
          std::lock_guard<std::mutex> g(j->mu);
          j->done = true;
        }
        j->cv.notify_all();
        return G_SOURCE_REMOVE;
      },
      held, [](gpointer data) { delete static_cast<std::shared_ptr<Job>*>(data); });
  g_source_attach(source, main);
  g_source_unref(source);
  std::unique_lock<std::mutex> lock(job->mu);
  return job->cv.wait_for(lock, kWait, [&] { return job->done; });
}

GtkClipboard* clipboard() {
  if (!gdk_display_get_default()) return nullptr;  // GTK not started on a display
  return gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
}

enum FileTarget : guint { uri_list = 1, gnome_copied = 2 };

void file_get(GtkClipboard*, GtkSelectionData* selection, guint info, gpointer data) {
  const std::string& uri = *static_cast<std::string*>(data);
  std::string bytes = info == gnome_copied ? "copy\n" + uri : uri + "\r\n";
  gtk_selection_data_set(selection, gtk_selection_data_get_target(selection), 8,
                         reinterpret_cast<const guchar*>(bytes.data()), static_cast<gint>(bytes.size()));
}

void file_clear(GtkClipboard*, gpointer data) { delete static_cast<std::string*>(data); }

}  // namespace

void copy_text_to_clipboard(const std::string& text) {
  on_main_loop([text] {
    if (GtkClipboard* cb = clipboard()) gtk_clipboard_set_text(cb, text.data(), static_cast<gint>(text.size()));
  });
}

bool copy_file_to_clipboard(const std::string& path) {
  // Written by the main loop, read here only after it reported the work done.
  auto owned = std::make_shared<bool>(false);
  const bool ran = on_main_loop([path, owned] {
    GtkClipboard* cb = clipboard();
    if (!cb) return;
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    if (!uri) return;
    auto* held = new std::string(uri);
    g_free(uri);
    static const GtkTargetEntry targets[] = {
        {const_cast<gchar*>("text/uri-list"), 0, uri_list},
        {const_cast<gchar*>("x-special/gnome-copied-files"), 0, gnome_copied},
    };
    if (gtk_clipboard_set_with_data(cb, targets, G_N_ELEMENTS(targets), file_get, file_clear, held)) {
      *owned = true;
    } else {
      delete held;
    }
  });
  return ran && *owned;
}

}  // namespace vorlek::platform
