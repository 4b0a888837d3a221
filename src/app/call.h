// The pages' one invoke command, `call` {ch, args}: each request runs as its
// own job on the elastic worker pool, so calls in flight finish in any order;
// the dispatcher's value resolves the page's promise, its error text rejects
// it unchanged.
#pragma once

#include <functional>
#include <string>

#include "core/json.h"
#include "core/result.h"

namespace vorlek {

class WorkerPool;

using CallAnswer = std::function<void(Result<json>)>;
using CallDispatcher = std::function<Result<json>(const std::string& channel, const json& args)>;

// The invoke handler the window layer runs for every invoke message. Only the
// command "call" is known (false otherwise). A payload that is not an object
// with a text `ch` and an array `args` is rejected without running anything.
bool invoke_call_command(const std::string& command, const json& payload, CallAnswer answer);

// The same with a given dispatcher and pool (tests).
bool invoke_call_command_with(const std::string& command, const json& payload, CallAnswer answer,
                              CallDispatcher dispatcher, WorkerPool& pool);

// Runs `fn` once, on the main loop, when the first call of any page
// arrives (at once when one already has).
void when_first_call_arrives(std::function<void()> fn);

// Rejection text of a malformed envelope.
inline constexpr const char* kBadCallEnvelope = "Ongeldige aanroep: ch (tekst) en args (lijst) zijn nodig";

}  // namespace vorlek
