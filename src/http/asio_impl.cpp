// The one translation unit that compiles Asio and Beast (the whole project builds
// with BOOST_ASIO_SEPARATE_COMPILATION and BOOST_BEAST_SEPARATE_COMPILATION, so no
// other file instantiates their non-template parts).
// Some Boost 1.81 code trips GCC 12's flow analysis under the sanitizers
// (boost::optional in the HTTP parser); the library's own code is not ours to change.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
