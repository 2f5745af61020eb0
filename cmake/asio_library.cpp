// Asio's non-template code, compiled once for the whole program: every other
// object sees only its declarations (BOOST_ASIO_SEPARATE_COMPILATION).
#include <boost/asio/impl/src.hpp>
