// The app configuration every installed program fetches.
#include "double.h"
#include "routes.h"

namespace vorlek::cloud_double {

void add_config_routes(Double& d) {
  State& st = d.state;
  // The reply is the state's app_config as it stands ({discord_rpc_id, app: {...}}).
  d.get("/api/app-config", [&st](const httplib::Request&, httplib::Response& res) {
    std::lock_guard<std::mutex> g(st.mu);
    reply(res, 200, st.doc["app_config"]);
  });
}

}  // namespace vorlek::cloud_double
