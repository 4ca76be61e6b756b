// Asio's compiled parts, built once for the whole program (it is used in separate-compilation mode:
// BOOST_ASIO_SEPARATE_COMPILATION is defined for every target), instead of inline in every file that
// includes an Asio header.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
