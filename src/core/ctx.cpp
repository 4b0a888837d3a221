/*
 * Holds the one published context behind a mutex for shared owners, with an atomic raw pointer
 * that app_ctx reads without locking.
 */
#include "core/ctx.h"

#include <cstdio>
#include <cstdlib>

namespace vorlek {
namespace {
std::mutex g_mu;
std::shared_ptr<AppCtx> g_ctx;
std::atomic<AppCtx*> g_raw{nullptr};
}  // namespace

void publish_app_ctx(std::shared_ptr<AppCtx> ctx) {
  std::lock_guard<std::mutex> g(g_mu);
  if (g_ctx || !ctx) return;
  g_ctx = std::move(ctx);
  // This release pairs with the acquire in app_ctx, so a reader sees the filled context.
  g_raw.store(g_ctx.get(), std::memory_order_release);
}

AppCtx& app_ctx() {
  AppCtx* p = g_raw.load(std::memory_order_acquire);
  if (!p) {
    std::fputs("app\n", stderr);
    std::abort();
  }
  return *p;
}

std::shared_ptr<AppCtx> try_app_ctx() {
  std::lock_guard<std::mutex> g(g_mu);
  return g_ctx;
}

}  // namespace vorlek
