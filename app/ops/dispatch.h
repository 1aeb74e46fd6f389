// Every operation the page may call, by name, with JSON arguments (an array, in order) and a JSON
// result. The window's bridge, the page host and the tests all go through this one table.
#pragma once

#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "app/ops/app.h"
#include "core/base/error.h"
#include "core/base/json.h"

namespace tw::app {

// The kind of one argument, named as the page's list of operations names it.
enum class ArgKind { kString, kNumber, kBoolean, kStringList };

// "string", "number", "boolean", "string[]".
std::string_view KindName(ArgKind kind);

struct Operation {
  std::string_view name;
  std::vector<ArgKind> args;
  std::function<json::Value(App&, const json::Value& args)> call;  // args: checked against `args`
};

std::span<const Operation> Operations();

// Fails only for a name not in the table or arguments of the wrong number or kind; the operations
// themselves answer with records.
Result<json::Value> Dispatch(App& app, std::string_view name, const json::Value& args);

}  // namespace tw::app
