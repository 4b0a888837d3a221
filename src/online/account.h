// The account operations on the cloud service: sign in, register, sign out,
// refresh the signed-in user, upload an avatar. Each error is the Dutch text
// of api_request.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "online/api.h"

namespace vorlek {

// Stores `token` and then `user` of a reply (null for a missing one, or a
// reply that is no object); returns the stored user.
json store_session(CloudSession& session, const json& reply);

Result<json> account_login(CloudSession& session, const std::string& login, const std::string& password);
Result<json> register_account(CloudSession& session, const std::string& username, const std::string& email,
                              const std::string& password);
// Ends the session at the service (its answer ignored) and always clears it.
void account_logout(CloudSession& session);
// Null without a token (and no request); else the user, stored.
Result<json> fetch_me(CloudSession& session);
// `mime` empty: "image/jpeg".
Result<json> upload_avatar(CloudSession& session, const std::vector<std::uint8_t>& bytes, const std::string& mime);

// A settings change of `serverUrl` to another address while signed in: the
// session ends first (at the server that issued it), so the token never goes
// to the new address. True when it did.
bool sign_out_before_server_change(CloudSession& session, const json& patch);

}  // namespace vorlek
