/*
 * Shows GTK native file choosers on the main loop and hands the chosen path or paths back to a
 * waiting worker through a std::promise. run_dialog and choose_files create the promise, release
 * it to a raw pointer and post a lambda through run_on_main that builds the dialog and connects
 * the response handler. That handler takes ownership back, sets the value and unrefs the dialog.
 * The worker polls the future every 200 ms, so it can stop waiting when given_up_here reports
 * true. If posting fails, the worker deletes the promise itself.
 */
#include "platform/file_dialogs.h"

#include <gtk/gtk.h>

#include <chrono>
#include <future>
#include <memory>

#include "core/thread_group.h"
#include "platform/shell.h"

namespace vorlek::platform {
namespace {

using Answer = std::promise<std::optional<std::string>>;

// "*.[mM][pP]3": extensions match in any letter case.
std::string any_case_pattern(const std::string& ext) {
  std::string out = "*.";
  for (char c : ext) {
    // Letters become a bracket of both cases, so "mp3" yields "*.[mM][pP]3"; digits and other
    // characters, whose lower and upper forms are equal, pass through unchanged.
    const char lo = g_ascii_tolower(c), up = g_ascii_toupper(c);
    if (lo == up) {
      out += c;
    } else {
      out += std::string("[") + lo + up + "]";
    }
  }
  return out;
}

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  // Takes back the promise released in run_dialog, so it is deleted when this handler returns.
  std::unique_ptr<Answer> answer(static_cast<Answer*>(data));
  std::optional<std::string> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      // Not valid UTF-8 becomes U+FFFD, as the pages get text.
      gchar* text = g_utf8_make_valid(name, -1);
      chosen = std::string(text);
      g_free(text);
      g_free(name);
    }
  }
  answer->set_value(std::move(chosen));
  // Drops the reference created by gtk_file_chooser_native_new.
  g_object_unref(dialog);
}

using ManyAnswer = std::promise<std::vector<std::string>>;

void on_many_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<ManyAnswer> answer(static_cast<ManyAnswer*>(data));
  std::vector<std::string> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    for (GSList* it = names; it; it = it->next) {
      auto* name = static_cast<gchar*>(it->data);
      gchar* text = g_utf8_make_valid(name, -1);
      chosen.emplace_back(text);
      g_free(text);
    }
    // Frees the list together with every name, after each one has been copied as valid UTF-8.
    g_slist_free_full(names, g_free);
  }
  answer->set_value(std::move(chosen));
  g_object_unref(dialog);
}

void add_filter(GtkFileChooserNative* d, const std::string& filter_name, const std::vector<std::string>& extensions) {
  GtkFileFilter* filter = gtk_file_filter_new();
  gtk_file_filter_set_name(filter, filter_name.c_str());
  for (const std::string& ext : extensions) gtk_file_filter_add_pattern(filter, any_case_pattern(ext).c_str());
  gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(d), filter);
}

// The user's answer; `none` once the waiting thread's owner gives up on it
// (quitting with a dialog open).
template <class T>
T wait_for_answer(std::future<T>& result, T none) {
  // If the answer never arrives, the loop ends only through given_up_here; the 200 ms step bounds
  // how late that is noticed.
  while (result.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready) {
    if (given_up_here()) return none;
  }
  return result.get();
}

std::optional<std::string> run_dialog(std::function<GtkFileChooserNative*()> make) {
  auto answer = std::make_unique<Answer>();
  std::future<std::optional<std::string>> result = answer->get_future();
  // From here the response handler owns the promise; the unique_ptr no longer deletes it.
  Answer* raw = answer.release();
  const bool posted = run_on_main([make = std::move(make), raw] {
    GtkFileChooserNative* dialog = make();
    g_signal_connect(dialog, "response", G_CALLBACK(on_response), raw);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), FALSE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  });
  // run_on_main did not post the lambda, so no handler will ever take the promise; it is freed
  // here instead.
  if (!posted) {
    delete raw;
    return std::nullopt;
  }
  return wait_for_answer(result, std::optional<std::string>());
}

}  // namespace

std::optional<std::string> choose_folder(const std::string& start) {
  return run_dialog([start] {
    GtkFileChooserNative* d =
        gtk_file_chooser_native_new(nullptr, nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
    if (!start.empty()) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(d), start.c_str());
    return d;
  });
}

std::optional<std::string> choose_file(const std::string& filter_name, const std::vector<std::string>& extensions) {
  return run_dialog([filter_name, extensions] {
    GtkFileChooserNative* d =
        gtk_file_chooser_native_new(nullptr, nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    add_filter(d, filter_name, extensions);
    return d;
  });
}

std::vector<std::string> choose_files(const FileDialogSpec& spec) {
  auto answer = std::make_unique<ManyAnswer>();
  std::future<std::vector<std::string>> result = answer->get_future();
  ManyAnswer* raw = answer.release();
  const bool posted = run_on_main([spec, raw] {
    GtkFileChooserNative* d = gtk_file_chooser_native_new(spec.title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_OPEN,
                                                          nullptr, nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(d), TRUE);
    add_filter(d, spec.filter_name, spec.extensions);
    g_signal_connect(d, "response", G_CALLBACK(on_many_response), raw);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(d), FALSE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(d));
  });
  if (!posted) {
    delete raw;
    return {};
  }
  return wait_for_answer(result, std::vector<std::string>());
}

}  // namespace vorlek::platform
