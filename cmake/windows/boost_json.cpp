// Boost.JSON compiled into the program (header-only mode): the Windows build has no prebuilt
// Boost libraries.
#include <boost/json/src.hpp>
