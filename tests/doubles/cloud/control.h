#pragma once

#include "double.h"

namespace vorlek::cloud_double {

// The test's side door: request log, state, fault switches (see control.cpp).
void add_control_routes(Double& d);

}  // namespace vorlek::cloud_double
