#pragma once
// Ethereum amounts, prices and quantities: unsigned integers of any size. Values of this type
// are never negative; every function that makes one keeps it so.

#include <boost/multiprecision/cpp_int.hpp>

namespace orv::desktop {

using BigUint = boost::multiprecision::cpp_int;

}  // namespace orv::desktop
