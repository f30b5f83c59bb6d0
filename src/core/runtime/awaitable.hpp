#pragma once
// What a header needs to declare tasks without the whole of Asio: the awaitable type and the
// runtime's name.
#include <asio/awaitable.hpp>

namespace zbc {

template <class T = void>
using Awaitable = asio::awaitable<T>;

class Runtime;

}  // namespace zbc
