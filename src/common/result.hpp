#pragma once
// One error-value type for the whole code base: a value or an error, never an exception for bad
// input. Read the value with `*r` or `r->` after checking; `r.value()` on an error is a
// programming error and throws std::logic_error.
#include <boost/system/result.hpp>
#include <source_location>
#include <stdexcept>

namespace vemo {

template <class T, class E>
using Result = boost::system::result<T, E>;

// For a T that converts from almost anything (json), say which side is meant:
// `return {in_place_error, JsonError::Syntax};`
using boost::system::in_place_error;
using boost::system::in_place_value;

// Found by argument-dependent lookup for every error type declared in namespace vemo.
template <class E>
[[noreturn]] void throw_exception_from_error(E const&, boost::source_location const&) {
    throw std::logic_error("value() called on a result that holds an error");
}

}  // namespace vemo
