#include "online/updater.h"

namespace vorlek {

json initial_update_status() {
  return json{{"status", "idle"}, {"version", VORLEK_VERSION}, {"available", nullptr}, {"progress", 0}, {"error", nullptr}};
}

Updater::Updater() : status_(initial_update_status()) {}

json Updater::status() const {
  std::lock_guard<std::mutex> g(status_mu_);
  return status_;
}

void Updater::set_status(const json& patch) {
  json copy;
  {
    std::lock_guard<std::mutex> g(status_mu_);
    if (patch.is_object()) status_.update(patch);
    copy = status_;
  }
  update_status_hook.report(copy);
}

bool Updater::ready() const {
  std::lock_guard<std::mutex> g(status_mu_);
  auto it = status_.find("status");
  return it != status_.end() && it->is_string() && it->get<std::string>() == "ready";
}

std::optional<std::filesystem::path> Updater::installer() const {
  std::lock_guard<std::mutex> g(installer_mu_);
  return installer_;
}

void Updater::set_installer(std::optional<std::filesystem::path> path) {
  std::lock_guard<std::mutex> g(installer_mu_);
  installer_ = std::move(path);
}

}  // namespace vorlek
