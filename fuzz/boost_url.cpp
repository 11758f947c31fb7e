// Boost.URL's compiled part for the URL fuzz target (the program builds it in vemo_boost).
#include <boost/url/src.hpp>
