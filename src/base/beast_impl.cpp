// Beast's compiled parts, built once for the whole program (BOOST_BEAST_SEPARATE_COMPILATION is defined
// for every target), instead of inline in every file that includes a Beast header.
#include <boost/beast/src.hpp>
